// Signals that stop or end the run, and windows of every size: each run ends within its
// bound, and the terminal is always given back.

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

}  // namespace
}  // namespace phonsort::e2e
