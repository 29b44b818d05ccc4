/*
 * Reads monotonic time and the local date, and sleeps until done or termination is signalled.
 */
#pragma once

#include "host/host.h"

namespace phonsort::host::posix {

class PosixClock final : public Clock {
public:
    std::chrono::nanoseconds monotonic() override;
    void sleep_for(std::chrono::nanoseconds length) override;
    CalendarDate today() override;
};

}
