// POSIX names no marks that keep a file as it is; a removal they forbid fails when it is
// made.

#include "host/posix/platform.h"

namespace phonsort::host::posix::platform {

bool is_immutable_or_append_only(int /*fd*/)
{
    return false;
}

}
