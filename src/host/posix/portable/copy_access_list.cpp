// POSIX has no access lists: a new file's mode bits are all its access.

#include "host/posix/platform.h"

namespace phonsort::host::posix::platform {

int copy_access_list(int /*copy*/, int /*original*/, bool /*same_group*/)
{
    return 0;
}

}
