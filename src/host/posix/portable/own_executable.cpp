// The running program's own file, where POSIX gives no way to name it.

#include "host/posix/platform.h"

namespace phonsort::host::posix::platform {

// POSIX names no link to the running program: the spooler's helper cannot be started.
const char* own_executable()
{
    return nullptr;
}

}
