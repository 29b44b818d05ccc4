#include "host/posix/terminfo.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace phonsort::host::posix {
namespace {

// The lookups in the terminal's entry, defined at the end of this file, after <term.h>.
std::string string_capability(const char* name);
int number_capability(const char* name);
bool flag_capability(const char* name);
// Loads the entry of the type as the current one; 1 done, 0 no entry, -1 no database, -2 a
// file of the database that gives nothing (a pipe with no writer) stopped the lookup.
int set_up_entry(const char* terminal_type);
void drop_entry();
// The capability with its numbers filled in; nothing when the terminal library refuses it.
std::optional<std::string> filled_in(const std::string& capability, int first, int second);

// The text capabilities the presenter uses, with how many numbers each is filled in with
// (0: written as it is).
struct TextCapability {
    const char* name;
    std::string TerminalCapabilities::*field;
    int parameters;
};
constexpr TextCapability kTextCapabilities[] = {
    {"cup", &TerminalCapabilities::cursor_address, 2},
    {"home", &TerminalCapabilities::cursor_home, 0},
    {"hpa", &TerminalCapabilities::column_address, 1},
    {"cuf", &TerminalCapabilities::cursor_right, 1},
    {"cub1", &TerminalCapabilities::cursor_left, 0},
    {"el", &TerminalCapabilities::clear_to_end_of_line, 0},
    {"ed", &TerminalCapabilities::clear_to_end_of_screen, 0},
    {"ech", &TerminalCapabilities::erase_chars, 1},
    {"ich1", &TerminalCapabilities::insert_character, 0},
    {"ich", &TerminalCapabilities::insert_characters, 1},
    {"smir", &TerminalCapabilities::enter_insert_mode, 0},
    {"rmir", &TerminalCapabilities::exit_insert_mode, 0},
    {"sgr0", &TerminalCapabilities::exit_attributes, 0},
    {"op", &TerminalCapabilities::original_colors, 0},
    {"setaf", &TerminalCapabilities::foreground, 1},
    {"setab", &TerminalCapabilities::background, 1},
    {"bold", &TerminalCapabilities::bold, 0},
    {"blink", &TerminalCapabilities::blink, 0},
    {"civis", &TerminalCapabilities::cursor_invisible, 0},
    {"cnorm", &TerminalCapabilities::cursor_normal, 0},
    {"bel", &TerminalCapabilities::bell, 0},
};

constexpr std::size_t kLongestFilledIn = kLongestCapability;

TerminalCapabilities read_capabilities()
{
    TerminalCapabilities caps;
    for (const TextCapability& capability : kTextCapabilities) caps.*capability.field = string_capability(capability.name);
    caps.colors = std::max(number_capability("colors"), 0);
    caps.auto_margins = flag_capability("am");
    caps.eat_newline_glitch = flag_capability("xenl");
    caps.background_erase = flag_capability("bce");
    return caps;
}

// Whether the capability has a conversion that takes a text, not a number: %s (with any
// flags, width and precision, as in "%:-10s") or %l. Filled in with numbers, such a
// conversion would read a number as the address of a text.
bool takes_text(std::string_view capability)
{
    for (std::size_t i = 0; i < capability.size();) {
        if (capability[i++] != '%' || i == capability.size()) continue;
        const char op = capability[i];
        if (op == '%') {
            ++i;
        } else if (op == 'p' || op == 'P' || op == 'g') {
            i += 2;  // a parameter's number or a variable's name
        } else if (op == '\'') {
            i += 3;  // a character constant, %'c'
        } else if (op == '{') {
            const std::size_t end = capability.find('}', i);
            i = end == std::string_view::npos ? capability.size() : end + 1;
        } else {
            // printf-like: [:][flags][width][.precision] and the conversion
            bool flags = false;
            for (; i < capability.size(); ++i) {
                const char c = capability[i];
                if (c == ':') {
                    flags = true;
                } else if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '#' || c == ' ' ||
                             (flags && (c == '-' || c == '+')))) {
                    break;
                }
            }
            if (i < capability.size() && (capability[i] == 's' || capability[i] == 'l')) return true;
            ++i;
        }
    }
    return false;
}

// Why the entry cannot be used safely, or empty when it can: a capability that takes a text,
// one written as it is that holds a parameter or would flood the screen, or one that cannot
// be filled in with numbers such as the screen gives it (a row or a column up to a thousand,
// a count, a colour up to 15).
std::string unsafe_capability(const TerminalCapabilities& caps)
{
    for (const TextCapability& capability : kTextCapabilities) {
        const std::string& value = caps.*capability.field;
        if (value.empty()) continue;
        const std::string named = std::string("its ") + capability.name;
        if (takes_text(value)) return named + " takes a text parameter (%s or %l)";
        if (capability.parameters == 0) {
            // Written as it is: a parameter or any other %-sequence in it would reach the
            // screen as its bare characters, and so would a flood.
            if (value.find('%') != std::string::npos) return named + " has parameters (%), but none is given to it";
            if (value.size() > kLongestFilledIn)
                return named + " is longer than " + std::to_string(kLongestFilledIn) + " bytes";
            continue;
        }
        // Every number the screen gives it in its 80x25 part (rows 0 to 25, the row below
        // the image included, and columns, counts and colours 0 to 80), and one far beyond.
        // What a larger window asks for beyond that is checked at its use.
        constexpr int kMostRow = 25;
        constexpr int kMostColumn = 80;
        auto refusal = [&](int first, int second) -> std::string {
            const std::optional<std::string> filled = filled_in(value, first, second);
            if (!filled) return named + " cannot be filled in";
            if (filled->size() > kLongestFilledIn)
                return named + " is longer than " + std::to_string(kLongestFilledIn) + " bytes once filled in";
            return {};
        };
        if (const std::string why = refusal(999, 999); !why.empty()) return why;
        for (int first = 0; first <= (capability.parameters == 2 ? kMostRow : kMostColumn); ++first) {
            for (int second = 0; second <= (capability.parameters == 2 ? kMostColumn : 0); ++second) {
                if (const std::string why = refusal(first, second); !why.empty()) return why;
            }
        }
    }
    return {};
}

