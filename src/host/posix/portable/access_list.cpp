// A file's access list, where the system has none: its mode bits.

#include "host/posix/platform.h"

#include <sys/stat.h>

namespace phonsort::host::posix::platform {

// No access lists: the mode bits.
std::optional<std::vector<AccessEntry>> access_list(int /*fd*/, const struct stat& status)
{
    return mode_bits_access(status);
}

}
