// When a file was made, where the system does not say.

#include "host/posix/platform.h"

namespace phonsort::host::posix::platform {

std::optional<std::uint64_t> birth_time(int /*fd*/)
{
    return std::nullopt;
}

}
