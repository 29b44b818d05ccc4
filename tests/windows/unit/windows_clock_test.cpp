#include <gtest/gtest.h>

#include <chrono>

#include "host/windows/control_events.h"
#include "host/windows/windows_clock.h"

namespace phonsort::host::windows {
namespace {

// The sleep waits on the control event, which a request to end cuts it short with; a break
// sets the event too, and the sleep still lasts as long as it was asked to.
TEST(WindowsClockTest, ABreakDoesNotShortenASleep)
{
    install_control_handler();
    WindowsClock clock;
    request_break();
    const auto start = clock.monotonic();
    clock.sleep_for(std::chrono::milliseconds(120));
    EXPECT_GE(clock.monotonic() - start, std::chrono::milliseconds(119));
    EXPECT_TRUE(take_break_request());
    ResetEvent(control_wake_event());
}

}
}
