// Printers and spoolers that never answer, a terminal that stops reading, and printer
// targets that are not printers: each run ends within its bound, and the terminal is always
// given back. Signals that stop or end the run, and windows of every size, are in
// stopped_and_ended_test.cpp.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory_fixture.h"
#include "process_checks.h"
#include "screen_checks.h"
#include "tmux_session.h"
#include "tool_checks.h"

namespace phonsort::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// How a test ends a run that waits for a printer.
enum class Interrupt { None, BreakKey, Terminate };

struct HangCase {
    const char* name;
    Interrupt interrupt;
};
void PrintTo(const HangCase& c, std::ostream* out) { *out << c.name; }

// Every printer that hangs is tried with each way of ending the run.
const auto kHangCases = ::testing::Values(HangCase{"NoOneActs", Interrupt::None},
                                          HangCase{"BreakKey", Interrupt::BreakKey},
                                          HangCase{"SIGTERM", Interrupt::Terminate});

// What a run on a printer that hangs must show.
struct HangBounds {
    std::chrono::seconds given;      // the printer's own time-out
    std::chrono::seconds least;      // the run ends no sooner when no one acts
    std::chrono::seconds most;       // ... and no later
    const char* why;                 // what the time-out is for
    std::string timed_out_reason;    // the reason line after the time-out (its first row)
    std::chrono::seconds at_once;    // the break key and SIGTERM end it within this
    std::string abandoned_reason;    // the same after the break key; empty: not checked
};

// Starts the listing on the printer `launch` names, ends the run as `c` says, and checks
// how long that took and what the screen then shows.
void expect_hang_ends(TmuxSession& session, const Launch& launch, const HangCase& c, const HangBounds& bounds) {
    ASSERT_TRUE(start_listing(session, launch));
    std::this_thread::sleep_for(1s);  // the printer is being waited for
    const pid_t pid = session.program_pid();
    const auto start = Clock::now();
    if (c.interrupt == Interrupt::BreakKey) {
        session.send_key("C-c");
    } else if (c.interrupt == Interrupt::Terminate && pid > 0) {
        ::kill(pid, SIGTERM);
    }
    const auto status = session.wait_for_exit(bounds.given + 10s);
    EXPECT_EQ(status, 0) << session.capture().dump();
    const auto took = Clock::now() - start;
    const Screen shown = session.capture();
    if (c.interrupt == Interrupt::None) {
        EXPECT_GE(took, bounds.least) << bounds.why;
        EXPECT_LT(took, bounds.most) << bounds.why;
        EXPECT_TRUE(row_holds(without_reason_line(shown), 20, 12, kPrinterTrouble)) << shown.dump();
        EXPECT_EQ(reason_line(shown), bounds.timed_out_reason);
    } else {
        EXPECT_LT(took, bounds.at_once) << "the " << c.name << " acts at once\n" << shown.dump();
    }
    if (c.interrupt == Interrupt::BreakKey && !bounds.abandoned_reason.empty()) {
        // The abandoned request is a time-out of the printer, whose route the break then ends.
        EXPECT_TRUE(shown.shows(20, 1, "*Break*")) << shown.dump();
        EXPECT_EQ(reason_line(shown), bounds.abandoned_reason);
    }
}

// A printer that takes no byte.
class UnreadPipePrinter : public ::testing::TestWithParam<HangCase> {};

TEST_P(UnreadPipePrinter, TimesOutOrGivesWayAtOnce) {
    TmuxSession session;
    make_sample(session.directory_file(), {"--entries", "200", "--empty", "0", "--seed", "61"});
    UnreadPipe fifo(session.scratch_dir() / "printer.fifo");
    ASSERT_TRUE(fifo.ready()) << std::strerror(errno);
    Launch launch;
    launch.environment = {{"PHONSORT_LPT1", fifo.path().string()}};
    const std::string printer = "phonsort: printer " + fifo.path().string() + ": ";
    expect_hang_ends(session, launch, GetParam(),
                     {30s, 28s, 40s, "the printer is given 30 s", trimmed((printer + "no byte taken for 30 s").substr(0, Screen::kColumns)), 3s,
                      trimmed((printer + "the write was abandoned by the break key").substr(0, Screen::kColumns))});
}

