/*
 * Turns the program's arguments into a CommandLine value: an action, the text to print and an exit
 * status. Nothing is printed here; the caller does that. parse_command_line walks the arguments
 * and returns at the first one that isn't the end-of-options mark, so that argument alone decides
 * the outcome. Spellings are compared under the host's conventions, which also supply the alias,
 * screen and manual wording of the help text. Text quoted from the user goes through
 * printable_argument before it enters an error line.
 */
#include "app/command_line.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "app/printable_text.h"

#ifndef PHONSORT_VERSION
#error "the build defines PHONSORT_VERSION"
#endif
#ifndef PHONSORT_COPYRIGHT
#error "the build defines PHONSORT_COPYRIGHT"
#endif

namespace phonsort {
namespace {

constexpr std::size_t kShownArgumentBytes = 120;

// Names are kept without dashes and in lower case, because long_option cuts off the dashes and,
// where the host ignores case, lowers the argument before comparing.
struct LongOption {
    std::string_view name;
    CommandAction action;
};
constexpr std::array<LongOption, 2> kLongOptions{{
    {"help", CommandAction::ShowHelp},
    {"version", CommandAction::ShowVersion},
}};

// One line: what is wrong, then the quoted argument or option, then what follows it. Built
// by appending, since GCC 12 at -O3 sees a false overlap in chained string additions.
CommandLine usage_error(std::string_view complaint, std::string_view quoted, std::string_view after = {})
{
    // For example, the complaint "unexpected argument" with "foo" gives: phonsort: unexpected
    // argument 'foo'; try 'phonsort --help'.
    std::string line = "phonsort: ";
    line.append(complaint).append(" '").append(quoted).append("'").append(after);
    line.append("; try 'phonsort --help'\n");
    return {CommandAction::UsageError, std::move(line), kUsageErrorStatus};
}

std::string in_lower_case(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        // Only the letters A to Z change, whatever the locale, so the bytes of a multi-byte
        // character pass through untouched.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The argument as the system compares it with an option's spelling.
std::string as_compared(std::string_view argument, const host::CommandLineConventions& conventions)
{
    return conventions.option_case == host::OptionCase::Any ? in_lower_case(argument) : std::string(argument);
}

// Both sides go through as_compared, so an alias the host spells in capitals still matches where
// case is ignored. Aliases must match whole; unlike long options they can't be shortened.
bool asks_for_help(std::string_view argument, const host::CommandLineConventions& conventions)
{
    const std::string compared = as_compared(argument, conventions);
    if (!conventions.help_alias.empty() && compared == as_compared(conventions.help_alias, conventions))
        return true;
    return std::any_of(conventions.more_help_aliases.begin(), conventions.more_help_aliases.end(),
                       [&](std::string_view alias) { return compared == as_compared(alias, conventions); });
}

CommandLine long_option(std::string_view argument, const host::CommandLineConventions& conventions)
{
    // The caller has already checked for the leading "--", so cutting two bytes is within range.
    const std::string compared = as_compared(argument.substr(2), conventions);
    std::string_view name = compared;
    const bool has_value = name.find('=') != std::string_view::npos;
    // Without a '=', find gives npos and substr keeps the whole name.
    name = name.substr(0, name.find('='));

    // "help" and "version" share no prefix, so a shortened name never matches both.
    const LongOption* found = nullptr;
    // Every name starts with the empty string, so without the check for an empty name "--=x" would
    // match an option instead of being unrecognized.
    for (const auto& option : kLongOptions) {
        if (!name.empty() && option.name.starts_with(name))
            found = &option;
    }
    if (found == nullptr)
        return usage_error("unrecognized option", printable_argument(argument));
    // The message gives the option's full name, not what was typed: "--ver=1" is reported as
    // '--version'. An empty value, as in "--help=", is refused too.
    if (has_value)
        return usage_error("option", std::string("--").append(found->name), " takes no value");
    if (found->action == CommandAction::ShowHelp)
        return {CommandAction::ShowHelp, help_text(conventions), 0};
    return {CommandAction::ShowVersion, version_text(), 0};
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string_view>& arguments,
                               const host::CommandLineConventions& conventions)
{
    bool options_ended = false;
    for (const auto argument : arguments) {
        // Only the first "--" ends the options. A second one falls through to the last return and
        // is reported as an unexpected argument.
        if (!options_ended && argument == "--") {
            options_ended = true;
            continue;
        }
        // Aliases are tested before the dash checks, since one that begins with a dash would
        // otherwise be refused as an unrecognized option.
        if (!options_ended && asks_for_help(argument, conventions))
            return {CommandAction::ShowHelp, help_text(conventions), 0};
        if (!options_ended && argument.starts_with("--"))
            return long_option(argument, conventions);
        // A lone "-" is too short for this test and counts as an operand, so it is reported as an
        // unexpected argument.
        if (!options_ended && argument.size() > 1 && argument.front() == '-')
            return usage_error("unrecognized option", printable_argument(argument));
        return usage_error("unexpected argument", printable_argument(argument));
    }
    // Reached with no arguments or with just "--"; the default CommandLine means Run, with no text
    // and status 0.
    return {};
}

std::string help_text(const host::CommandLineConventions& conventions)
{
    std::string text = "Usage: phonsort [--help | ";
    if (!conventions.help_alias.empty())
        text.append(conventions.help_alias).append(" | ");
    text.append("--version]\n"
                "Sort BRIXEL.FON, the dialing directory of the BRIXEL terminal program, in the\n"
                "current folder by name or by telephone number, rewrite it in place, and print\n"
                "a listing of it if asked. It runs full screen in the ");
    text.append(conventions.screen);
    text.append(" (80x24 or more).\n"
                "\n"
                "Keys:\n"
                "  N, T, E   at the menu: sort by name, by telephone number, or leave\n"
                "  Y         after the sort: print the listing; any other key ends the run\n"
                "  Ctrl+C    the break key: the run ends at the next beep with *Break*\n"
                "\n"
                "Options:\n"
                "  --help     show this help and exit\n");
    if (!conventions.help_alias.empty()) {
        constexpr std::size_t kOptionColumn = 11;
        text.append("  ").append(conventions.help_alias);
        // Pads the alias so its description lines up with those of the long options. A
        // two-character alias gets 11 - 2 = 9 blanks; one of ten characters or more still gets a
        // single blank, and the subtraction can't wrap below zero.
        text.append(kOptionColumn - std::min(kOptionColumn - 1, conventions.help_alias.size()), ' ');
        text.append("the same as --help\n");
        if (!conventions.more_help_aliases.empty()) {
            // The 11 columns plus the two of the indent put this line under the descriptions.
            text.append(kOptionColumn + 2, ' ').append("(so are ");
            for (std::size_t i = 0; i < conventions.more_help_aliases.size(); ++i) {
                // Three aliases read "a, b and c": the last is joined by "and", those between by
                // commas.
                if (i > 0)
                    text.append(i + 1 == conventions.more_help_aliases.size() ? " and " : ", ");
                text.append(conventions.more_help_aliases[i]);
            }
            text.append(conventions.option_case == host::OptionCase::Any ? ", in capitals or not)\n" : ")\n");
        }
    }
    text.append("  --version  show the version and the licence and exit\n"
                "\n"
                "Environment:\n"
                "  PHONSORT_LPT1  the printer: none, spool, spool:DEST, or the path of a printer\n"
                "                 device or file (unset: the spooler's default destination)\n"
                "\n"
                "The manual: ");
    text.append(conventions.manual).append("\n");
    return text;
}

std::string version_text()
{
    // Adjacent literals are joined at compile time, so both macros must expand to string literals.
    return "phonsort " PHONSORT_VERSION "\n"
           PHONSORT_COPYRIGHT "; MIT licence, with no warranty.\n";
}

std::string printable_argument(std::string_view argument)
{
    return printable_text(argument, kShownArgumentBytes);
}

}
