/*
 * Turns the program's arguments into one CommandLine holding the action, the text to show and the
 * exit status; nothing is printed here. The first argument other than a leading "--" decides the
 * outcome, so later ones are never looked at. Long options go through a table that accepts
 * shortened names, and whatever isn't recognised becomes a one-line usage error. Arguments
 * repeated in an error pass through printable_argument first.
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

// The name is stored without its dashes, because long_option strips them before comparing.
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
    // An unknown "--foo" gives: phonsort: unrecognized option '--foo'; try 'phonsort --help'. The
    // text in "after" lands between the closing quote and the semicolon.
    std::string line = "phonsort: ";
    line.append(complaint).append(" '").append(quoted).append("'").append(after);
    line.append("; try 'phonsort --help'\n");
    return {CommandAction::UsageError, std::move(line), kUsageErrorStatus};
}

// The argument must begin with "--", which parse_command_line checks before calling. For "--ver=1"
// the name is "ver" and a value is noted; the name matches "version", so the answer is that
// '--version' takes no value.
CommandLine long_option(std::string_view argument, const host::CommandLineConventions& conventions)
{
    std::string_view name = argument.substr(2);
    const bool has_value = name.find('=') != std::string_view::npos;
    name = name.substr(0, name.find('='));

    // "help" and "version" share no prefix, so a shortened name never matches both.
    const LongOption* found = nullptr;
    // An empty name, as in "--=x", would be a prefix of every option and is ruled out. The loop
    // doesn't stop at a match, so if an added option shared a prefix with another, the later entry
    // would win.
    for (const auto& option : kLongOptions) {
        if (!name.empty() && option.name.starts_with(name))
            found = &option;
    }
    // Checked before the value, so an unknown option with a value is reported as unrecognised and
    // quoted whole.
    if (found == nullptr)
        return usage_error("unrecognized option", printable_argument(argument));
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
        // Only the first "--" ends the options. A second one falls through to the end of the loop
        // and is reported as an unexpected argument.
        if (!options_ended && argument == "--") {
            options_ended = true;
            continue;
        }
        // Comes before the dash tests, which would reject an alias that starts with "-". The test
        // for an empty alias keeps an empty argument from matching it and showing the help.
        if (!options_ended && !conventions.help_alias.empty() && argument == conventions.help_alias)
            return {CommandAction::ShowHelp, help_text(conventions), 0};
        if (!options_ended && argument.starts_with("--"))
            return long_option(argument, conventions);
        // A lone "-" is not taken as an option; it ends up as an unexpected argument below.
        if (!options_ended && argument.size() > 1 && argument.front() == '-')
            return usage_error("unrecognized option", printable_argument(argument));
        return usage_error("unexpected argument", printable_argument(argument));
    }
    // Reached with no arguments or with just "--"; the result keeps CommandLine's default values.
    return {};
}

std::string help_text(const host::CommandLineConventions& conventions)
{
    std::string text = "Usage: phonsort [--help | ";
    // The alias is left out here and in the option list below when the conventions have none.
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
        // Lines the description up with the one for --help: a two-character alias gets 11 - 2 = 9
        // blanks. The minimum leaves at least one blank after a long alias and keeps the unsigned
        // subtraction from wrapping round.
        text.append(kOptionColumn - std::min(kOptionColumn - 1, conventions.help_alias.size()), ' ');
        text.append("the same as --help\n");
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
    // The pieces are joined by the compiler, so both macros must be defined as string literals.
    return "phonsort " PHONSORT_VERSION "\n"
           PHONSORT_COPYRIGHT "; MIT licence, with no warranty.\n";
}

std::string printable_argument(std::string_view argument)
{
    return printable_text(argument, kShownArgumentBytes);
}

}
