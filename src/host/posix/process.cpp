#include "host/posix/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace phonsort::host::posix {

StandardErrorAwayFromTerminal::StandardErrorAwayFromTerminal()
{
    if (!::isatty(STDERR_FILENO))
        return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return;
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0)
        ::dup2(null, STDERR_FILENO);
    ::close(null);
}

StandardErrorAwayFromTerminal::~StandardErrorAwayFromTerminal()
{
    if (saved_ < 0)
        return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
}

void ignore_file_size_signal()
{
    ::signal(SIGXFSZ, SIG_IGN);
}

}
