/*
 * Turns console control events into flags to test and an event to wait on. Windows calls the
 * handler on a thread of its own, so the state it shares with the program is atomic or a kernel
 * event. A request sets its flag before the wake event, so that a woken waiter finds the flag set.
 */
#include "host/windows/control_events.h"

#include <atomic>

namespace phonsort::host::windows {
namespace {

std::atomic<bool> g_break{false};
std::atomic<bool> g_termination{false};
std::atomic<bool> g_installed{false};
std::atomic<void (*)()> g_silencer{nullptr};

HANDLE wake_event()
{
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

HANDLE ended_event()
{
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// Windows ends the process when the handler returns from a close, logoff or shutdown
// event, and after about five seconds in any case; the program ends before that.
constexpr DWORD kEndWaitMilliseconds = 4000;

BOOL WINAPI on_control(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        request_break();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        request_termination();
        // Holds the handler's thread until program_has_ended is called or the wait runs out, since
        // returning lets Windows end the process.
        WaitForSingleObject(ended_event(), kEndWaitMilliseconds);
        return TRUE;
    default:
        return FALSE;
    }
}

}

void install_control_handler()
{
    wake_event();
    ended_event();
    if (!g_installed.exchange(true)) SetConsoleCtrlHandler(on_control, TRUE);
}

HANDLE control_wake_event()
{
    return wake_event();
}

bool take_break_request()
{
    // Reads and clears in one step, so a break arriving meanwhile is not lost; several breaks
    // before one call count as one.
    return g_break.exchange(false);
}

bool break_requested()
{
    return g_break.load();
}

void request_break()
{
    if (auto silence = g_silencer.load()) silence();
    g_break = true;
    SetEvent(wake_event());
}

bool termination_requested()
{
    return g_termination.load();
}

void request_termination()
{
    g_termination = true;
    SetEvent(wake_event());
}

void withdraw_termination_request()
{
    g_termination = false;
}

void program_has_ended()
{
    SetEvent(ended_event());
}

void set_break_silencer(void (*silence)())
{
    g_silencer = silence;
}

}
