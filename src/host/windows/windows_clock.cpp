#include "host/windows/windows_clock.h"

#include <windows.h>
#include <mmsystem.h>

#include "host/windows/control_events.h"

namespace phonsort::host::windows {

// Sleeps of a few milliseconds pace the screen; the default 15.6 ms timer would stretch
// each of them, so the timer runs at 1 ms while the program does.
WindowsClock::WindowsClock() : fine_timer_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

WindowsClock::~WindowsClock()
{
    if (fine_timer_) timeEndPeriod(1);
}

std::chrono::nanoseconds WindowsClock::monotonic()
{
    static const LONGLONG frequency = [] {
        LARGE_INTEGER value{};
        QueryPerformanceFrequency(&value);
        return value.QuadPart > 0 ? value.QuadPart : 1;
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const LONGLONG seconds = now.QuadPart / frequency;
    const LONGLONG rest = now.QuadPart % frequency;
    return std::chrono::seconds(seconds) + std::chrono::nanoseconds(rest * 1'000'000'000 / frequency);
}

void WindowsClock::sleep_for(std::chrono::nanoseconds length)
{
    if (length <= std::chrono::nanoseconds::zero() || termination_requested()) return;
    // One wait, rounded up to whole milliseconds, so that it is never shorter than asked. A
    // request to end (the window closed, logoff, shutdown) sets the control event and cuts
    // it short; a break sets it too, and the rest of the time is then slept through.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(length);
    const auto until = monotonic() + milliseconds;
    if (WaitForSingleObject(control_wake_event(), static_cast<DWORD>(milliseconds.count())) != WAIT_OBJECT_0) return;
    if (termination_requested()) return;
    const auto left = until - monotonic();
    if (left > std::chrono::nanoseconds::zero())
        Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

CalendarDate WindowsClock::today()
{
    SYSTEMTIME local{};
    GetLocalTime(&local);
    return {local.wYear, local.wMonth, local.wDay};
}

}
