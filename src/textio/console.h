#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "host/host.h"
#include "textio/output_channel.h"

namespace phonsort {

// Thrown by beep when a break request is pending: the program gives its break report.
struct BreakRequest {};
// Thrown at a line end or key wait once the host has asked the program to end.
struct TerminationRequest {};

enum class KeyLine { Off, On };

// The PC colour text screen with its speaker and keyboard. The 80x25 cell model here is
// the truth; the host's display only draws it.
class Console final : public OutputChannel {
public:
    // Line ends scroll rows 1 to 24; row 25 is the function-key line.
    static constexpr int kWindowRows = host::ScreenImage::kRows - 1;
    static constexpr int kTabWidth = 8;
    static constexpr double kToneFrequency = 1193180.0 / 1491.0;
    static constexpr std::chrono::nanoseconds kToneLength{219'701'890};  // 4 ticks of 65536/1193180 s

    Console(host::Display& display, host::KeySource& keys, host::Tone& tone, host::Clock& clock);

    // Grey on black, blank, cursor hidden.
    void start();
    // Stops the tone and shows the cursor where it stands; the screen stays as it is.
    void end();

    void move_cursor(int row, int column);
    void write_char(std::uint8_t code);
    int cursor_row() const { return screen_.cursor_row; }
    int cursor_column() const { return screen_.cursor_column; }
    void set_colors(int foreground, int background, int border);
    void clear_screen();
    void set_key_line(KeyLine state);
    void beep();
    host::KeyString read_key();
    host::KeyString wait_key();

    // Draws the model now, or when the display's pacing allows.
    void present(host::Presentation when);
    // Whether a line end would draw a frame now (see host::Display::frame_due).
    bool frame_due() { return display_.frame_due(); }
    // Whether the next line end or key wait ends the run.
    bool termination_pending() { return !termination_ignored_ && keys_.termination_requested(); }
    // From the program end on, a request to terminate no longer interrupts anything.
    void ignore_termination() { termination_ignored_ = true; }

    int line_width() override { return host::ScreenImage::kColumns; }
    int column() override { return screen_.cursor_column - 1; }
    void write_byte(std::uint8_t byte) override { write_char(byte); }
    // Runs of glyphs are copied into their rows; the codes the screen acts on go through write_char.
    void write_text(std::string_view text) override;
    // Whether the text holds none of the codes the screen acts on: written, it only fills cells.
    static bool all_glyphs(std::string_view text);
    void end_line() override;

    const host::ScreenImage& screen() const { return screen_; }
    std::uint8_t attribute() const { return attribute_; }
    std::uint8_t blank_attribute() const { return blank_attribute_; }

private:
    void line_feed();
    void cursor_right();
    void cursor_left();
    void put(std::uint8_t code);
    void check_termination();

    host::Display& display_;
    host::KeySource& keys_;
    host::Tone& tone_;
    host::Clock& clock_;

    host::ScreenImage screen_;
    std::uint8_t attribute_ = 0x07;
    std::uint8_t blank_attribute_ = 0x07;
    KeyLine key_line_ = KeyLine::Off;
    std::deque<host::KeyString> key_queue_;
    std::chrono::nanoseconds tone_ends_{0};
    bool tone_sounding_ = false;
    bool termination_ignored_ = false;
};

}
