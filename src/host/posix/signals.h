#pragma once

// The signal plumbing of a run: what each signal asks of the program, read through the
// functions below, and the terminal given back on every ending the program cannot catch.
//
//   SIGINT             the break key: break_requested()
//   SIGTERM, SIGHUP    end the run through the program's normal end: termination_signalled()
//   SIGWINCH           the window changed: take_resize()
//   SIGTSTP, SIGTTIN,  the terminal given back, then stopped; on SIGCONT the terminal is
//   SIGTTOU, SIGCONT   taken again (take_continue()) and redrawn
//   SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, the system's
//   own (Linux: SIGPWR, SIGSTKFLT, the real-time signals), and the crashes SIGABRT (an
//   uncaught exception too), SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP:
//                      the terminal given back, then the process ends by the same signal
//
// Every handler only sets flags and wakes the wake descriptor; the giving back on an
// ending uses only async-signal-safe calls on state prepared in advance.

#include <termios.h>

#include <atomic>
#include <string_view>

namespace phonsort::host::posix {

// Installs the handlers and opens the wake descriptor. Throws std::runtime_error when the
// descriptor cannot be made. Called once, before the terminal's modes change; the handlers
// stay after the terminal is given back, until the spooler has the job or it is given up.
void install_signal_handlers();
// Puts back the actions the process had before for the requests, the stops and SIGPIPE,
// and closes the wake descriptor; an ending signal then does what its default action does.
void restore_signal_handlers() noexcept;

// What the terminal is given back with on an ending or a stop: its descriptor, the modes
// to set and the bytes to send (attributes reset, cursor shown). Kept until cleared.
void set_emergency_restore(int fd, const termios& modes, std::string_view bytes) noexcept;
void clear_emergency_restore() noexcept;

// Called from the break key's handler (to silence a tone at once); must be async-signal-safe.
void set_break_action(void (*action)() noexcept) noexcept;

// True when the shell has given the terminal to another job (this one is in the background).
// Async-signal-safe.
bool terminal_in_background(int fd) noexcept;
// Stays stopped, as the kernel stops a background job that changes the terminal's modes,
// until the job is brought to the foreground or asked to end; at once back for a process
// group that cannot be stopped (orphaned, its shell gone).
void wait_in_foreground(int fd) noexcept;

// An int that the break key and a request to end set, cleared now unless one is pending:
// for a library call that polls it to give up a wait (the spooler's connect).
int* wait_cancel_flag() noexcept;

// Readable whenever a handled signal has arrived since the last drain_wake(); for poll().
int wake_fd() noexcept;
void drain_wake() noexcept;

// Async-signal-safe reads of the flags.
bool break_requested() noexcept;      // left set: the program takes it
bool take_break_request() noexcept;   // tests and clears
void request_termination() noexcept;  // the terminal has gone: as if SIGHUP came

// The flags read at every image and line end, set by the handlers; read through the
// functions below, which the compiler sees whole.
namespace signal_flags {
extern std::atomic<bool> termination_requested;
extern std::atomic<bool> resized;
extern std::atomic<bool> continued;
}
inline bool termination_signalled() noexcept { return signal_flags::termination_requested.load(); }
// A plain load first, the exchange only when a signal came.
inline bool take_resize() noexcept
{
    return signal_flags::resized.load(std::memory_order_relaxed) && signal_flags::resized.exchange(false);
}
inline bool take_continue() noexcept
{
    return signal_flags::continued.load(std::memory_order_relaxed) && signal_flags::continued.exchange(false);
}

}
