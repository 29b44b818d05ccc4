// POSIX names no error for a drive without its medium.

#include "host/posix/platform.h"

namespace phonsort::host::posix::platform {

bool means_no_medium(int /*error_number*/)
{
    return false;
}

}
