/*
 * Shows screen images in a console window, turns its input records into keys, and writes plain
 * messages outside of that. A frame goes through draw: follow_size reads the window's place,
 * build_target composes its cells, the changed rows are written, and the cursor follows. Input
 * goes through read_input into keys_, from which take_keys serves the caller; both input paths
 * also redraw last_screen_ after a resize. The constructor saves the console's modes before
 * changing them, and give_back returns them, called by restore or else by the destructor.
 */
#include "host/windows/console.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "host/windows/control_events.h"
#include "host/windows/key_map.h"
#include "host/windows/screen_cells.h"
#include "host/windows/system_message.h"

namespace phonsort::host::windows {
namespace {

// Frames closer together than one refresh of a 60 Hz display show nothing more.
constexpr auto kFrameInterval = std::chrono::microseconds(16'667);
// Limits one wait while the window is too small; otherwise wait_for_input waits without limit.
constexpr DWORD kSmallConsoleLook = 250;  // ms

// GetConsoleMode succeeds for console handles only, so a standard handle redirected to a file or a
// pipe fails here. GetStdHandle gives null when the process has no such handle.
bool is_console(HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool same_cell(const CHAR_INFO& a, const CHAR_INFO& b)
{
    return a.Char.UnicodeChar == b.Char.UnicodeChar && a.Attributes == b.Attributes;
}

}

bool stdio_is_console()
{
    return is_console(GetStdHandle(STD_INPUT_HANDLE)) && is_console(GetStdHandle(STD_OUTPUT_HANDLE));
}

std::unique_ptr<Console> Console::open()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    // Checked before construction, because the constructor does not look at the results of its
    // mode calls.
    if (!is_console(input) || !is_console(output))
        throw std::runtime_error("needs a console: run it in a console window, without redirection.");
    // The constructor is private, out of reach of std::make_unique.
    return std::unique_ptr<Console>(new Console(input, output));
}

Console::Console(HANDLE input, HANDLE output) : input_(input), output_(output)
{
    GetConsoleMode(input_, &saved_input_mode_);
    GetConsoleMode(output_, &saved_output_mode_);
    GetConsoleCursorInfo(output_, &saved_cursor_);
    // SetConsoleCursorInfo accepts sizes from 1 to 100; a zero would make each later change of the
    // cursor fail.
    if (saved_cursor_.dwSize == 0) saved_cursor_.dwSize = 25;
    install_control_handler();
    // Keys as they are pressed, with no line editing, echo or mouse; Ctrl+C reaches the
    // control handler. Output without escape sequences: the screen is drawn as cells.
    SetConsoleMode(input_, ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS);
    SetConsoleMode(output_, ENABLE_PROCESSED_OUTPUT);
    modes_changed_ = true;
    size_own_console();
}

Console::~Console()
{
    // With nothing drawn yet there is no picture to leave behind, and only the modes and the
    // cursor are given back.
    if (!restored_) give_back(drawn_ ? &last_screen_ : nullptr);
}

// A console that exists for this program alone (started from the desktop) is made the PC
// screen's size; one shared with a shell keeps the size its user gave it.
void Console::size_own_console()
{
    // Two slots are enough: the call returns the full number of processes even when they do not
    // fit. A failure returns 0 and leaves the size alone too.
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1) return;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(output_, &info)) return;
    const COORD size{ScreenImage::kColumns, ScreenImage::kRows};
    const SMALL_RECT window{0, 0, ScreenImage::kColumns - 1, ScreenImage::kRows - 1};
    // The window must fit in the buffer at every step: shrink the window first.
    SMALL_RECT small = info.srWindow;
    // The edges are inclusive. A window with Left 0 and Right 119 gets min(119, 79) = 79, which is
    // 80 columns; one of 60 columns keeps its 60.
    small.Right = static_cast<SHORT>(small.Left + std::min<int>(small.Right - small.Left, size.X - 1));
    small.Bottom = static_cast<SHORT>(small.Top + std::min<int>(small.Bottom - small.Top, size.Y - 1));
    SetConsoleWindowInfo(output_, TRUE, &small);
    SetConsoleScreenBufferSize(output_, size);
    SetConsoleWindowInfo(output_, TRUE, &window);
}