INSTANTIATE_TEST_SUITE_P(, UnreadPipePrinter, kHangCases, CaseName());

// A listening socket on 127.0.0.1 with the given queue of connections, on a port of its
// own; ready() is false when it could not be made.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
            ::listen(listener_, backlog) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
            return;
        }
        port_ = ntohs(address_.sin_port);
    }
    ~LoopbackListener() {
        if (listener_ >= 0) ::close(listener_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ready() const { return port_ > 0; }
    int fd() const { return listener_; }
    int port() const { return port_; }
    const sockaddr_in& address() const { return address_; }

private:
    int listener_ = -1;
    int port_ = 0;
    sockaddr_in address_{};
};

// A spooler on 127.0.0.1 that takes every connection and never answers a request.
class SilentSpooler {
public:
    SilentSpooler() : listener_(16) {
        if (!listener_.ready()) return;
        thread_ = std::thread([this] {
            for (;;) {
                const int connection = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0 || stopping_) {
                    if (connection >= 0) ::close(connection);
                    return;
                }
                held_.push_back(connection);
            }
        });
    }
    ~SilentSpooler() {
        stopping_ = true;
        if (thread_.joinable()) {
            ::shutdown(listener_.fd(), SHUT_RDWR);
            thread_.join();
        }
        for (const int connection : held_) ::close(connection);
    }
    SilentSpooler(const SilentSpooler&) = delete;
    SilentSpooler& operator=(const SilentSpooler&) = delete;

    int port() const { return listener_.port(); }

private:
    LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    std::vector<int> held_;
    std::thread thread_;
};

// A spooler on 127.0.0.1 whose queue of connections is full: a new connection is never
// taken, and the connect itself waits.
class FullSpooler {
public:
    FullSpooler() : listener_(0) {
        if (!listener_.ready()) return;
        for (int i = 0; i < 4; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (filler < 0) return;
            fillers_.push_back(filler);
            (void)::connect(filler, reinterpret_cast<const sockaddr*>(&listener_.address()), sizeof(sockaddr_in));
        }
        std::this_thread::sleep_for(100ms);
        full_ = true;
    }
    ~FullSpooler() {
        for (const int filler : fillers_) ::close(filler);
    }
    FullSpooler(const FullSpooler&) = delete;
    FullSpooler& operator=(const FullSpooler&) = delete;

    int port() const { return full_ ? listener_.port() : 0; }

private:
    LoopbackListener listener_;
    std::vector<int> fillers_;
    bool full_ = false;
};

bool cups_library_installed() {
    void* library = ::dlopen("libcups.so.2", RTLD_LAZY | RTLD_LOCAL);
    if (library != nullptr) ::dlclose(library);
    return library != nullptr;
}

// A listing on `printer` ("spool:NAME") through a spooler of the kind given, which hangs,
// from the sample made with `seed`.
template <class Spooler>
void expect_spooler_hang_ends(const std::string& printer, const char* seed, const HangCase& c,
                              const HangBounds& bounds) {
    if (!cups_library_installed()) {
        GTEST_SKIP() << "need the CUPS client library libcups.so.2, which is not installed: scripts/install-deps.sh test installs cups-client";
    }
    Spooler spooler;
    ASSERT_GT(spooler.port(), 0);
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", seed});
    Launch launch;
    launch.environment = {{"PHONSORT_LPT1", printer}, {"CUPS_SERVER", "127.0.0.1:" + std::to_string(spooler.port())}};
    expect_hang_ends(session, launch, c, bounds);
}

class SilentSpoolerPrinter : public ::testing::TestWithParam<HangCase> {};

TEST_P(SilentSpoolerPrinter, TimesOutOrGivesWayAtOnce) {
    expect_spooler_hang_ends<SilentSpooler>(
        "spool:silent", "62", GetParam(),
        {6s, 0s, 8s, "a spooler request is given a few seconds",
         std::string("phonsort: printer spool:silent: the print spooler at 127.0.0.1 did not answer in 5 s")
             .substr(0, Screen::kColumns),
         2s, ""});
}

INSTANTIATE_TEST_SUITE_P(, SilentSpoolerPrinter, kHangCases, CaseName());

