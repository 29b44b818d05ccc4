// The printer port's status, where POSIX knows no parallel port driver.

#include "host/posix/platform.h"

#include <cerrno>

namespace phonsort::host::posix::platform {

// No parallel port driver that POSIX knows of: a device takes bytes, and its trouble shows
// when a write fails.
int read_parallel_status(int /*fd*/, std::uint8_t& /*status*/)
{
    return ENOTTY;
}

}