// Takes over the window's present rectangle and returns true when the picture must be drawn again.
// A window scrolled within its buffer counts as changed, since the cells are written at buffer
// positions.
bool Console::follow_size()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(output_, &info)) return false;
    const SMALL_RECT window = info.srWindow;
    const bool changed = window.Left != window_.Left || window.Top != window_.Top ||
                         window.Right != window_.Right || window.Bottom != window_.Bottom;
    // resized_ starts true, so the first call takes over the real size even if the rectangle
    // equals the default one.
    if (!changed && !resized_) return false;
    resized_ = false;
    window_ = window;
    rows_ = std::max(1, window.Bottom - window.Top + 1);
    columns_ = std::max(1, window.Right - window.Left + 1);
    // What the window now shows is unknown: the next draw writes all rows, and the cursor's
    // visibility is set anew.
    shown_known_ = false;
    cursor_visible_ = -1;
    return true;
}

// Fills target_ row by row with one cell for each place in the window, whatever the image's size.
// Needs rows_ and columns_ up to date from follow_size.
void Console::build_target(const ScreenImage& screen)
{
    const auto size = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(columns_);
    CHAR_INFO blank{};
    blank.Char.UnicodeChar = L' ';
    blank.Attributes = 0x07;
    target_.assign(size, blank);
    if (too_small()) {
        const std::string notice = "phonsort needs at least 80x24 (this console is " + std::to_string(columns_) +
                                   "x" + std::to_string(rows_) + ")";
        // The notice runs on into the next row of a narrow window and is cut off where the window
        // ends.
        for (std::size_t i = 0; i < notice.size() && i < target_.size(); ++i)
            target_[i].Char.UnicodeChar = static_cast<wchar_t>(notice[i]);
        return;
    }
    const auto border = static_cast<WORD>(border_attribute(screen.border));
    for (int row = 1; row <= rows_; ++row) {
        for (int column = 1; column <= columns_; ++column) {
            // Rows and columns count from 1, the vector from 0: row 2, column 3 of an 80-column
            // window is cell 1 * 80 + 2 = 82.
            CHAR_INFO& cell = target_[static_cast<std::size_t>((row - 1) * columns_ + (column - 1))];
            // Places outside the image stay blanks in the border's colour. A window one row short
            // never reaches the image's last row, which is then not shown.
            if (row > ScreenImage::kRows || column > ScreenImage::kColumns) {
                cell.Attributes = border;
                continue;
            }
            const Cell& source = screen.at(row, column);
            cell.Char.UnicodeChar = console_glyph(source.code);
            cell.Attributes = static_cast<WORD>(console_attribute(source.attribute));
        }
    }
}

void Console::draw(const ScreenImage& screen)
{
    // The redraws after a resize pass last_screen_ itself, which needs no copy.
    if (&screen != &last_screen_) last_screen_ = screen;  // kept for redrawing after a resize
    drawn_ = true;
    last_frame_ = std::chrono::steady_clock::now();
    // Comes before build_target, which lays out the cells by the size found here.
    follow_size();
    build_target(screen);
    // The rows that changed, written in one call.
    int first = -1;
    int last = -1;
    if (!shown_known_ || shown_.size() != target_.size()) {
        first = 0;
        last = rows_ - 1;
    } else {
        for (int row = 0; row < rows_; ++row) {
            const auto begin = static_cast<std::size_t>(row * columns_);
            if (!std::equal(target_.begin() + begin, target_.begin() + begin + columns_, shown_.begin() + begin,
                            same_cell)) {
                if (first < 0) first = row;
                // The span runs from the first changed row to the last, with unchanged rows
                // between them included: changes in rows 3 and 10 write 8 rows.
                last = row;
            }
        }
    }
    if (first >= 0) {
        const COORD size{static_cast<SHORT>(columns_), static_cast<SHORT>(last - first + 1)};
        // The region is in buffer coordinates with inclusive edges, hence the window's offset and
        // the - 1.
        SMALL_RECT region{window_.Left, static_cast<SHORT>(window_.Top + first),
                          static_cast<SHORT>(window_.Left + columns_ - 1), static_cast<SHORT>(window_.Top + last)};
        // The pointer starts at the first changed row, so that row is row 0 of the source and the
        // size covers the span alone.
        if (WriteConsoleOutputW(output_, target_.data() + static_cast<std::size_t>(first * columns_), size, COORD{0, 0},
                                &region)) {
            shown_ = target_;
            shown_known_ = true;
        } else {
            // Part of the region may have been written, so shown_ can no longer be compared
            // against; the next draw writes everything.
            shown_known_ = false;
        }
    }
    place_cursor(screen, screen.cursor_visible && !too_small());
}

