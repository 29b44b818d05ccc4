#pragma once

// The terminal's capabilities, read from its terminfo entry.

#include <stdexcept>
#include <string>
#include <string_view>

namespace phonsort::host::posix {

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
    std::string shown_type;              // the type as a reason names it: quoted, controls escaped
};

// The most bytes any one capability may give, as it is or filled in: a cursor move or a
// colour is a few dozen bytes on every known terminal; more is an entry that would flood
// the screen.
inline constexpr std::size_t kLongestCapability = 256;

// A capability that, filled in with these numbers, gives more than kLongestCapability bytes.
class CapabilityTooLong : public std::runtime_error {
public:
    CapabilityTooLong(std::string capability, int first, int second)
        : std::runtime_error("a capability is longer than " + std::to_string(kLongestCapability) +
                             " bytes once filled in"),
          capability_(std::move(capability)), first_(first), second_(second)
    {
    }
    const std::string& capability() const { return capability_; }
    int first() const { return first_; }
    int second() const { return second_; }

private:
    std::string capability_;
    int first_;
    int second_;
};

// Reads the terminfo entry of a terminal type. Throws std::runtime_error when there is
// none, when the terminal cannot address the cursor, or when a capability the presenter
// uses cannot be used safely (one that takes a text parameter, or that the library cannot
// fill in); the type is named in the message with its control characters escaped.
TerminalCapabilities load_capabilities(const std::string& terminal_type);

// A parameterized capability with its parameters filled in; empty for an empty capability.
// The load only tries the numbers an 80x25 screen gives: a result longer than
// kLongestCapability at any use throws CapabilityTooLong, and nothing of it is sent.
std::string with_parameters(const std::string& capability, int first, int second = 0);

// Why the terminal cannot be used safely, for a capability that turned out too long at a
// use, in the words the load's refusals use.
std::string too_long_reason(const TerminalCapabilities& caps, const CapabilityTooLong& too_long);

// The text with every byte below 0x20, DEL and every byte above 0x7E written as \xNN, so
// that it can be shown on a terminal or an error stream without acting there.
std::string escaped_for_display(std::string_view text);

}
