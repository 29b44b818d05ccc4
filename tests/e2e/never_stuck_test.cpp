// Printers and spoolers that never answer, signals that stop or end the run, and windows of
// every size: each run ends within its bound, and the terminal is always given back.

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

// A signal sent to the run, by its name.
struct SignalCase {
    const char* name;
    int number;
};
void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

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

// A pipe whose reader the test holds open, its buffer shrunk to one page, and never reads.
class UnreadPipe {
public:
    explicit UnreadPipe(const fs::path& path) : path_(path) {
        if (::mkfifo(path.c_str(), 0600) != 0) return;
        reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader_ >= 0 && ::fcntl(reader_, F_SETPIPE_SZ, 4096) <= 0) {
            ::close(reader_);
            reader_ = -1;
        }
    }
    ~UnreadPipe() { close(); }
    UnreadPipe(const UnreadPipe&) = delete;
    UnreadPipe& operator=(const UnreadPipe&) = delete;

    bool ready() const { return reader_ >= 0; }
    const fs::path& path() const { return path_; }
    void close() {
        if (reader_ >= 0) ::close(reader_);
        reader_ = -1;
    }

private:
    fs::path path_;
    int reader_ = -1;
};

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
         "phonsort: printer spool:full: cannot reach the print spooler at 127.0.0.1", 2s,
         "phonsort: printer spool:full: the request to the print spooler was abandoned by"});
}

INSTANTIATE_TEST_SUITE_P(, FullSpoolerPrinter, kHangCases, CaseName());

// ---------------------------------------------------------------------------------------
// A terminal that stops reading


class TerminalThatStopsReading : public ::testing::TestWithParam<SignalCase> {};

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
    // Fill what the terminal holds for its reader, from a second descriptor of our own.
    const int filler = ::open(slave_name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(filler, block.data(), block.size())) > 0;) filled += static_cast<std::size_t>(n);
    ::close(filler);
    EXPECT_GT(filled, 0u);
    ASSERT_EQ(::write(master, "n", 1), 1);  // the sort starts; its frames cannot go out
    std::this_thread::sleep_for(700ms);

    const auto start = Clock::now();
    ASSERT_EQ(::kill(pid, c.number), 0);
    int status = -1;
    bool ended = false;
    while (Clock::now() - start < 10s) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto took = Clock::now() - start;
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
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
// Stopped from outside

// The shells the program is started from, each with job control and the prompt "$ ":
// dash, and bash without its start-up files.
enum class Shell { Dash, Bash };

// Starts the shell in the session, with `environment` besides its own, and waits for its prompt.
::testing::AssertionResult start_shell(TmuxSession& session, Shell shell,
                                       const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    Launch launch;
    if (shell == Shell::Dash) {
        launch.program = {"dash", "-i"};
        launch.environment = {{"PS1", "$ "}, {"ENV", ""}};
    } else {
        launch.program = {"bash", "--norc", "--noprofile", "-i"};
        launch.environment = {{"PS1", "$ "}};
    }
    launch.environment.insert(launch.environment.end(), environment.begin(), environment.end());
    session.start(launch);
    if (!session.wait_for_text(1, 1, "$ ")) {
        return ::testing::AssertionFailure() << "no shell prompt\n" << session.capture().dump();
    }
    return ::testing::AssertionSuccess();
}

// A run stopped from outside: the shell in the session, and the program started from it.
class StopSignal : public ::testing::Test {
protected:
    // Starts `shell` (with `environment` besides its own) and in it the program, after the
    // shell words `first`; waits for the menu and notes the program's process and terminal.
    ::testing::AssertionResult start_at_menu(Shell shell, const std::string& first = {},
                                             const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        if (::testing::AssertionResult started = start_shell(session, shell, environment); !started) {
            return started;
        }
        session.send_text(first + PHONSORT_BINARY + "\n");
        if (!session.wait_for_text(9, 1, kMenuPrompt)) {
            return ::testing::AssertionFailure() << "no menu\n" << session.capture().dump();
        }
        pid = session.program_pid();
        tty = program_tty(session);
        if (pid <= 0 || tty.empty()) {
            return ::testing::AssertionFailure() << "the program's process or terminal is not found";
        }
        return ::testing::AssertionSuccess();
    }