// Calls the console only for what differs from the last call. A hidden cursor is not moved, and
// its position is not remembered either.
void Console::place_cursor(const ScreenImage& screen, bool visible)
{
    if (visible && (screen.cursor_row != cursor_row_ || screen.cursor_column != cursor_column_)) {
        // In a window of 24 rows, a cursor on row 25 is put on row 24. The position remembered
        // below is the one asked for, not the clamped one.
        const int row = std::clamp(screen.cursor_row, 1, rows_);
        const int column = std::clamp(screen.cursor_column, 1, columns_);
        SetConsoleCursorPosition(output_, COORD{static_cast<SHORT>(window_.Left + column - 1),
                                                static_cast<SHORT>(window_.Top + row - 1)});
        cursor_row_ = screen.cursor_row;
        cursor_column_ = screen.cursor_column;
    }
    // The unknown state, -1, equals neither 0 nor 1, so the call is made.
    if (cursor_visible_ != static_cast<int>(visible)) {
        CONSOLE_CURSOR_INFO info = saved_cursor_;
        info.bVisible = visible ? TRUE : FALSE;
        SetConsoleCursorInfo(output_, &info);
        cursor_visible_ = visible;
    }
}

// A WhenDue frame that comes too early is dropped, not kept for later: the caller must present
// again for it to be seen. The first frame is drawn in any case.
void Console::present(const ScreenImage& screen, Presentation when)
{
    if (when == Presentation::WhenDue && drawn_ &&
        std::chrono::steady_clock::now() - last_frame_ < kFrameInterval)
        return;
    draw(screen);
}

bool Console::frame_due()
{
    return !drawn_ || std::chrono::steady_clock::now() - last_frame_ >= kFrameInterval;
}

void Console::restore(const ScreenImage& screen)
{
    if (restored_) return;
    last_screen_ = screen;
    give_back(&last_screen_);
}

void Console::give_back(const ScreenImage* screen) noexcept
{
    // Set first, so that the destructor does not give the console back a second time.
    restored_ = true;
    try {
        if (screen != nullptr) {
            draw(*screen);
            // The shell's prompt comes where the program's cursor was.
            cursor_row_ = 0;
            // Shown even if the image hides its cursor; draw would have left a hidden one where it
            // was.
            place_cursor(*screen, true);
        }
    } catch (...) {
        // Nothing more can be shown; the modes are given back all the same.
    }
    if (modes_changed_) {
        SetConsoleMode(input_, saved_input_mode_);
        SetConsoleMode(output_, saved_output_mode_);
        CONSOLE_CURSOR_INFO info = saved_cursor_;
        info.bVisible = TRUE;
        SetConsoleCursorInfo(output_, &info);
        modes_changed_ = false;
    }
}

// Empties the console's input without blocking: ReadConsoleInputW waits when there is nothing, so
// the number of records is asked for first.
void Console::read_input()
{
    INPUT_RECORD records[64];
    while (!input_lost_) {
        DWORD waiting = 0;
        if (!GetNumberOfConsoleInputEvents(input_, &waiting)) {
            // Never cleared again; termination_requested reports it as a request to end.
            input_lost_ = true;
            return;
        }
        if (waiting == 0) return;
        DWORD got = 0;
        if (!ReadConsoleInputW(input_, records, static_cast<DWORD>(std::size(records)), &got)) {
            input_lost_ = true;
            return;
        }
        for (DWORD i = 0; i < got; ++i) {
            const INPUT_RECORD& record = records[i];
            if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
                // Only noted here; follow_size reads the window itself.
                resized_ = true;
                continue;
            }
            if (record.EventType != KEY_EVENT) continue;
            const KEY_EVENT_RECORD& k = record.Event.KeyEvent;
            const MappedKey mapped = map_key_event({k.bKeyDown != 0, k.wVirtualKeyCode, k.wVirtualScanCode,
                                                    static_cast<char16_t>(k.uChar.UnicodeChar),
                                                    static_cast<std::uint32_t>(k.dwControlKeyState)});
            if (mapped.meaning == KeyMeaning::Break) {
                // Goes to the same flag as the control handler's break, and so overtakes keys
                // still waiting in keys_.
                request_break();
            } else if (mapped.meaning == KeyMeaning::Key) {
                // A held key may arrive as one record with a count: 3 queues the key three times,
                // and 0 still counts as one press.
                for (WORD repeat = 0; repeat < std::max<WORD>(1, k.wRepeatCount); ++repeat) keys_.push_back(mapped.key);
            }
        }
    }
}

bool Console::too_small() const
{
    return rows_ < kMinimumRows || columns_ < kMinimumColumns;
}

void Console::take_keys(std::deque<KeyString>& queue)
{
    read_input();
    if (follow_size() && drawn_) draw(last_screen_);
    // Keys typed while the notice shows wait until the screen can be seen again.
    if (too_small()) return;
    while (!keys_.empty()) {
        queue.push_back(std::move(keys_.front()));
        keys_.pop_front();
    }
}

