// A cheap monotonic clock, where POSIX's monotonic clock is the only one.

#include "host/posix/platform.h"

#include <time.h>

namespace phonsort::host::posix::platform {

clockid_t cheap_monotonic_clock()
{
    return CLOCK_MONOTONIC;
}

}
