/*
 * Keeps the text screen as cells in memory and turns written bytes into glyphs, cursor moves,
 * scrolling and tones. write_text copies runs of glyphs straight into a row and passes the other
 * codes to write_char; both step on through cursor_right, which wraps into line_feed and so keeps
 * the cursor on a real cell. The display gets the cells at line ends, before key waits and tone
 * waits, and at the end. Line ends and key waits also check for termination, so both can throw.
 */
#include "textio/console.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace phonsort {

namespace {
constexpr int kRows = host::ScreenImage::kRows;
constexpr int kWidth = host::ScreenImage::kColumns;

// The codes write_char acts on instead of showing them.
constexpr std::array<bool, 256> kActedOn = [] {
    std::array<bool, 256> acted{};
    for (const std::uint8_t code : {host::kBell, host::kTab, host::kLineFeed, host::kFormFeed, host::kCarriageReturn,
                                    host::kCursorRight, host::kCursorLeft})
        acted[code] = true;
    return acted;
}();

// How many bytes at the start of the text, up to `limit`, are glyphs.
std::size_t glyph_run(const char* text, std::size_t limit)
{
    // The cast matters because char may be signed: a code such as 0x80 could otherwise index
    // before the table.
    const char* end = std::find_if(text, text + limit, [](char code) { return kActedOn[static_cast<std::uint8_t>(code)]; });
    return static_cast<std::size_t>(end - text);
}

// The glyphs into their cells, in the one attribute.
void copy_glyphs(host::Cell* cell, const char* text, std::size_t count, std::uint8_t attribute)
{
    std::transform(text, text + count, cell,
                   [attribute](char code) { return host::Cell{static_cast<std::uint8_t>(code), attribute}; });
}
}

bool Console::all_glyphs(std::string_view text)
{
    return glyph_run(text.data(), text.size()) == text.size();
}

Console::Console(host::Display& display, host::KeySource& keys, host::Tone& tone, host::Clock& clock)
    : display_(display), keys_(keys), tone_(tone), clock_(clock)
{
}

void Console::start()
{
    attribute_ = blank_attribute_ = 0x07;
    screen_.border = 0;
    screen_.cursor_visible = false;
    key_line_ = KeyLine::Off;
    tone_sounding_ = false;
    // Comes after the attributes because it fills with blank_attribute_.
    clear_screen();
}

void Console::end()
{
    tone_.stop();
    tone_sounding_ = false;
    set_key_line(KeyLine::Off);
    screen_.cursor_visible = true;
    display_.restore(screen_);
}

void Console::move_cursor(int row, int column)
{
    // While the key line is on, row 24 is the last one allowed. A refused position leaves the
    // cursor where it was.
    const int last_row = key_line_ == KeyLine::On ? kRows - 1 : kRows;
    if (row < 1 || row > last_row || column < 1 || column > kWidth)
        throw Failure(ErrorCode::IllegalFunctionCall);
    screen_.cursor_row = row;
    screen_.cursor_column = column;
}

void Console::line_feed()
{
    // On row 24 or 25, rows 1 to 24 move up one and the cursor lands on row 24; row 25 keeps its
    // cells.
    if (screen_.cursor_row >= kWindowRows) {
        const auto window = screen_.cells.begin();
        std::copy(window + kWidth, window + kWindowRows * kWidth, window);
        std::fill(window + (kWindowRows - 1) * kWidth, window + kWindowRows * kWidth,
                  host::Cell{0x20, blank_attribute_});
        screen_.cursor_row = kWindowRows;
    } else {
        ++screen_.cursor_row;
    }
    screen_.cursor_column = 1;
}

void Console::cursor_right()
{
    if (screen_.cursor_column >= kWidth)
        line_feed();
    else
        ++screen_.cursor_column;
}

void Console::cursor_left()
{
    if (screen_.cursor_column > 1) {
        --screen_.cursor_column;
    } else if (screen_.cursor_row > 1) {
        --screen_.cursor_row;
        screen_.cursor_column = kWidth;
    }
}

void Console::put(std::uint8_t code)
{
    screen_.at(screen_.cursor_row, screen_.cursor_column) = {code, attribute_};
    cursor_right();
}

