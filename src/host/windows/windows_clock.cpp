#include "host/windows/windows_clock.h"

#include <windows.h>
#include <mmsystem.h>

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
    if (length <= std::chrono::nanoseconds::zero()) return;
    // One sleep, rounded up to whole milliseconds, so that it is never shorter than asked.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(length).count();
    Sleep(static_cast<DWORD>(milliseconds));
}

CalendarDate WindowsClock::today()
{
    SYSTEMTIME local{};
    GetLocalTime(&local);
    return {local.wYear, local.wMonth, local.wDay};
}

}
