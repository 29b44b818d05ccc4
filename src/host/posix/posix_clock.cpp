#include "host/posix/posix_clock.h"

#include <cerrno>
#include <ctime>

#include "host/posix/signals.h"

namespace phonsort::host::posix {

std::chrono::nanoseconds PosixClock::monotonic()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void PosixClock::sleep_for(std::chrono::nanoseconds length)
{
    if (length <= std::chrono::nanoseconds::zero())
        return;
    // One relative sleep, so that a clock that stands still (a faked time) cannot hang us.
    // A request to end cuts it short: the run ends at its next line end, and a pause (a
    // tone waited out, the finish's quarter seconds) has nothing left to show.
    timespec left{static_cast<time_t>(length.count() / 1'000'000'000),
                  static_cast<long>(length.count() % 1'000'000'000)};
    while (!termination_signalled() && ::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

CalendarDate PosixClock::today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}