// The terminal library reads an entry into buffers on the stack, about 130 KiB deep: below
// that a stack limit (ulimit -s) ends the run by SIGSEGV before anything is drawn.
constexpr rlim_t kStackTheLibraryNeeds = 256 * 1024;

// Why the stack is too small for the terminal library, or empty.
std::string stack_too_small()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= kStackTheLibraryNeeds)
        return {};
    return "the stack limit (ulimit -s) of " + std::to_string(limit.rlim_cur / 1024) + " KiB is below the " +
           std::to_string(kStackTheLibraryNeeds / 1024) + " KiB it needs";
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
    if (const std::string why = stack_too_small(); !why.empty()) throw std::runtime_error(why);
    const int found = set_up_entry(terminal_type.c_str());
    if (found == -2) throw std::runtime_error("the terminfo entry of " + shown + " gives nothing to read (a pipe?)");
    if (found == -1) throw std::runtime_error("the terminfo database cannot be found");
    if (found != 1) throw std::runtime_error("the terminal type " + shown + " has no terminfo entry");
    TerminalCapabilities caps = read_capabilities();
    drop_entry();
    caps.shown_type = shown;
    if (caps.cursor_address.empty()) {
        throw std::runtime_error("the terminal type " + shown + " cannot address the cursor");
    }
    if (const std::string why = unsafe_capability(caps); !why.empty()) {
        throw std::runtime_error("the terminal type " + shown + " cannot be used safely: " + why);
    }
    return caps;
}

std::string too_long_reason(const TerminalCapabilities& caps, const CapabilityTooLong& too_long)
{
    std::string named = "a capability";
    std::string numbers = std::to_string(too_long.first()) + " and " + std::to_string(too_long.second());
    for (const TextCapability& capability : kTextCapabilities) {
        if (caps.*capability.field != too_long.capability()) continue;
        named = std::string("its ") + capability.name;
        if (capability.parameters == 1) numbers = std::to_string(too_long.first());
        break;
    }
    return "the terminal type " + caps.shown_type + " cannot be used safely: " + named + " is longer than " +
           std::to_string(kLongestFilledIn) + " bytes once filled in with " + numbers;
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

// The library does not check every allocation while it reads an entry: short of memory,
// it reads through a null pointer. So the memory it could need is asked for first, and
// given back just before it is used; without it the start fails as any start short of
// memory does.
constexpr std::size_t kEntryReserve = 1 << 20;

volatile std::sig_atomic_t lookup_cut_short = 0;

void on_lookup_timer(int)
{
    lookup_cut_short = 1;
}

// The library opens and reads the entry's file as it finds it: a pipe there with no writer
// would hold the open for ever. A timer every second interrupts whatever open or read waits
// (its handler is set without SA_RESTART), and the library goes on as for a missing file.
int set_up_entry(const char* terminal_type)
{
    void* reserve = std::malloc(kEntryReserve);
    if (reserve == nullptr) throw std::bad_alloc();
    std::free(reserve);
    struct sigaction cut {};
    struct sigaction previous {};
    cut.sa_handler = on_lookup_timer;
    sigemptyset(&cut.sa_mask);
    sigset_t alarm_only;
    sigset_t previous_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    lookup_cut_short = 0;
    ::sigaction(SIGALRM, &cut, &previous);
    ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, &previous_mask);
    const itimerval every_second{{1, 0}, {1, 0}};
    ::setitimer(ITIMER_REAL, &every_second, nullptr);
    int error = 0;
    const int result = ::setupterm(terminal_type, STDOUT_FILENO, &error);
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    if (result == 0) return 1;
    if (lookup_cut_short != 0) return -2;
    return error == -1 ? -1 : 0;
}

void drop_entry()
{
    TERMINAL* entry = ::set_curterm(nullptr);
    ::del_curterm(entry);
}

// The library reads as many numbers as the highest %p1..%p9 asks for, so all nine are
// given: an entry that names %p9 reads a zero, not whatever lies beyond the two numbers.
std::optional<std::string> filled_in(const std::string& capability, int first, int second)
{
    const char* result = ::tiparm(capability.c_str(), first, second, 0, 0, 0, 0, 0, 0, 0);
    if (result == nullptr) return std::nullopt;
    return std::string(result);
}

}

std::string with_parameters(const std::string& capability, int first, int second)
{
    if (capability.empty()) return {};
    std::string filled = filled_in(capability, first, second).value_or(std::string());
    if (filled.size() > kLongestFilledIn) throw CapabilityTooLong(capability, first, second);
    return filled;
}

}
