// Wine keeps the Windows program's locks as open file description locks, which only Linux
// has: elsewhere there is no such lock to take.

#include "host/posix/platform.h"

namespace phonsort::host::posix::platform {

int lock_windows_program_byte(int /*fd*/)
{
    return 0;
}

}