class FullSpoolerPrinter : public ::testing::TestWithParam<HangCase> {};

// The connection itself is bounded, and the break key and SIGTERM cut it short at once.
TEST_P(FullSpoolerPrinter, TimesOutOrGivesWayAtOnce) {
    expect_spooler_hang_ends<FullSpooler>(
        "spool:full", "68", GetParam(),
        {6s, 0s, 8s, "a spooler connection is given a few seconds",
         std::string("phonsort: printer spool:full: no answer in 5 s while connecting to the print spooler at 127.0.0.1")
             .substr(0, Screen::kColumns),
         2s,
         "phonsort: printer spool:full: the request to the print spooler was abandoned by"});
}

INSTANTIATE_TEST_SUITE_P(, FullSpoolerPrinter, kHangCases, CaseName());

// ---------------------------------------------------------------------------------------
// A terminal that stops reading


class TerminalThatStopsReading : public ::testing::TestWithParam<SignalCase> {};

// Fills what the terminal holds for its reader, from a second descriptor of our own; gives
// how many bytes went in (0 when the terminal could not be opened).
std::size_t fill_terminal(const std::string& slave_name) {
    const int filler = ::open(slave_name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0) return 0;
    const std::string block(4096, 'x');
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(filler, block.data(), block.size())) > 0;) filled += static_cast<std::size_t>(n);
    ::close(filler);
    return filled;
}

// Whether the child ended within `limit`, its wait status in `status`; one that did not is
// killed and reaped.
bool ended_within(pid_t pid, std::chrono::seconds limit, int& status) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

// The program's terminal is a pseudo-terminal whose other side is never read, its output
// buffer filled to the brim: the next frame cannot go out, and a request to end still ends
// the run at once, the modes given back.
TEST_P(TerminalThatStopsReading, EndsAtOnceOnARequestToEnd) {
    const SignalCase& c = GetParam();
    TmuxSession scratch;  // only for its folders
    make_sample(scratch.directory_file(), {"--order", "reverse-name"});
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready()) << std::strerror(errno);
    const int master = terminal.master();
    const int slave = terminal.slave();
    const std::string& slave_name = terminal.slave_name();
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ::ioctl(slave, TIOCSWINSZ, &size);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_adddup2(&actions, slave, fd);
    posix_spawn_file_actions_addchdir_np(&actions, scratch.work_dir().c_str());
    pid_t pid = -1;
    ASSERT_EQ(spawn_program(actions,
                            {"PATH=/usr/bin:/bin", "HOME=" + scratch.scratch_dir().string(), "LANG=C.UTF-8",
                             "TERM=xterm-256color", "PHONSORT_LPT1=none"},
                            pid),
              0);
    posix_spawn_file_actions_destroy(&actions);

    std::this_thread::sleep_for(700ms);  // the menu is drawn and a key awaited
    EXPECT_GT(fill_terminal(slave_name), 0u);
    ASSERT_EQ(::write(master, "n", 1), 1);  // the sort starts; its frames cannot go out
    std::this_thread::sleep_for(700ms);

    const auto start = Clock::now();
    ASSERT_EQ(::kill(pid, c.number), 0);
    int status = -1;
    const bool ended = ended_within(pid, 10s, status);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(ended) << "the run did not end on " << c.name;
    EXPECT_LT(took, 4s) << "the bytes that give the terminal back get about a second";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

INSTANTIATE_TEST_SUITE_P(, TerminalThatStopsReading,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGHUP", SIGHUP}),
                         CaseName());

// ---------------------------------------------------------------------------------------
// Printer targets that are not printers

struct NotAPrinterCase {
    const char* name;
    // Makes the target in the session's folders; gives the PHONSORT_LPT1 value.
    std::function<std::string(TmuxSession&, int& watch_fd)> target;
    const char* what;  // the end of the reason line
};
void PrintTo(const NotAPrinterCase& c, std::ostream* out) { *out << c.name; }

class NotAPrinter : public ::testing::TestWithParam<NotAPrinterCase> {};

