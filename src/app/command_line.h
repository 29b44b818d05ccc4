#pragma once

// The command line: phonsort takes no operands and two options, --help and --version, in
// the GNU manner (a long option may be shortened while it stays unambiguous; "--" ends the
// options), and the host's own spelling of the help option where its system has one.
// Read before any host service exists, so that asking for help or making a typing mistake
// never switches the terminal or touches a file.

#include <string>
#include <string_view>
#include <vector>

#include "host/command_line_conventions.h"

namespace phonsort {

enum class CommandAction {
    Run,         // no arguments: the program itself
    ShowHelp,    // print `text` on standard output, exit 0
    ShowVersion, // print `text` on standard output, exit 0
    UsageError,  // print `text` on standard error, exit 2
};

struct CommandLine {
    CommandAction action = CommandAction::Run;
    std::string text;  // what to print, ending in a newline; empty for Run
    int exit_status = 0;
};

inline constexpr int kUsageErrorStatus = 2;

// The arguments after the program's name, in order.
CommandLine parse_command_line(const std::vector<std::string_view>& arguments,
                               const host::CommandLineConventions& conventions);

// What --help and --version print.
std::string help_text(const host::CommandLineConventions& conventions);
std::string version_text();

// An argument as it can be shown on one line of a terminal, by the rule of every text the
// user gave (printable_text), cut after a reasonable length.
std::string printable_argument(std::string_view argument);

}
