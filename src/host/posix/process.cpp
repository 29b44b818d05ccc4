/*
 * Swaps descriptor 2 for /dev/null during an object's lifetime and publishes the kept copy in one
 * atomic, which real_standard_error() reads.
 */
#include "host/posix/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace phonsort::host::posix {

namespace {
std::atomic<int> g_real_standard_error{-1};
}

int real_standard_error() noexcept
{
    const int kept = g_real_standard_error.load();
    return kept >= 0 ? kept : STDERR_FILENO;
}

StandardErrorAwayFromTerminal::StandardErrorAwayFromTerminal()
{
    if (!::isatty(STDERR_FILENO))
        return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return;
    // At least 3, so the copy never fills a closed 0, 1 or 2; on failure saved_ stays negative and
    // the destructor does nothing.
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0) {
        g_real_standard_error = saved_;
        ::dup2(null, STDERR_FILENO);
    }
    ::close(null);
}

StandardErrorAwayFromTerminal::~StandardErrorAwayFromTerminal()
{
    if (saved_ < 0)
        return;
    ::dup2(saved_, STDERR_FILENO);
    // Reset after descriptor 2 is back and before the copy closes, so new callers get a working
    // number.
    g_real_standard_error = -1;
    ::close(saved_);
}

void ignore_file_size_signal()
{
    ::signal(SIGXFSZ, SIG_IGN);
}

}
