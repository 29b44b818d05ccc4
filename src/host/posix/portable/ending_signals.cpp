// The system's own ending signals, where POSIX's are all there are.

#include "host/posix/platform.h"

namespace phonsort::host::posix::platform {

std::size_t system_ending_signals(std::span<int, kMaxSystemSignals> /*signals*/)
{
    return 0;
}

}
