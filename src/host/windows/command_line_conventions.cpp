#include "host/command_line_conventions.h"

namespace phonsort::host {

// The zip puts MANUAL.txt in the folder of phonsort.exe.
CommandLineConventions command_line_conventions()
{
    return {.help_alias = "/?", .screen = "console", .manual = "MANUAL.txt, in the folder of phonsort.exe"};
}

}
