#include "host/command_line_conventions.h"

#include <array>

namespace phonsort::host {

namespace {
// What Windows users type when they want to know how a program is used.
constexpr std::array<std::string_view, 4> kMoreHelpAliases{"/h", "/help", "-?", "-h"};
}

// The zip puts MANUAL.txt in the folder of phonsort.exe.
CommandLineConventions command_line_conventions()
{
    return {.help_alias = "/?",
            .screen = "console",
            .manual = "MANUAL.txt, in the folder of phonsort.exe",
            .more_help_aliases = kMoreHelpAliases,
            .option_case = OptionCase::Any};
}

}
