#pragma once

// What a command line looks like to the users of the system the build is for: the other
// spellings of the help option (Windows programs answer "/?", "/h", "-?"), whether case
// counts in an option, what the program's full screen is shown in, and where the help
// sends a reader for the manual. Each host folder
// defines command_line_conventions(); it needs no service and touches nothing, so the
// command line is still read before any host service exists.

#include <span>
#include <string_view>

namespace phonsort::host {

// Whether options are read in any case (Windows: /H, --HELP) or only as written.
enum class OptionCase { Exact, Any };

struct CommandLineConventions {
    std::string_view help_alias;  // an argument that asks for the help as --help does, or empty
    std::string_view screen;      // "terminal", "console"
    std::string_view manual;      // how to read the manual: the end of the help's last line
    // More arguments that ask for the help, as the system's users try them (/h, -?).
    std::span<const std::string_view> more_help_aliases = {};
    OptionCase option_case = OptionCase::Exact;
};

CommandLineConventions command_line_conventions();

}
