#include "host/posix/terminfo.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace phonsort::host::posix {
namespace {

// The lookups in the terminal's entry, defined at the end of this file, after <term.h>.
std::string string_capability(const char* name);
int number_capability(const char* name);
bool flag_capability(const char* name);
// Loads the entry of the type as the current one; 1 done, 0 no entry, -1 no database.
int set_up_entry(const char* terminal_type);
void drop_entry();

TerminalCapabilities read_capabilities()
{
    TerminalCapabilities caps;
    caps.cursor_address = string_capability("cup");
    caps.cursor_home = string_capability("home");
    caps.column_address = string_capability("hpa");
    caps.cursor_right = string_capability("cuf");
    caps.cursor_left = string_capability("cub1");
    caps.clear_to_end_of_line = string_capability("el");
    caps.clear_to_end_of_screen = string_capability("ed");
    caps.erase_chars = string_capability("ech");
    caps.insert_character = string_capability("ich1");
    caps.insert_characters = string_capability("ich");
    caps.enter_insert_mode = string_capability("smir");
    caps.exit_insert_mode = string_capability("rmir");
    caps.exit_attributes = string_capability("sgr0");
    caps.original_colors = string_capability("op");
    caps.foreground = string_capability("setaf");
    caps.background = string_capability("setab");
    caps.bold = string_capability("bold");
    caps.blink = string_capability("blink");
    caps.cursor_invisible = string_capability("civis");
    caps.cursor_normal = string_capability("cnorm");
    caps.bell = string_capability("bel");
    caps.colors = std::max(number_capability("colors"), 0);
    caps.auto_margins = flag_capability("am");
    caps.eat_newline_glitch = flag_capability("xenl");
    caps.background_erase = flag_capability("bce");
    return caps;
}

// A terminal type is looked up as a file of that name, so no name is longer than a file
// name can be; ncurses answers longer ones as if its database were missing.
constexpr std::size_t kLongestTerminalName = 255;

}

std::string escaped_for_display(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '\\') {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

TerminalCapabilities load_capabilities(const std::string& terminal_type)
{
    std::string shown = "\"";
    shown.append(escaped_for_display(terminal_type)).append("\"");
    if (terminal_type.size() > kLongestTerminalName) {
        std::string reason = "the terminal type ";
        reason.append(shown, 0, 41).append("...\" is longer (").append(std::to_string(terminal_type.size()));
        reason.append(" bytes) than any terminfo name");
        throw std::runtime_error(reason);
    }
    const int found = set_up_entry(terminal_type.c_str());
    if (found == -1) throw std::runtime_error("the terminfo database cannot be found");
    if (found != 1) throw std::runtime_error("the terminal type " + shown + " has no terminfo entry");
    const TerminalCapabilities caps = read_capabilities();
    drop_entry();
    if (caps.cursor_address.empty()) {
        throw std::runtime_error("the terminal type " + shown + " cannot address the cursor");
    }
    return caps;
}

}

// <term.h> defines a macro for every capability name (columns, bell, lines...), so it
// comes last, after all code that uses those words.
#include <term.h>

namespace phonsort::host::posix {
namespace {

// Padding ("$<5>") asks for delays that only tputs acts on; here it would be shown.
std::string without_padding(std::string text)
{
    for (std::size_t start = text.find("$<"); start != std::string::npos; start = text.find("$<", start)) {
        const std::size_t end = text.find('>', start);
        if (end == std::string::npos) break;
        const bool delay = text.find_first_not_of("0123456789.*/", start + 2) == end;
        if (delay) {
            text.erase(start, end + 1 - start);
        } else {
            start += 2;
        }
    }
    return text;
}

std::string string_capability(const char* name)
{
    const char* value = ::tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
    return without_padding(value);
}

int number_capability(const char* name)
{
    return ::tigetnum(name);
}

bool flag_capability(const char* name)
{
    return ::tigetflag(name) > 0;
}

int set_up_entry(const char* terminal_type)
{
    int error = 0;
    if (::setupterm(terminal_type, STDOUT_FILENO, &error) == 0) return 1;
    return error == -1 ? -1 : 0;
}

void drop_entry()
{
    TERMINAL* entry = ::set_curterm(nullptr);
    ::del_curterm(entry);
}

}

std::string with_parameters(const std::string& capability, int first, int second)
{
    if (capability.empty()) return {};
    const char* result = ::tiparm(capability.c_str(), first, second);
    return result != nullptr ? std::string(result) : std::string();
}

}
