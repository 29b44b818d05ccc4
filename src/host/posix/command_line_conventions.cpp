/*
 * Supplies this host's wording: a terminal, a man page and no help alias.
 */
#include "host/command_line_conventions.h"

namespace phonsort::host {

CommandLineConventions command_line_conventions()
{
    return {.help_alias = {},
            .screen = "terminal",
            .manual = "man phonsort (in the source tree: man ./doc/phonsort.1)"};
}

}
