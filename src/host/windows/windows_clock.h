/*
 * Supplies time, date and sleeps under a finer system timer.
 */
#pragma once

#include "host/host.h"

namespace phonsort::host::windows {

class WindowsClock final : public Clock {
public:
    WindowsClock();
    ~WindowsClock() override;
    WindowsClock(const WindowsClock&) = delete;
    WindowsClock& operator=(const WindowsClock&) = delete;

    std::chrono::nanoseconds monotonic() override;
    void sleep_for(std::chrono::nanoseconds length) override;
    CalendarDate today() override;

private:
    /* True when the timer request succeeded and must be ended; a copy would end it twice. */
    bool fine_timer_ = false;
};

}
