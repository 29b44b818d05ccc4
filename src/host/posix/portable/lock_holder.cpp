// Who holds a file's lock, where the system has no table of locks to read.

#include "host/posix/platform.h"

namespace phonsort::host::posix::platform {

// POSIX names no table of locks.
std::string lock_holder(int /*fd*/)
{
    return {};
}

}
