#pragma once

namespace phonsort::host::posix {

// While it lives, the process's standard error goes to /dev/null instead of the terminal,
// so that no library's message (a sound server's, a spooler's) can scribble over the
// screen. Standard error is given back when it ends.
class StandardErrorAwayFromTerminal {
public:
    StandardErrorAwayFromTerminal();
    ~StandardErrorAwayFromTerminal();
    StandardErrorAwayFromTerminal(const StandardErrorAwayFromTerminal&) = delete;
    StandardErrorAwayFromTerminal& operator=(const StandardErrorAwayFromTerminal&) = delete;

private:
    int saved_ = -1;
};

// Where standard error really goes: the descriptor kept for it while it is away, else 2.
int real_standard_error() noexcept;

// A file-size limit then makes a write fail with EFBIG (a full disk to the program)
// instead of killing the process with the terminal still raw.
void ignore_file_size_signal();

}
