#pragma once

// SIGPIPE kept away while a pipe or a socket is written, for the printer ports.

#include <pthread.h>
#include <signal.h>

#include "host/shared/no_printer_port.h"
#include "host/shared/port_trouble.h"

namespace phonsort::host::posix {

// Blocks SIGPIPE on this thread while a pipe or the spooler's socket is written, so that a
// reader that went away gives EPIPE instead of ending the program; swallows the raised signal.
class QuietBrokenPipe {
public:
    QuietBrokenPipe()
    {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved_);
    }
    ~QuietBrokenPipe()
    {
        // Pending, so the wait takes it at once (sigwait: POSIX's, where a timed wait is not).
        sigset_t pending;
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            int taken = 0;
            sigwait(&pipe_only_, &taken);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    QuietBrokenPipe(const QuietBrokenPipe&) = delete;
    QuietBrokenPipe& operator=(const QuietBrokenPipe&) = delete;

private:
    sigset_t pipe_only_{};
    sigset_t saved_{};
    bool was_pending_ = false;
};

}
