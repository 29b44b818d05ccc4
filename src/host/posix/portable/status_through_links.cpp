// What a name leads to, its links followed, by POSIX's stat.

#include "host/posix/platform.h"

#include <sys/stat.h>

#include <cerrno>

namespace phonsort::host::posix::platform {

int status_through_links(const char* path, struct stat& status)
{
    return ::stat(path, &status) == 0 ? 0 : errno;
}

}
