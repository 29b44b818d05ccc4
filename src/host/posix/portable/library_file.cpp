// The libraries loaded when present, where the system's names for them are not known.

#include "host/posix/platform.h"

namespace phonsort::host::posix::platform {

const char* library_file(Library /*library*/)
{
    return nullptr;
}

}