// Returns after one wake, with or without a key. Keys held back by a window too small do not cut
// the wait short: take_keys would not hand them over, and a caller looping on both would spin.
void Console::wait_for_input()
{
    const HANDLE wake = control_wake_event();
    ResetEvent(wake);
    // Looked at after the reset: a request that comes later sets the event again.
    if ((!keys_.empty() && !too_small()) || input_lost_ || break_requested() || windows::termination_requested())
        return;
    const HANDLE handles[2] = {input_, wake};
    // A console too small is looked at again now and then: a window made larger while its
    // buffer stays as it is reports no change of its own.
    WaitForMultipleObjects(2, handles, FALSE, too_small() ? kSmallConsoleLook : INFINITE);
    // The input handle stays signalled while records are unread; left there, they would end the
    // next wait at once.
    read_input();
    if (follow_size() && drawn_) draw(last_screen_);
}

bool Console::take_break()
{
    return take_break_request();
}

bool Console::termination_requested()
{
    return windows::termination_requested() || input_lost_;
}

bool console_is_own()
{
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

namespace {

// Writes at most 4096 characters a call: 10000 go as 4096, 4096 and 1808. A failure, or a call
// that writes nothing, drops the rest instead of looping forever.
void write_console(HANDLE console, std::wstring_view text)
{
    while (!text.empty()) {
        DWORD written = 0;
        const auto part = static_cast<DWORD>(std::min<std::size_t>(text.size(), 4096));
        if (!WriteConsoleW(console, text.data(), part, &written, nullptr) || written == 0) return;
        text.remove_prefix(std::min<std::size_t>(written, text.size()));
    }
}

// Expects bare line feeds; a CR LF already in the text would get a second CR.
std::string with_crlf(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool is_modifier(WORD key)
{
    switch (key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_LSHIFT: case VK_RSHIFT: case VK_LCONTROL:
    case VK_RCONTROL: case VK_LMENU: case VK_RMENU: case VK_LWIN: case VK_RWIN: case VK_CAPITAL:
    case VK_NUMLOCK: case VK_SCROLL:
        return true;
    default:
        return false;
    }
}

}

void write_error_text(std::string_view text)
{
    const std::string lines = with_crlf(text);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    // Without a standard error the text is dropped.
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    if (is_console(error)) {
        write_console(error, wide_from_utf8(lines));
        return;
    }
    std::string_view left = lines;
    while (!left.empty()) {
        DWORD written = 0;
        if (!WriteFile(error, left.data(), static_cast<DWORD>(left.size()), &written, nullptr) || written == 0) return;
        left.remove_prefix(std::min<std::size_t>(written, left.size()));
    }
}

void wait_for_key_to_close()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    // When either side is redirected, the prompt or the answer would be missing, so there is no
    // wait.
    if (!is_console(input) || !is_console(output)) return;
    DWORD saved_mode = 0;
    GetConsoleMode(input, &saved_mode);
    // Ctrl+C still reaches the control handler, and ends the wait as any key does.
    SetConsoleMode(input, ENABLE_PROCESSED_INPUT | ENABLE_EXTENDED_FLAGS);
    // Keys typed before this line showed are not the answer to it.
    FlushConsoleInputBuffer(input);
    write_console(output, L"Press any key to close this window.");
    const HANDLE wake = control_wake_event();
    for (bool pressed = false; !pressed;) {
        // Reset before the requests are looked at, so that one arriving in between still ends the
        // wait below.
        ResetEvent(wake);
        // The break is used up here, while a request to end stays set for others to see.
        if (take_break_request() || windows::termination_requested()) break;
        const HANDLE handles[2] = {input, wake};
        if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_FAILED) break;
        DWORD waiting = 0;
        if (!GetNumberOfConsoleInputEvents(input, &waiting)) break;
        if (waiting == 0) continue;
        INPUT_RECORD records[16];
        DWORD got = 0;
        if (!ReadConsoleInputW(input, records, static_cast<DWORD>(std::size(records)), &got)) break;
        for (DWORD i = 0; i < got; ++i) {
            const INPUT_RECORD& record = records[i];
            // Only presses count, so letting go of a key held since before the prompt does not
            // answer it; nor does a modifier alone.
            if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
                !is_modifier(record.Event.KeyEvent.wVirtualKeyCode))
                pressed = true;
        }
    }
    write_console(output, L"\r\n");
    SetConsoleMode(input, saved_mode);
}

// The console sounds \a as a bell only with processed output on, which the constructor of Console
// sets.
void ring_console_bell()
{
    DWORD written = 0;
    WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), L"\a", 1, &written, nullptr);
}

}