TEST_P(NotAPrinter, IsRefusedWithThePrinterMessageAndGetsNothing) {
    const NotAPrinterCase& c = GetParam();
    TmuxSession session;
    const Bytes original = make_sample(session.directory_file(), {"--seed", "64"});
    int watch_fd = -1;
    const std::string target = c.target(session, watch_fd);
    Launch launch;
    launch.environment = {{"PHONSORT_LPT1", target}};
    ASSERT_TRUE(start_listing(session, launch));
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    const Screen shown = session.capture();
    // A reason longer than a row goes on on the next one.
    const std::string reason = "phonsort: printer " + target + ": " + c.what;
    EXPECT_EQ(reason_line(shown), trimmed(reason.substr(0, Screen::kColumns))) << shown.dump();
    const Screen screen = without_reason_line(shown);
    EXPECT_TRUE(row_holds(screen, 20, 12, kPrinterTrouble)) << screen.dump();
    for (int row = 1; row <= Screen::kRows; ++row) {
        EXPECT_EQ(screen.row_text(row).find("Dialing Directory"), std::string::npos) << screen.dump();
    }
    EXPECT_TRUE(read_bytes(session.directory_file()) == expected_run(original, SortKey::WholeRecord).file)
        << "the directory file is the sorted one, nothing added";
    EXPECT_FALSE(fs::exists(session.work_dir() / "BRIXEL.FON-journal"));
    if (watch_fd >= 0) {
        char byte;
        EXPECT_LT(::read(watch_fd, &byte, 1), 1) << "the pseudo-terminal got bytes";
        ::close(watch_fd);
    }
}

// The other side of a new pseudo-terminal, which the test holds to see what arrives.
std::string new_pseudo_terminal(int& master) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        return "/dev/ptmx";
    }
    return ::ptsname(master);
}

INSTANTIATE_TEST_SUITE_P(
    , NotAPrinter,
    ::testing::Values(
        NotAPrinterCase{"TheControllingTerminal", [](TmuxSession&, int&) { return std::string("/dev/tty"); },
                        "is a terminal, not a printer"},
        NotAPrinterCase{"APseudoTerminal", [](TmuxSession&, int& fd) { return new_pseudo_terminal(fd); },
                        "is a terminal, not a printer"},
        NotAPrinterCase{"TheDirectoryFile", [](TmuxSession&, int&) { return std::string("BRIXEL.FON"); },
                        "is the directory file BRIXEL.FON, not a printer"},
        // Another path to it, through a linked folder (a second hard link would stop the
        // run before any listing: a file of two names is not rewritten).
        NotAPrinterCase{"TheDirectoryFileByAnotherName",
                        [](TmuxSession& s, int&) {
                            fs::create_directory_symlink(s.work_dir(), s.scratch_dir() / "listings");
                            return (s.scratch_dir() / "listings" / "BRIXEL.FON").string();
                        },
                        "is the directory file BRIXEL.FON, not a printer"},
        NotAPrinterCase{"ASymbolicLinkToIt",
                        [](TmuxSession& s, int&) {
                            fs::create_symlink(s.directory_file(), s.work_dir() / "lpt1");
                            return std::string("lpt1");
                        },
                        "is the directory file BRIXEL.FON, not a printer"},
        NotAPrinterCase{"TheJournalName", [](TmuxSession&, int&) { return std::string("./BRIXEL.FON-journal"); },
                        "is the journal of BRIXEL.FON, not a printer"},
        NotAPrinterCase{"ItsOwnOutputByDescriptor", [](TmuxSession&, int&) { return std::string("/proc/self/fd/1"); },
                        "is a terminal, not a printer"},
        // The journal lies beside the file the link leads to, reached here through a linked folder.
        NotAPrinterCase{"TheJournalBesideTheLinkedFile",
                        [](TmuxSession& s, int&) {
                            fs::create_directory(s.scratch_dir() / "data");
                            fs::rename(s.directory_file(), s.scratch_dir() / "data" / "REAL.FON");
                            fs::create_symlink(s.scratch_dir() / "data" / "REAL.FON", s.directory_file());
                            fs::create_directory_symlink(s.scratch_dir() / "data", s.scratch_dir() / "via");
                            return (s.scratch_dir() / "via" / "REAL.FON-journal").string();
                        },
                        "is the journal of BRIXEL.FON, not a printer"}),
    CaseName());

}  // namespace
}  // namespace phonsort::e2e
