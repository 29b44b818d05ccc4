#pragma once

#include <windows.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace phonsort::host::windows {

// True when standard input and standard output are both a console.
bool stdio_is_console();

// True when the console has no process but this one: a window opened for this program
// alone (started from the desktop), which closes when it ends.
bool console_is_own();

// Writes UTF-8 text to standard error: through WriteConsoleW, as the characters they are,
// when that is a console; as the UTF-8 bytes to a file or a pipe. Line feeds become CR LF.
void write_error_text(std::string_view text);

// Shows "Press any key to close this window." below what is on the console, and waits for
// a key press, a break, a request to end or the loss of the input.
void wait_for_key_to_close();

// One bell through the console of standard output, for machines where no tone can play.
// Any thread, at any time.
void ring_console_bell();

// The Windows console of standard input and output: the screen drawn with
// WriteConsoleOutputW from the top-left of the console's window (no escape sequences),
// keys read as console input records, the break key and the end requests from the
// console's control handler.
class Console final : public Display, public KeySource {
public:
    static constexpr int kMinimumRows = ScreenImage::kRows - 1;
    static constexpr int kMinimumColumns = ScreenImage::kColumns;

    // Sets the console's modes; throws std::runtime_error with the reason when it cannot.
    static std::unique_ptr<Console> open();
    // Gives the console back if restore() was not called.
    ~Console() override;
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void present(const ScreenImage& screen, Presentation when) override;
    bool frame_due() override;
    void restore(const ScreenImage& screen) override;
    void take_keys(std::deque<KeyString>& queue) override;
    void wait_for_input() override;
    bool take_break() override;
    bool termination_requested() override;

private:
    Console(HANDLE input, HANDLE output);

    void size_own_console();
    bool follow_size();
    bool too_small() const;
    void draw(const ScreenImage& screen);
    void build_target(const ScreenImage& screen);
    void place_cursor(const ScreenImage& screen, bool visible);
    void read_input();
    void give_back(const ScreenImage* screen) noexcept;

    HANDLE input_;
    HANDLE output_;
    DWORD saved_input_mode_ = 0;
    DWORD saved_output_mode_ = 0;
    CONSOLE_CURSOR_INFO saved_cursor_{};
    bool modes_changed_ = false;

    // The console window's place in its buffer and its size, and what it shows.
    SMALL_RECT window_{0, 0, ScreenImage::kColumns - 1, ScreenImage::kRows - 1};
    int rows_ = ScreenImage::kRows;
    int columns_ = ScreenImage::kColumns;
    std::vector<CHAR_INFO> shown_;
    std::vector<CHAR_INFO> target_;
    bool shown_known_ = false;
    bool resized_ = true;
    int cursor_row_ = 0;
    int cursor_column_ = 0;
    int cursor_visible_ = -1;  // unknown

    std::deque<KeyString> keys_;
    ScreenImage last_screen_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_frame_{};
    bool input_lost_ = false;
    bool restored_ = false;
};

}
