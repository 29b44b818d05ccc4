#include "textio/console.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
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

// The codes of a text the screen acts on are all below 0x20; runs of glyphs between them are
// found, and copied into their cells, many bytes at a time. Where a text is not a multiple
// of a step long, its last step overlaps the one before, which leaves the same cells.

constexpr std::uint64_t kOnes = 0x0101010101010101u;

std::uint64_t eight_bytes(const char* text)
{
    std::uint64_t word = 0;
    std::memcpy(&word, text, sizeof word);
    return word;
}

// Whether any of the eight bytes is below 0x20.
bool has_control_byte(std::uint64_t word)
{
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    return ((word - 0x20 * kOnes) & ~word & kHighBits) != 0;
}

// The first acted-on code among the bytes `from` to `to`, or npos.
std::size_t first_acted_on(const char* text, std::size_t from, std::size_t to)
{
    for (; from < to; ++from)
        if (kActedOn[static_cast<std::uint8_t>(text[from])])
            return from;
    return std::string_view::npos;
}

#if defined(__GNUC__)
// Sixteen bytes as one vector, and two such interleaved byte by byte: the compiler's vector
// extensions, which every target it builds for can carry out.
using Lanes = std::uint8_t __attribute__((vector_size(16)));

Lanes sixteen_bytes(const char* text)
{
    Lanes lanes;
    std::memcpy(&lanes, text, sizeof lanes);
    return lanes;
}

// Whether any of the sixteen bytes is below 0x20.
bool has_control_byte(Lanes bytes)
{
    const auto below = bytes < 0x20;
    std::uint64_t halves[2];
    std::memcpy(halves, &below, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

Lanes interleave_low(Lanes a, Lanes b)
{
#if defined(__clang__)
    return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
#else
    return __builtin_shuffle(a, b, Lanes{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
#endif
}

Lanes interleave_high(Lanes a, Lanes b)
{
#if defined(__clang__)
    return __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
#else
    return __builtin_shuffle(a, b, Lanes{8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31});
#endif
}
#endif

// How many bytes at the start of the text, up to `limit`, are glyphs.
std::size_t glyph_run(const char* text, std::size_t limit)
{
#if defined(__GNUC__)
    if (limit >= 16) {
        std::size_t at = 0;
        for (; at + 16 <= limit; at += 16)
            if (has_control_byte(sixteen_bytes(text + at)))
                if (const std::size_t found = first_acted_on(text, at, at + 16); found != std::string_view::npos)
                    return found;
        if (at < limit && has_control_byte(sixteen_bytes(text + limit - 16)))
            return std::min(limit, first_acted_on(text, at, limit));
        return limit;
    }
#endif
    std::size_t at = 0;
    for (; at + 8 <= limit; at += 8)
        if (has_control_byte(eight_bytes(text + at)))
            if (const std::size_t found = first_acted_on(text, at, at + 8); found != std::string_view::npos)
                return found;
    if (at < limit && (limit < 8 || has_control_byte(eight_bytes(text + limit - 8))))
        return std::min(limit, first_acted_on(text, at, limit));
    return limit;
}

// Steps of `width` bytes over `count` (at least `width`), the last one overlapping the one
// before where `count` is not a multiple of it.
template <std::size_t width, typename Step>
void overlapping_steps(std::size_t count, Step step)
{
    std::size_t at = 0;
    for (; at + width <= count; at += width)
        step(at);
    if (at < count)
        step(count - width);
}

// The glyphs into their cells, in the one attribute; a cell is its code byte, then its
// attribute byte.
void copy_glyphs(host::Cell* cell, const char* text, std::size_t count, std::uint8_t attribute)
{
    static_assert(sizeof(host::Cell) == 2 && offsetof(host::Cell, attribute) == 1);
#if defined(__GNUC__)
    if (count >= 16) {
        Lanes attributes;
        std::memset(&attributes, attribute, sizeof attributes);
        const auto step = [&](std::size_t at) {
            const Lanes bytes = sixteen_bytes(text + at);
            const Lanes low = interleave_low(bytes, attributes);
            const Lanes high = interleave_high(bytes, attributes);
            std::memcpy(static_cast<void*>(cell + at), &low, sizeof low);
            std::memcpy(static_cast<void*>(cell + at + 8), &high, sizeof high);
        };
        overlapping_steps<16>(count, step);
        return;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        if (count >= 8) {
            // Four bytes as the low bytes of four 16-bit lanes.
            const auto spread = [](std::uint64_t four) {
                four = (four | four << 16) & 0x0000FFFF0000FFFFu;
                return (four | four << 8) & 0x00FF00FF00FF00FFu;
            };
            const std::uint64_t attributes = 0x0100010001000100u * attribute;
            const auto step = [&](std::size_t at) {
                const std::uint64_t bytes = eight_bytes(text + at);
                const std::uint64_t low = spread(bytes & 0xFFFFFFFFu) | attributes;
                const std::uint64_t high = spread(bytes >> 32) | attributes;
                std::memcpy(static_cast<void*>(cell + at), &low, sizeof low);
                std::memcpy(static_cast<void*>(cell + at + 4), &high, sizeof high);
            };
            overlapping_steps<8>(count, step);
            return;
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        cell[i] = {static_cast<std::uint8_t>(text[i]), attribute};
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
    const int last_row = key_line_ == KeyLine::On ? kRows - 1 : kRows;
    if (row < 1 || row > last_row || column < 1 || column > kWidth)
        throw Failure(ErrorCode::IllegalFunctionCall);
    screen_.cursor_row = row;
    screen_.cursor_column = column;
}

void Console::line_feed()
{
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
        do
            put(' ');
        while ((screen_.cursor_column - 1) % kTabWidth != 0);
        break;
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
        const std::size_t end = at + glyph_run(text.data() + at, std::min(room, text.size() - at));
        copy_glyphs(&screen_.at(screen_.cursor_row, screen_.cursor_column), text.data() + at, end - at, attribute_);
        const int count = static_cast<int>(end - at);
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
    int attribute = foreground % 16 + 16 * (background % 8);
    if (foreground >= 16)
        attribute += 128;
    attribute_ = blank_attribute_ = static_cast<std::uint8_t>(attribute);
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
    if (tone_sounding_) {
        const auto left = tone_ends_ - clock_.monotonic();
        if (left > std::chrono::nanoseconds::zero()) {
            present(host::Presentation::Now);
            clock_.sleep_for(left);
        }
        tone_sounding_ = false;
    }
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
