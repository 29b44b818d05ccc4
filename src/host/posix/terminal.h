#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/posix/key_decoder.h"

namespace phonsort::host::posix {

// True when standard input and standard output are both terminals.
bool stdio_is_terminal();
// Async-signal-safe: true once SIGTERM or SIGHUP has asked the program to end.
bool termination_signalled() noexcept;

// Defined with the tone; the break key's handler calls it.
void silence_tone_from_signal() noexcept;

// What the presenter needs from a terminal's terminfo entry. Empty strings are
// capabilities the terminal lacks.
struct TerminalCapabilities {
    std::string cursor_address;          // cup
    std::string cursor_home;             // home
    std::string column_address;          // hpa
    std::string cursor_right;            // cuf
    std::string cursor_left;             // cub1
    std::string clear_to_end_of_line;    // el
    std::string clear_to_end_of_screen;  // ed
    std::string erase_chars;             // ech
    std::string insert_character;        // ich1
    std::string insert_characters;       // ich
    std::string enter_insert_mode;       // smir
    std::string exit_insert_mode;        // rmir
    std::string exit_attributes;         // sgr0
    std::string original_colors;         // op
    std::string foreground;              // setaf
    std::string background;              // setab
    std::string bold;
    std::string blink;
    std::string cursor_invisible;        // civis
    std::string cursor_normal;           // cnorm
    std::string bell;                    // bel
    int colors = 0;
    bool auto_margins = false;           // am: writing the last column wraps
    bool eat_newline_glitch = false;     // xenl: the wrap waits for the next character
    bool background_erase = false;       // bce: erasing fills with the current background
};

// Reads the terminfo entry of a terminal type. Throws std::runtime_error when there is
// none or when the terminal cannot address the cursor.
TerminalCapabilities load_capabilities(const std::string& terminal_type);

enum class GlyphSet {
    Unicode,  // PC glyphs as UTF-8
    Ascii,    // printable ASCII as itself, everything else a look-alike or '?'
};

// Brings a terminal of a given size to show a ScreenImage, sending only the cells that
// differ from what the terminal shows. The 80x25 image sits at the top left; cells
// beyond it are painted in the border colour; a terminal smaller than 80x24 gets a
// notice instead. Every escape sequence comes from the terminfo entry.
class ScreenPresenter {
public:
    static constexpr int kMinimumRows = ScreenImage::kRows - 1;
    static constexpr int kMinimumColumns = ScreenImage::kColumns;

    ScreenPresenter(TerminalCapabilities capabilities, GlyphSet glyphs);

    // The terminal now has this size and unknown contents: the next frame draws it all.
    void resize(int rows, int columns);
    // The bytes that make the terminal show the image.
    std::string frame(const ScreenImage& image);
    // The image's frame, then the terminal handed back: attributes and colours reset,
    // the cursor shown at the image's cursor position.
    std::string finish(const ScreenImage& image);
    // Attributes and colours reset and the cursor shown, where no frame was drawn.
    std::string release();

    bool too_small() const { return rows_ < kMinimumRows || columns_ < kMinimumColumns; }

private:
    // Colours as PC colour numbers, -1 for the terminal's default.
    struct Rendition {
        std::int8_t foreground = -1;
        std::int8_t background = -1;
        bool blink = false;
        bool operator==(const Rendition&) const = default;
    };
    struct Shown {
        std::uint8_t code = 0x20;
        Rendition rendition;
        bool known = false;
        bool operator==(const Shown&) const = default;
    };
    // What the terminal is told: ANSI colour indexes (-1 default), bold and blink.
    struct Sgr {
        int foreground = -1;
        int background = -1;
        bool bold = false;
        bool blink = false;
        bool operator==(const Sgr&) const = default;
    };

    void build_target(const ScreenImage& image);
    void draw_changes(std::string& out);
    bool erase_tail(std::string& out);
    void draw_row(std::string& out, int row);
    void draw_bottom_right(std::string& out, int row, int column);
    void put_glyph(std::string& out, int row, int column);
    bool erasable(const Shown& cell) const;
    void move_to(std::string& out, int row, int column);
    void set_rendition(std::string& out, const Rendition& rendition);
    void set_cursor(std::string& out, const ScreenImage& image, bool visible);
    Sgr to_sgr(const Rendition& rendition) const;
    Shown& shown(int row, int column) { return shown_[index(row, column)]; }
    const Shown& target(int row, int column) const { return target_[index(row, column)]; }
    std::size_t index(int row, int column) const
    {
        return static_cast<std::size_t>((row - 1) * columns_ + (column - 1));
    }

    TerminalCapabilities caps_;
    std::array<std::string, 256> glyphs_;
    int rows_ = 0;
    int columns_ = 0;
    std::vector<Shown> shown_;
    std::vector<Shown> target_;
    // Where the terminal's cursor is and what it draws with; unknown after a resize,
    // after writing the last column, and at the start.
    int cursor_row_ = 0;
    int cursor_column_ = 0;
    bool cursor_known_ = false;
    Sgr sgr_;
    bool sgr_known_ = false;
    enum class CursorState { Unknown, Hidden, Shown } cursor_state_ = CursorState::Unknown;
};

// The Linux terminal on standard input and output: raw keys, signals, and the screen
// drawn by a ScreenPresenter in frames of one write each.
class Terminal final : public Display, public KeySource {
public:
    // Sets up the terminal on file descriptors 0 and 1; throws std::runtime_error with
    // the reason when that cannot be done.
    static std::unique_ptr<Terminal> open();
    // Gives the terminal back if restore() was not called.
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void present(const ScreenImage& screen, Presentation when) override;
    void restore(const ScreenImage& screen) override;
    void take_keys(std::deque<KeyString>& queue) override;
    void wait_for_input() override;
    bool take_break() override;
    bool termination_requested() override;
    // One BEL to the terminal, for hosts where no tone can play.
    void ring_bell();  // safe from any thread

private:
    struct System;
    Terminal(TerminalCapabilities capabilities, GlyphSet glyphs, std::unique_ptr<System> system);

    void draw(const ScreenImage& screen);
    bool output_accepted() const;
    bool follow_resize();
    void read_input();
    void resolve_escape_if_due();
    void send(std::string_view bytes);
    void give_back(const ScreenImage* screen) noexcept;

    ScreenPresenter presenter_;
    std::string bell_;
    std::unique_ptr<System> system_;
    KeyDecoder decoder_;
    std::deque<KeyString> keys_;
    std::chrono::steady_clock::time_point escape_deadline_{};
    std::chrono::steady_clock::time_point last_frame_{};
    ScreenImage last_screen_;
    bool drawn_ = false;
    bool output_lost_ = false;
    bool input_lost_ = false;
    bool restored_ = false;
};

}
