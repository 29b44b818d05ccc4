// The name a descriptor was opened by, where the system does not say.

#include "host/posix/platform.h"

namespace phonsort::host::posix::platform {

std::string descriptor_path(int /*fd*/)
{
    return {};
}

}
