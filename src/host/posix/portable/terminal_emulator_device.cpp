// Which terminal is a terminal emulator, where the system does not tell them apart.

#include "host/posix/platform.h"

namespace phonsort::host::posix::platform {

// A serial port and a terminal cannot be told apart: no terminal is taken for a printer.
bool is_terminal_emulator_device(const struct stat& /*info*/, bool is_tty)
{
    return is_tty;
}

}
