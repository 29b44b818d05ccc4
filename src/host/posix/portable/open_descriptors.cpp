// The descriptors open, where the system has no table of them to read.

#include "host/posix/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace phonsort::host::posix::platform {

// Every descriptor number up to the limit is asked whether it is open.
std::vector<int> open_descriptors()
{
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const int last = static_cast<int>(std::clamp<long>(limit, 256, 65536));
    std::vector<int> descriptors;
    for (int fd = 0; fd < last; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            descriptors.push_back(fd);
    }
    return descriptors;
}

}
