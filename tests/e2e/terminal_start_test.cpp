// Starting without a terminal, or with a terminal type that cannot be used: a one-line
// notice and nothing touched. (Under a memory limit: memory_limit_test.cpp; the screen in
// a locale that is not UTF-8: locale_screen_test.cpp.)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "process_checks.h"
#include "scratch_folder.h"
#include "screen_checks.h"
#include "tmux_session.h"

namespace phonsort::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Without a terminal

// A run's scratch folder, and in it the folder the run works in.
struct Scratch {
    Scratch() { fs::create_directory(work); }
    const testing::ScratchFolder folder{"phonsort-noterm"};
    const fs::path dir{folder.path()};
    const fs::path work{dir / "work"};
};

struct Finished {
    bool exited = false;  // false: still running after the time-out (then killed), or killed by a signal
    int status = -1;
    std::string out;
    std::string err;
};

// Runs phonsort in `folder` with the given descriptors for standard input and output (-1:
// /dev/null for input, a pipe for output) and standard error on a pipe.
Finished run_without_tmux(const fs::path& folder, const fs::path& scratch, int input_fd, int output_fd,
                          const std::string& term = "xterm-256color", const std::vector<std::string>& more_environment = {}) {
    int err_pipe[2];
    int out_pipe[2] = {-1, -1};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || (output_fd < 0 && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, output_fd >= 0 ? output_fd : out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    pid_t pid = -1;
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "HOME=" + scratch.string(), "LANG=C.UTF-8", "TERM=" + term,
                                         "PHONSORT_LPT1=" + (scratch / "printer.out").string()};
    environment.insert(environment.end(), more_environment.begin(), more_environment.end());
    const int spawned = spawn_program(actions, environment, pid);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    Finished result;
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
        ::close(err_pipe[0]);
        if (out_pipe[0] >= 0) ::close(out_pipe[0]);
        return result;
    }

    // Reads both pipes until they close; a program that waits for input is stopped.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<pollfd> open_fds{{err_pipe[0], POLLIN, 0}};
    if (out_pipe[0] >= 0) open_fds.push_back({out_pipe[0], POLLIN, 0});
    bool timed_out = false;
    while (!open_fds.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            timed_out = true;
            break;
        }
        if (::poll(open_fds.data(), open_fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (auto it = open_fds.begin(); it != open_fds.end();) {
            if (it->revents == 0) {
                ++it;
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(it->fd, buffer, sizeof buffer);
            if (got > 0) {
                (it->fd == err_pipe[0] ? result.err : result.out).append(buffer, static_cast<std::size_t>(got));
                ++it;
            } else {
                it = open_fds.erase(it);
            }
        }
    }
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(err_pipe[0]);
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    result.exited = !timed_out && WIFEXITED(status);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

struct NoTerminalCase {
    const char* name;
    bool input_is_terminal;
    bool output_is_terminal;
    bool folder_holds_directory;
};

void PrintTo(const NoTerminalCase& c, std::ostream* out) { *out << c.name; }

class StartWithoutTerminal : public ::testing::TestWithParam<NoTerminalCase> {};

TEST_P(StartWithoutTerminal, PrintsOneLineAndTouchesNothing) {
    const NoTerminalCase& c = GetParam();
    const Scratch scratch;
    const fs::path& folder = scratch.work;
    std::optional<Bytes> original;
    if (c.folder_holds_directory) {
        original = make_sample(folder / "BRIXEL.FON", {"--seed", "5"});
    }
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready()) << "no pseudo-terminal: " << std::strerror(errno);

    const Finished run = run_without_tmux(folder, scratch.dir, c.input_is_terminal ? terminal.slave() : -1,
                                          c.output_is_terminal ? terminal.slave() : -1);
    ASSERT_TRUE(run.exited) << "phonsort did not end by itself (waiting for a terminal?)";
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(!run.err.empty() && run.err.back() == '\n') << run.err;
    EXPECT_NE(run.err.find("phonsort"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("terminal"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(terminal.drain(), "") << "nothing is drawn on the one stream that is a terminal";

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    if (original) {
        EXPECT_EQ(names, std::vector<std::string>{"BRIXEL.FON"});
        EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == *original);
    } else {
        EXPECT_TRUE(names.empty()) << "phonsort created " << names.front();
    }
    EXPECT_FALSE(fs::exists(scratch.dir / "printer.out"));
}

INSTANTIATE_TEST_SUITE_P(
    , StartWithoutTerminal,
    ::testing::Values(NoTerminalCase{"InputAndOutputNotTerminals", false, false, false},
                      NoTerminalCase{"InputAndOutputNotTerminalsBesideADirectory", false, false, true},
                      NoTerminalCase{"OnlyInputATerminal", true, false, false},
                      NoTerminalCase{"OnlyOutputATerminal", false, true, true}),
    CaseName());

// ---------------------------------------------------------------------------------------
// A terminal type that cannot be used

struct TermCase {
    const char* name;
    std::string term;
    std::string reason;  // the whole line on the error stream
    // A terminfo entry for `term`, compiled with tic into a folder of the test's own that
    // TERMINFO names; empty: the machine's database.
    std::string entry = {};
    bool entry_is_pipe = false;  // the entry's file is a FIFO that no one writes, not an entry
};

void PrintTo(const TermCase& c, std::ostream* out) { *out << c.name; }

// The entry compiled into `folder`; gives the environment that makes it the one looked up.
std::vector<std::string> crafted_terminfo(const TermCase& c, const fs::path& folder) {
    if (c.entry_is_pipe) {
        const fs::path letter = folder / "terminfo" / c.term.substr(0, 1);
        fs::create_directories(letter);
        if (::mkfifo((letter / c.term).c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
        return {"TERMINFO=" + (folder / "terminfo").string()};
    }
    if (c.entry.empty()) return {};
    const fs::path source = folder / "entry.src";
    write_bytes(source, Bytes(c.entry.begin(), c.entry.end()));
    const CommandResult compiled = run_command({"tic", "-x", "-o", (folder / "terminfo").string(), source.string()});
    if (compiled.status != 0) ADD_FAILURE() << "tic: " << compiled.output;
    return {"TERMINFO=" + (folder / "terminfo").string()};
}

// A crafted entry: what every terminal needs, and one capability (cup, sgr0, setaf...)
// replaced by `capability`.
std::string crafted_entry(const std::string& name, const std::string& capability) {
    std::vector<std::string> capabilities{"am", "xenl", "colors#8", "cup=\\E[%i%p1%d;%p2%dH", "el=\\E[K", "ed=\\E[J",
                                          "sgr0=\\E[0m", "setaf=\\E[3%p1%dm", "setab=\\E[4%p1%dm", "bel=^G"};
    const std::string key = capability.substr(0, capability.find('='));
    std::erase_if(capabilities, [&](const std::string& c) { return c.substr(0, c.find('=')) == key; });
    capabilities.push_back(capability);
    std::string entry = name + "|an entry made for the test,\n";
    for (const std::string& c : capabilities) entry += "\t" + c + ",\n";
    return entry;
}

const std::string kUnsafe = "\" cannot be used safely: its ";

// Entries made to break the program: a capability that takes a text (the library would read
// a number as its address) or one the library cannot fill in.
const std::vector<TermCase> kCraftedCases{
    {"CursorMoveTakesTexts", "crafted-cup", "phonsort: the terminal type \"crafted-cup" + kUnsafe + "cup takes a text parameter (%s or %l)",
     crafted_entry("crafted-cup", "cup=\\E[%p1%s;%p2%sH")},
    {"AttributeResetTakesAText", "crafted-sgr0",
     "phonsort: the terminal type \"crafted-sgr0" + kUnsafe + "sgr0 takes a text parameter (%s or %l)",
     crafted_entry("crafted-sgr0", "sgr0=\\E[0m%s")},
    {"ColourTakesAWideText", "crafted-setaf",
     "phonsort: the terminal type \"crafted-setaf" + kUnsafe + "setaf takes a text parameter (%s or %l)",
     crafted_entry("crafted-setaf", "setaf=\\E[3%p1%:-9sm")},
    {"ColumnMoveTakesATextsLength", "crafted-hpa",
     "phonsort: the terminal type \"crafted-hpa" + kUnsafe + "hpa takes a text parameter (%s or %l)",
     crafted_entry("crafted-hpa", "hpa=\\E[%p1%l%dG")},
    {"ColourFillsInToAFlood", "crafted-setab",
     "phonsort: the terminal type \"crafted-setab" + kUnsafe + "setab is longer than 256 bytes once filled in",
     crafted_entry("crafted-setab", "setab=\\E[4%p1%999dm")},
    // Capabilities written as they are: their parameters or their length would be shown.
    {"AttributeResetHasParameters", "crafted-sgr0-number",
     "phonsort: the terminal type \"crafted-sgr0-number" + kUnsafe + "sgr0 has parameters (%), but none is given to it",
     crafted_entry("crafted-sgr0-number", "sgr0=\\E[0m%p1%d%p2%d")},
    {"HomeHasAParameter", "crafted-home", "phonsort: the terminal type \"crafted-home" + kUnsafe + "home has parameters (%), but none is given to it",
     crafted_entry("crafted-home", "home=%p1%d")},
    {"LineEraseFloods", "crafted-el", "phonsort: the terminal type \"crafted-el" + kUnsafe + "el is longer than 256 bytes",
     crafted_entry("crafted-el", "el=\\E[K" + std::string(3000, 'A'))},
    // A flood for one row or one column only, of those an 80x25 screen uses.
    {"CursorMoveFloodsOnOneRow", "crafted-cup-row",
     "phonsort: the terminal type \"crafted-cup-row" + kUnsafe + "cup is longer than 256 bytes once filled in",
     crafted_entry("crafted-cup-row", "cup=%?%p1%{5}%=%t" + std::string(300, 'Z') + "%;\\E[%i%p1%d;%p2%dH")},
    {"ColumnMoveFloodsOnOneColumn", "crafted-hpa-column",
     "phonsort: the terminal type \"crafted-hpa-column" + kUnsafe + "hpa is longer than 256 bytes once filled in",
     crafted_entry("crafted-hpa-column", "hpa=%?%p1%{37}%=%t" + std::string(300, 'Z') + "%;\\E[%i%p1%dG")},
};

class UnusableTerminalType : public ::testing::TestWithParam<TermCase> {};

// The line names the type with its control characters escaped, so that nothing in TERM
// reaches the terminal raw, and says what is wrong with it.
TEST_P(UnusableTerminalType, IsNamedEscapedWithTheRightReason) {
    const TermCase& c = GetParam();
    const Scratch scratch;
    const fs::path& folder = scratch.work;
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    const Finished run = run_without_tmux(folder, scratch.dir, terminal.slave(), terminal.slave(), c.term,
                                          crafted_terminfo(c, scratch.dir));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.reason + "\n");
    EXPECT_EQ(std::count_if(run.err.begin(), run.err.end(), [](char ch) { return ch != '\n' && (ch < 0x20 || ch == 0x7F); }),
              0);
    EXPECT_EQ(terminal.drain(), "") << "nothing is drawn";
}

std::vector<TermCase> unusable_cases() {
    std::vector<TermCase> cases{
        TermCase{"OscSequence", "xterm\x1b]52;c;QUJD\x07",
                 "phonsort: the terminal type \"xterm\\x1B]52;c;QUJD\\x07\" has no terminfo entry"},
        TermCase{"LongerThanAnyName", std::string(600, 'x'),
                 "phonsort: the terminal type \"" + std::string(40, 'x') +
                     "...\" is longer (600 bytes) than any terminfo name"},
        TermCase{"CannotAddressTheCursor", "dumb", "phonsort: the terminal type \"dumb\" cannot address the cursor"},
        // The library would wait for ever in the open of a pipe with no writer.
        TermCase{"EntryIsAPipe", "piped", "phonsort: the terminfo entry of \"piped\" gives nothing to read (a pipe?)", "",
                 true}};
    cases.insert(cases.end(), kCraftedCases.begin(), kCraftedCases.end());
    return cases;
}

INSTANTIATE_TEST_SUITE_P(, UnusableTerminalType, ::testing::ValuesIn(unusable_cases()), CaseName());

// The same entries in a real terminal: the reason alone on the screen, exit status 1, and
// the terminal's modes as the shell had them.
class CraftedTerminalEntry : public ::testing::TestWithParam<TermCase> {};

TEST_P(CraftedTerminalEntry, IsRefusedAndTheTerminalIsLeftAsItWas) {
    const TermCase& c = GetParam();
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", "5"});
    const Bytes original = read_bytes(session.directory_file());
    Launch launch;
    for (const std::string& variable : crafted_terminfo(c, session.scratch_dir())) {
        launch.environment.emplace_back(variable.substr(0, variable.find('=')), variable.substr(variable.find('=') + 1));
    }
    launch.environment.emplace_back("TERM", c.term);
    const fs::path before = session.scratch_dir() / "modes-before";
    const fs::path after = session.scratch_dir() / "modes-after";
    launch.program = {"/bin/sh", "-c", "stty -g >\"$1\"; \"$0\"; status=$?; stty -g >\"$2\"; exit $status",
                      PHONSORT_BINARY, before.string(), after.string()};
    session.start(launch);
    ASSERT_EQ(session.wait_for_exit(), 1) << session.capture().dump();
    const Screen shown = session.capture();
    // The line, as long as it is, from the top, and nothing below it.
    std::string line;
    for (int row = 1; row < shown.cursor_row; ++row) line += shown.row_text(row);
    EXPECT_EQ(trimmed(line), c.reason) << shown.dump();
    for (int row = shown.cursor_row; row <= Screen::kRows; ++row) EXPECT_TRUE(shown.row_blank(row)) << shown.dump();
    EXPECT_TRUE(shown.cursor_visible);
    EXPECT_EQ(trimmed(to_string(read_bytes(after))), trimmed(to_string(read_bytes(before))));
    EXPECT_TRUE(read_bytes(session.directory_file()) == original);
}

INSTANTIATE_TEST_SUITE_P(, CraftedTerminalEntry, ::testing::ValuesIn(kCraftedCases), CaseName());

// A larger window asks for rows that the start did not try: a cursor move that floods
// only there is found at its use. The frame that asked for it is not sent, the run ends at
// once with the reason, and the terminal is given back with nothing of the flood on it.
TEST(CraftedTerminalEntryAtItsUse, EndsTheRunWithTheReasonAndSendsNothingOfIt) {
    const Scratch scratch;
    make_sample(scratch.work / "BRIXEL.FON", {"--seed", "5"});
    const Bytes original = read_bytes(scratch.work / "BRIXEL.FON");
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ready());
    // 50 rows: the rows below the image are painted, row 41 with a move to row index 40.
    const winsize size{50, 80, 0, 0};
    ASSERT_EQ(::ioctl(terminal.master(), TIOCSWINSZ, &size), 0);
    TermCase c{"", "crafted-cup-far-row", "",
               crafted_entry("crafted-cup-far-row", "cup=%?%p1%{40}%=%t" + std::string(300, 'Z') + "%;\\E[%i%p1%d;%p2%dH")};
    const Finished run = run_without_tmux(scratch.work, scratch.dir, terminal.slave(), terminal.slave(), c.term,
                                          crafted_terminfo(c, scratch.dir));
    ASSERT_TRUE(run.exited) << "phonsort did not end by itself";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "phonsort: the terminal type \"crafted-cup-far-row\" cannot be used safely: its cup is longer "
                       "than 256 bytes once filled in with 40 and 0\n");
    const std::string shown = terminal.drain();
    EXPECT_EQ(shown.find("ZZZ"), std::string::npos) << "the flood reached the terminal";
    EXPECT_TRUE(read_bytes(scratch.work / "BRIXEL.FON") == original);
    EXPECT_FALSE(fs::exists(scratch.dir / "printer.out"));
}

}  // namespace
}  // namespace phonsort::e2e