void Console::write_char(std::uint8_t code)
{
    switch (code) {
    case host::kBell:
        beep();
        break;
    case host::kTab:
        // At least one blank is written: column 1 goes to 9, and 9 to 17. From 73, eight blanks
        // fill the row and the wrap to column 1 ends the loop.
        do
            put(' ');
        while ((screen_.cursor_column - 1) % kTabWidth != 0);
        break;
    // Either code is a full line end, so a CR LF pair moves down two rows.
    case host::kLineFeed:
    case host::kCarriageReturn:
        line_feed();
        check_termination();
        present(host::Presentation::WhenDue);
        break;
    case host::kFormFeed:
        clear_screen();
        break;
    case host::kCursorRight:
        cursor_right();
        break;
    case host::kCursorLeft:
        cursor_left();
        break;
    default:
        put(code);
        break;
    }
}

void Console::write_text(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const auto code = static_cast<std::uint8_t>(text[at]);
        if (kActedOn[code]) {
            write_char(code);
            ++at;
            continue;
        }
        // The glyphs up to the next acted-on code or the row's end, then the step past them.
        const std::size_t room = static_cast<std::size_t>(kWidth - screen_.cursor_column + 1);
        // Never an empty run, as this code is a glyph and the room is at least 1. At column 78 the
        // room is 3, so HELLO is split into HEL and LO.
        const std::size_t end = at + glyph_run(text.data() + at, std::min(room, text.size() - at));
        copy_glyphs(&screen_.at(screen_.cursor_row, screen_.cursor_column), text.data() + at, end - at, attribute_);
        const int count = static_cast<int>(end - at);
        // Stops on the last cell written and leaves the wrap to cursor_right: 3 glyphs from column
        // 78 give 80, then column 1 of the next line.
        screen_.cursor_column += count - 1;
        cursor_right();
        at = end;
    }
}

void Console::end_line()
{
    write_char(host::kCarriageReturn);
}

void Console::set_colors(int foreground, int background, int border)
{
    if (foreground < 0 || foreground > 31 || background < 0 || background > 15 || border < 0 || border > 15)
        throw Failure(ErrorCode::IllegalFunctionCall);
    // Foreground 30 on background 1 gives 14 + 16 + 128 = 158; the largest, 31 on 7, gives 255 and
    // still fits the byte.
    int attribute = foreground % 16 + 16 * (background % 8);
    if (foreground >= 16)
        attribute += 128;
    attribute_ = blank_attribute_ = static_cast<std::uint8_t>(attribute);
    // The attribute drops the 8 of a high background, and the border carries it instead:
    // background 9 with border 2 gives 18.
    screen_.border = static_cast<std::uint8_t>(border + (background >= 8 ? 16 : 0));
}

void Console::clear_screen()
{
    screen_.cells.fill({0x20, blank_attribute_});
    // The function-key line is never shown, so row 25 stays blank.
    screen_.cursor_row = 1;
    screen_.cursor_column = 1;
}

void Console::set_key_line(KeyLine state)
{
    if (state == KeyLine::Off && key_line_ == KeyLine::On) {
        for (int column = 1; column <= kWidth; ++column)
            screen_.at(kRows, column) = {0, blank_attribute_};
    }
    // Showing key labels is not part of this program; the flag is all that changes.
    key_line_ = state;
}

void Console::beep()
{
    // Tones do not overlap: a beep 100 ms after the last one sleeps for the remaining 119.7 ms or
    // so, with the screen drawn first.
    if (tone_sounding_) {
        const auto left = tone_ends_ - clock_.monotonic();
        if (left > std::chrono::nanoseconds::zero()) {
            present(host::Presentation::Now);
            clock_.sleep_for(left);
        }
        tone_sounding_ = false;
    }
    // Asked after the wait, so a break during the earlier tone keeps the new one from starting.
    if (keys_.take_break()) {
        tone_.stop();
        throw BreakRequest{};
    }
    tone_.start(kToneFrequency, kToneLength);
    tone_ends_ = clock_.monotonic() + kToneLength;
    tone_sounding_ = true;
}

host::KeyString Console::read_key()
{
    if (keys_.take_break())
        return host::KeyString(1, static_cast<char>(host::kBreakKey));
    keys_.take_keys(key_queue_);
    if (key_queue_.empty())
        return {};
    host::KeyString key = std::move(key_queue_.front());
    key_queue_.pop_front();
    return key;
}

host::KeyString Console::wait_key()
{
    present(host::Presentation::Now);
    for (;;) {
        // Checked on each round before reading, so a request to end wins over a waiting key.
        check_termination();
        host::KeyString key = read_key();
        if (!key.empty())
            return key;
        keys_.wait_for_input();
    }
}

void Console::present(host::Presentation when)
{
    display_.present(screen_, when);
}

void Console::check_termination()
{
    if (termination_pending())
        throw TerminationRequest{};
}

}
