#pragma once

// What a command line looks like to the users of the system the build is for: one more
// spelling of the help option (Windows programs answer "/?"), what the program's full
// screen is shown in, and where the help sends a reader for the manual. Each host folder
// defines command_line_conventions(); it needs no service and touches nothing, so the
// command line is still read before any host service exists.

#include <string_view>

namespace phonsort::host {

struct CommandLineConventions {
    std::string_view help_alias;  // an argument that asks for the help as --help does, or empty
    std::string_view screen;      // "terminal", "console"
    std::string_view manual;      // how to read the manual: the end of the help's last line
};

CommandLineConventions command_line_conventions();

}