    // Asks the stopped job to end as bash's `kill %1` does (SIGTERM, then SIGCONT): it ends,
    // and the terminal keeps the shell's modes.
    void expect_ends_when_asked(const std::string& shell_modes) {
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        EXPECT_TRUE(wait_for([&] { return process_ended(pid); }, 5s)) << "asked to end, the job still has not ended";
        EXPECT_EQ(modes_of(tty), shell_modes);
    }

    TmuxSession session;
    pid_t pid = -1;
    std::string tty;
};

// Under an interactive dash with job control: stopped, the shell has a usable terminal;
// continued, the program takes it again and draws its whole screen anew.
TEST_F(StopSignal, GivesTheTerminalBackWhileStoppedAndTakesItAgain) {
    if (const std::string why = shell_unusable("dash"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    make_sample(session.directory_file(), {"--seed", "63"});
    ASSERT_TRUE(start_at_menu(Shell::Dash, "stty -g > ../shell-modes; "));
    std::string shell_modes;
    {
        std::ifstream in(session.scratch_dir() / "shell-modes");
        std::getline(in, shell_modes);
    }
    ASSERT_FALSE(shell_modes.empty());
    const std::string program_modes = modes_of(tty);
    ASSERT_NE(program_modes, shell_modes);

    for (const int number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(strsignal(number));
        ASSERT_EQ(session.program_pid(), pid) << "the same run, in the foreground";
        ASSERT_EQ(::kill(pid, number), 0);
        EXPECT_TRUE(wait_for([&] { return modes_of(tty) == shell_modes; }, 5s))
            << "stopped, the terminal still has the program's modes: " << modes_of(tty);
        // The shell echoes what is typed and runs it on Enter.
        session.send_text("echo typed-$((6 * 7))\n");
        const auto echoed =
            session.wait_until([](const Screen& s) { return shows_anywhere(s, "typed-42") && s.cursor_visible; });
        EXPECT_TRUE(echoed) << session.capture().dump();
        session.send_text("fg\n");
        const auto redrawn = session.wait_until([](const Screen& s) {
            return startup_texts(s) && s.shows(9, 1, kMenuPrompt) && s.row_text(1).find("typed") == std::string::npos &&
                   all_bright_white_on_blue(s);
        });
        EXPECT_TRUE(redrawn) << "the whole screen is drawn again\n" << session.capture().dump();
        EXPECT_TRUE(wait_for([&] { return modes_of(tty) == program_modes; }, 5s)) << modes_of(tty);
    }
    session.send_text("e");
    ASSERT_TRUE(wait_for([&] { return session.program_pid() <= 0; }, 10s)) << session.capture().dump();
    EXPECT_EQ(modes_of(tty), shell_modes);
}

// SIGSTOP cannot be caught, so the terminal keeps the program's modes while it is stopped;
// continued by the shell's `fg`, the program still draws its whole screen anew.
TEST_F(StopSignal, ContinuedAfterAnUncatchableStopRedrawsTheScreen) {
    if (const std::string why = shell_unusable("dash"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    make_sample(session.directory_file(), {"--seed", "67"});
    ASSERT_TRUE(start_at_menu(Shell::Dash));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // The shell's words land on the program's screen; the line feed ends the line in raw modes.
    session.send_text("echo typed-$((6 * 7))\n");
    ASSERT_TRUE(session.wait_until([](const Screen& s) { return shows_anywhere(s, "typed-42"); })) << session.capture().dump();
    session.send_text("fg\n");
    const auto redrawn = session.wait_until([](const Screen& s) {
        return !shows_anywhere(s, "typed") && startup_texts(s) && s.shows(9, 1, kMenuPrompt) && all_bright_white_on_blue(s);
    });
    EXPECT_TRUE(redrawn) << "the whole screen is drawn again\n" << session.capture().dump();
    session.send_text("e");
    EXPECT_TRUE(wait_for([&] { return session.program_pid() <= 0; }, 10s)) << session.capture().dump();
}

// Stopped while a printer takes no byte and brought back by `fg`, the program takes the
// terminal again and redraws at once, not only when the printer's 30 s are over.
TEST_F(StopSignal, ContinuedWhileThePrinterWaitsRedrawsAtOnce) {
    if (const std::string why = shell_unusable("dash"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    make_sample(session.directory_file(), {"--entries", "200", "--empty", "0", "--seed", "69"});
    UnreadPipe fifo(session.scratch_dir() / "printer.fifo");
    ASSERT_TRUE(fifo.ready()) << std::strerror(errno);
    ASSERT_TRUE(start_at_menu(Shell::Dash, {}, {{"PHONSORT_LPT1", fifo.path().string()}}));
    session.send_text("n");
    ASSERT_TRUE(session.wait_for_text(17, 12, kHardcopyQuestion)) << session.capture().dump();
    session.send_text("y");
    ASSERT_TRUE(session.wait_for_text(18, 12, kPrinterPrompt)) << session.capture().dump();
    session.send_key("Enter");
    std::this_thread::sleep_for(1s);  // the printer has taken its page and waits
    const std::string program_modes = modes_of(tty);
    ASSERT_EQ(::kill(pid, SIGTSTP), 0);
    ASSERT_TRUE(wait_for([&] { return cooked(tty); }, 5s));
    session.send_text("echo typed-$((6 * 7))\n");
    ASSERT_TRUE(session.wait_until([](const Screen& s) { return shows_anywhere(s, "typed-42"); })) << session.capture().dump();
    session.send_text("fg\n");
    const auto redrawn = session.wait_until(
        [](const Screen& s) {
            return !shows_anywhere(s, "typed") && startup_texts(s) && s.shows(18, 12, kPrinterPrompt);
        },
        3s);
    EXPECT_TRUE(redrawn) << "the screen is drawn again at once\n" << session.capture().dump();
    EXPECT_TRUE(wait_for([&] { return modes_of(tty) == program_modes; }, 1s)) << modes_of(tty);
    session.send_key("C-c");
    EXPECT_TRUE(wait_for([&] { return session.program_pid() <= 0; }, 10s)) << session.capture().dump();
    fifo.close();
}

// A stopped job that the shell continues in the background (its `bg`, or the SIGCONT that
// follows bash's `kill %1`) leaves the terminal to the shell: it stops again without
// touching the shell's modes, and a request to end ends it instead of stopping it for ever.
TEST_F(StopSignal, ContinuedInTheBackgroundLeavesTheShellsTerminalAndEndsWhenAsked) {
    if (const std::string why = shell_unusable("bash"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    make_sample(session.directory_file(), {"--seed", "65"});
    ASSERT_TRUE(start_at_menu(Shell::Bash));
    ASSERT_EQ(::kill(pid, SIGTSTP), 0);
    const auto stopped = [&] { return process_state(pid) == 'T'; };
    ASSERT_TRUE(wait_for(stopped, 5s));
    ASSERT_TRUE(session.wait_until([](const Screen& s) { return shows_anywhere(s, "Stopped"); })) << session.capture().dump();
    // The shell reads its line in its own modes now.
    std::this_thread::sleep_for(300ms);
    const std::string shell_modes = modes_of(tty);

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(wait_for(stopped, 5s)) << "continued in the background, it stops again";
    EXPECT_EQ(modes_of(tty), shell_modes) << "the shell's modes were changed by a background job";

    expect_ends_when_asked(shell_modes);
    if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
    }
}

// Started in the background, the program waits stopped for the foreground; asked to end
// (bash's `kill %1`: SIGTERM, then SIGCONT), it ends without touching the terminal.
TEST_F(StopSignal, StartedInTheBackgroundEndsWhenAsked) {
    if (const std::string why = shell_unusable("bash"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    make_sample(session.directory_file(), {"--seed", "66"});
    const Bytes original = read_bytes(session.directory_file());
    ASSERT_TRUE(start_shell(session, Shell::Bash));
    session.send_text(std::string(PHONSORT_BINARY) + " &\n");
    ASSERT_TRUE(wait_for([&] { pid = session.program_pid(); return pid > 0 && process_state(pid) == 'T'; }, 5s))
        << session.capture().dump();
    std::this_thread::sleep_for(300ms);
    tty = program_tty(session);
    ASSERT_FALSE(tty.empty());
    const std::string shell_modes = modes_of(tty);
    expect_ends_when_asked(shell_modes);
    EXPECT_TRUE(read_bytes(session.directory_file()) == original);
    if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
    }
}

// Started in the background of a subshell that has already gone, the process group is
// orphaned: the kernel drops its stops, and the terminal will never be its own. The run
// says so and ends, instead of trying to stop for ever.
TEST_F(StopSignal, OrphanedInTheBackgroundEndsAtOnce) {
    if (const std::string why = shell_unusable("bash"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    make_sample(session.directory_file(), {"--seed", "70"});
    ASSERT_TRUE(start_shell(session, Shell::Bash));
    const fs::path pid_file = session.scratch_dir() / "orphan.pid";
    // The program starts once the outer subshell has ended and the shell has the terminal again.
    session.send_text("( (sleep 1; exec " + std::string(PHONSORT_BINARY) + " </dev/tty) & echo $! > " +
                      pid_file.string() + ")\n");
    ASSERT_TRUE(wait_for([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> pid) && pid > 0;
    }, 5s));
    EXPECT_TRUE(wait_for([&] { return process_ended(pid); }, 6s))
        << "the orphaned run is still there, in state " << process_state(pid);
    if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
    }
}

// ---------------------------------------------------------------------------------------
// Endings the program cannot catch

class EndingSignal : public ::testing::TestWithParam<SignalCase> {};

// The terminal's modes are given back, the cursor shown and the colours reset, and the
// process ends by the same signal, so that the shell sees what happened.
TEST_P(EndingSignal, GivesTheTerminalBackAndEndsByTheSameSignal) {
    const SignalCase& c = GetParam();
    TmuxSession session;
    const Bytes original = make_sample(session.directory_file(), {"--order", "reverse-name"});
    const Bytes sorted = expected_run(original, SortKey::WholeRecord).file;
    Launch launch;
    launch.wrapper = {"prlimit", "--core=0"};
    ASSERT_TRUE(start_at_menu(session, launch));
    const std::string tty = program_tty(session);
    ASSERT_FALSE(tty.empty());
    EXPECT_FALSE(cooked(tty)) << "the program's own modes are raw";
    session.send_text("n");
    std::this_thread::sleep_for(5ms);
    const pid_t pid = session.program_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.number), 0);
    EXPECT_EQ(session.wait_for_exit(), 128 + c.number) << session.capture().dump();
    EXPECT_TRUE(cooked(tty));
    const Screen screen = session.capture();
    EXPECT_TRUE(screen.cursor_visible) << screen.dump();
    // The next run finds the file old or new (the journal of a cut rewrite is played back
    // when it opens the file), so that its own sort gives the sorted file: a mix of old and
    // new records would have lost some.
    TmuxSession next;
    Launch in_the_same_folder;
    in_the_same_folder.wrapper = {"env", "-C", session.work_dir().string()};
    ASSERT_TRUE(start_at_menu(next, in_the_same_folder));
    next.send_text("n");
    ASSERT_TRUE(next.wait_for_text(17, 12, kHardcopyQuestion)) << next.capture().dump();
    next.send_text("n");
    ASSERT_EQ(next.wait_for_exit(), 0);
    const Bytes after = read_bytes(session.directory_file());
    EXPECT_TRUE(after == sorted) << describe_difference(sorted, after);
    EXPECT_FALSE(fs::exists(session.work_dir() / "BRIXEL.FON-journal"));
}

INSTANTIATE_TEST_SUITE_P(, EndingSignal,
                         ::testing::Values(SignalCase{"SIGQUIT", SIGQUIT}, SignalCase{"SIGUSR1", SIGUSR1},
                                           SignalCase{"SIGUSR2", SIGUSR2}, SignalCase{"SIGALRM", SIGALRM},
                                           SignalCase{"SIGXCPU", SIGXCPU}, SignalCase{"SIGVTALRM", SIGVTALRM},
                                           SignalCase{"SIGPROF", SIGPROF}, SignalCase{"SIGABRT", SIGABRT},
                                           SignalCase{"SIGSEGV", SIGSEGV}, SignalCase{"SIGBUS", SIGBUS},
                                           SignalCase{"SIGFPE", SIGFPE}, SignalCase{"SIGILL", SIGILL},
                                           SignalCase{"SIGSYS", SIGSYS}, SignalCase{"SIGTRAP", SIGTRAP},
                                           SignalCase{"SIGIO", SIGIO}, SignalCase{"SIGPWR", SIGPWR},
                                           SignalCase{"SIGSTKFLT", SIGSTKFLT}, SignalCase{"SIGRTMIN", SIGRTMIN},
                                           SignalCase{"SIGRTMAX", SIGRTMAX}),
                         CaseName());

// ---------------------------------------------------------------------------------------
// Window sizes

// The largest window a terminal can report, during the sort: the run goes on in little
// memory, and back at 80x25 the screen is whole again.
TEST(WindowSize, LargestWindowDuringTheSortNeedsNoMoreMemory) {
    TmuxSession session;
    const Bytes original = make_sample(session.directory_file(), {"--order", "reverse-name"});
    ASSERT_TRUE(start_at_menu(session));
    const std::string tty = program_tty(session);
    const pid_t pid = session.program_pid();
    ASSERT_FALSE(tty.empty());
    const long before = peak_kilobytes(pid);
    session.send_text("n");
    ASSERT_EQ(run_command({"stty", "-F", tty, "rows", "65535", "cols", "65535"}).status, 0);
    std::this_thread::sleep_for(500ms);
    ASSERT_GT(session.program_pid(), 0) << "the program ended\n" << session.capture().dump();
    const long during = peak_kilobytes(pid);
    EXPECT_LT(during - before, 16 * 1024) << "kilobytes more at 65535x65535";
    ASSERT_EQ(run_command({"stty", "-F", tty, "rows", "25", "cols", "80"}).status, 0);
    const auto question = session.wait_for_text(17, 12, kHardcopyQuestion);
    ASSERT_TRUE(question) << session.capture().dump();
    EXPECT_TRUE(startup_texts(*question));
    EXPECT_TRUE(all_bright_white_on_blue(*question));
    session.send_text("n");
    ASSERT_EQ(session.wait_for_exit(), 0);
    EXPECT_TRUE(restored_screen(session.capture())) << session.capture().dump();
    EXPECT_TRUE(read_bytes(session.directory_file()) == expected_run(original, SortKey::WholeRecord).file);
}

// A window too small for the screen shows a notice broken between words, and the keys
// typed meanwhile wait until the screen can be seen again.
TEST(WindowSize, KeysWaitWhileTheWindowIsTooSmall) {
    TmuxSession session;
    const Bytes original = make_sample(session.directory_file(), {"--order", "reverse-name"});
    ASSERT_TRUE(start_at_menu(session));
    const std::string tty = program_tty(session);
    ASSERT_FALSE(tty.empty());
    ASSERT_EQ(run_command({"stty", "-F", tty, "rows", "10", "cols", "30"}).status, 0);
    const auto notice = session.wait_until([](const Screen& s) { return s.shows(1, 1, "phonsort needs at least"); });
    ASSERT_TRUE(notice) << session.capture().dump();
    // Every line of the notice is whole words.
    const std::vector<std::string> expected = {"phonsort needs at least 80x24", "(this terminal is 30x10)"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(notice->text(static_cast<int>(i) + 1, 1, 30).substr(0, expected[i].size()), expected[i])
            << notice->dump();
    }
    session.send_text("n");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(read_bytes(session.directory_file()) == original) << "a key acted while the screen was hidden";
    EXPECT_FALSE(session.capture().shows(17, 12, kHardcopyQuestion));
    ASSERT_EQ(run_command({"stty", "-F", tty, "rows", "25", "cols", "80"}).status, 0);
    ASSERT_TRUE(session.wait_for_text(17, 12, kHardcopyQuestion)) << "the key waited, then acted\n"
                                                                   << session.capture().dump();
    session.send_text("n");
    ASSERT_EQ(session.wait_for_exit(), 0);
}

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
