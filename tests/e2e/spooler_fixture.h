#pragma once

// The fake print spooler (tests/shared/fake_spooler.py) for the end-to-end tests, and what
// the spooler tests share: the ways a test acts on a run that waits for the spooler.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "screen_checks.h"
#include "tmux_session.h"

namespace phonsort::e2e {

bool cups_library_installed();

// The fake spooler on a socket in a folder of its own (on 127.0.0.1 for Reach::Tcp),
// answering its connections as `modes` says, one after the other (the last for the rest).
class FakeSpooler {
public:
    enum class Reach { UnixSocket, Tcp };
    explicit FakeSpooler(const std::vector<std::string>& modes, Reach reach = Reach::UnixSocket);
    ~FakeSpooler();
    FakeSpooler(const FakeSpooler&) = delete;
    FakeSpooler& operator=(const FakeSpooler&) = delete;

    bool ready() const;
    const std::filesystem::path& socket() const { return socket_; }
    // CUPS_SERVER for it, and the name the reasons give it.
    std::string server() const;
    std::string reason_name() const;
    // What the spooler took as the job's document.
    std::string document() const;
    // How many connections the spooler was asked for.
    int connections() const;

private:
    std::filesystem::path folder_;
    std::filesystem::path socket_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Whether `line` stands on the screen from the start of a row, wrapped by the terminal
// onto the rows after it every 80 columns, with blanks after its end.
bool shows_line(const Screen& screen, std::string_view line);

// How a test acts on a run that waits for the spooler.
// StopAndGoOn: SIGTSTP, then SIGCONT a little later; WindowChange: SIGWINCH. Neither ends
// the hand-over nor stretches its bound.
enum class Interrupt { None, BreakKey, Terminate, HangUp, StopAndGoOn, WindowChange };
void interrupt(TmuxSession& session, Interrupt how);

}
