// Starting without a terminal, and the screen in a locale that is not UTF-8: a one-line
// notice and nothing touched in the first case, only printable ASCII on the screen in the
// second, and the code page 437 glyphs themselves in a UTF-8 locale.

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

// ---------------------------------------------------------------------------------------
// A memory limit

enum class MemoryOutcome {
    Refused,         // the run does not start: one line and exit status 1
    Printed,         // the whole run, listing and all (the tone may have fallen back to the bell)
    PrinterMessage,  // the run up to the listing, which finds no printer, and says why
};

struct MemoryCase {
    const char* name;
    int kilobytes;  // the limit, of `option`
    bool printer_set;  // PHONSORT_LPT1 names a file; else the print spooler is the printer
    MemoryOutcome outcome;
    std::string reason = {};  // within the line on the error stream
    std::string option = "-v";  // ulimit's: -v the address space, -s the stack
    // A sound server named (one that is not there), so that the tone's player thread is
    // started even on a machine without sound.
    bool sound_server = false;
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

class MemoryLimit : public ::testing::TestWithParam<MemoryCase> {};

// Under `ulimit -v` or `-s`: whatever cannot be had (memory at the start, the tone's thread,
// the spooler's library, the terminal library's stack) gives a reason or a fallback, never an abort, and the terminal's
// modes are the shell's again at the end.
TEST_P(MemoryLimit, GivesAReasonOrAFallbackAndTheTerminalBack) {
    const MemoryCase& c = GetParam();
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", "5"});
    const Bytes original = read_bytes(session.directory_file());
    const fs::path before = session.scratch_dir() / "modes-before";
    const fs::path after = session.scratch_dir() / "modes-after";
    Launch launch;
    launch.program = {"/bin/sh", "-c",
                      std::string(c.printer_set ? "" : "unset PHONSORT_LPT1; ") +
                          (c.sound_server ? "PULSE_SERVER=unix:/nonexistent/phonsort-pulse; export PULSE_SERVER; " : "") +
                          "stty -g >\"$1\"; (ulimit " + c.option + " " +
                          std::to_string(c.kilobytes) + " && exec \"$0\"); status=$?; stty -g >\"$2\"; exit $status",
                      PHONSORT_BINARY, before.string(), after.string()};
    session.start(launch);
    if (c.outcome == MemoryOutcome::Refused) {
        ASSERT_EQ(session.wait_for_exit(), 1) << session.capture().dump();
        EXPECT_TRUE(read_bytes(session.directory_file()) == original);
    } else {
        ASSERT_TRUE(session.wait_for_text(9, 1, kMenuPrompt)) << session.capture().dump();
        session.send_text("n");
        ASSERT_TRUE(session.wait_for_text(17, 12, kHardcopyQuestion)) << session.capture().dump();
        session.send_text("y");
        ASSERT_TRUE(session.wait_for_text(18, 12, kPrinterPrompt)) << session.capture().dump();
        session.send_text(" ");
        ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
        EXPECT_FALSE(read_bytes(session.directory_file()) == original) << "the file was not sorted";
    }
    const Screen shown = session.capture();
    const std::string reason = reason_line(shown);
    EXPECT_FALSE(shows_anywhere(shown, "terminate called")) << shown.dump();
    switch (c.outcome) {
    case MemoryOutcome::Refused:
        EXPECT_EQ(trimmed(shown.row_text(1)), c.reason) << shown.dump();
        for (int row = 2; row <= Screen::kRows; ++row) EXPECT_TRUE(shown.row_blank(row)) << shown.dump();
        break;
    case MemoryOutcome::Printed:
        EXPECT_TRUE(restored_screen(shown));
        EXPECT_GT(fs::file_size(session.printer_file()), 0u);
        break;
    case MemoryOutcome::PrinterMessage:
        EXPECT_TRUE(shown.shows(20, 12, kPrinterTrouble)) << shown.dump();
        break;
    }
    if (c.outcome != MemoryOutcome::Refused) {
        std::string whole_reason;
        for (int row = 1; row <= Screen::kRows; ++row) whole_reason += shown.row_text(row);
        EXPECT_NE(whole_reason.find(c.reason), std::string::npos) << shown.dump();
    }
    EXPECT_EQ(trimmed(to_string(read_bytes(after))), trimmed(to_string(read_bytes(before))));
}

INSTANTIATE_TEST_SUITE_P(
    , MemoryLimit,
    ::testing::Values(
        MemoryCase{"TooLittleToStart", 3600, true, MemoryOutcome::Refused, "phonsort: not enough memory"},
        // The tone's thread cannot have its stack: the bell stands in, and the run goes on.
        MemoryCase{"NoThreadForTheTone", 12000, true, MemoryOutcome::Printed, {}, "-v", true},
        MemoryCase{"NoRoomForTheSpoolersLibrary", 12000, false, MemoryOutcome::PrinterMessage,
                   "the CUPS client library (libcups.so.2) cannot be loaded ("},
        MemoryCase{"Enough", 40000, true, MemoryOutcome::Printed},
        // The terminal library's buffers would run over the stack before the first byte drawn.
        MemoryCase{"StackTooSmallForTheTerminalLibrary", 128, true, MemoryOutcome::Refused,
                   "phonsort: the stack limit (ulimit -s) of 128 KiB is below the 256 KiB it needs",
                   "-s"},
        MemoryCase{"StackEnough", 256, true, MemoryOutcome::Printed, "", "-s"}),
    CaseName());

// ---------------------------------------------------------------------------------------
// The locale

// A name with code page 437 bytes whose glyphs are an arrow (0x1B, also the escape control
// code), e acute (0x82) and a full block (0xDB). A letter follows the escape byte, so that
// the byte sent raw would start an escape sequence and swallow it.
const std::string kOddName = "Caf\x82 \x1Bx Block\xDB";
constexpr int kOddBytes[] = {3, 5, 13};  // positions of the bytes without an ASCII glyph

// Record 1 has a longer name, so the name sort exchanges it with the odd name in record 2:
// the odd name is the last entry read and the last one exchanged.
Bytes odd_name_directory(const fs::path& path) {
    Bytes file;
    append(file, record(RecordFields("Zenith Long Distance BBS", "555-0190")));
    append(file, record(RecordFields(kOddName, "555-0191")));
    for (int i = 2; i < kMaxEntries; ++i) append(file, dash_slot());
    write_bytes(path, file);
    return file;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char ch : text) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

// Everything the program sent to its terminal, recorded by script(1) between the program
// and tmux; script's own first and last lines are dropped.
std::optional<std::string> program_output(const fs::path& typescript) {
    std::string text = to_string(read_bytes(typescript));
    const auto first_line_end = text.find('\n');
    const auto footer = text.rfind("\nScript done");
    if (first_line_end == std::string::npos || footer == std::string::npos || footer < first_line_end) {
        return std::nullopt;
    }
    return text.substr(first_line_end + 1, footer - first_line_end - 1);
}

// Every byte is part of a well-formed control sequence, a line or cursor control, or text:
// printable ASCII, or (in a UTF-8 locale) well-formed UTF-8. Gives what is wrong, if anything.
std::optional<std::string> raw_bytes_in(const std::string& stream, bool utf8) {
    auto at = [&](std::size_t i) -> unsigned char {
        return i < stream.size() ? static_cast<unsigned char>(stream[i]) : static_cast<unsigned char>(0);
    };
    auto context = [&](std::size_t i) {
        std::string shown;
        for (std::size_t k = (i > 12 ? i - 12 : 0); k < std::min(stream.size(), i + 12); ++k) {
            const auto b = static_cast<unsigned char>(stream[k]);
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            shown += b >= 0x20 && b < 0x7F ? std::string(1, static_cast<char>(b)) : std::string(escaped);
        }
        return "byte " + std::to_string(i) + " in \"" + shown + "\"";
    };
    for (std::size_t i = 0; i < stream.size();) {
        const unsigned char b = at(i);
        if (b == 0x1B) {
            const unsigned char next = at(i + 1);
            if (next == '[') {  // CSI: parameters and intermediates, then one final byte
                std::size_t end = i + 2;
                while (at(end) >= 0x20 && at(end) <= 0x3F) ++end;
                if (!(at(end) >= 0x40 && at(end) <= 0x7E)) return "a broken control sequence at " + context(i);
                i = end + 1;
            } else if (next == ']') {  // OSC, ended by BEL or ST
                std::size_t end = i + 2;
                while (end < stream.size() && at(end) != 0x07 && !(at(end) == 0x1B && at(end + 1) == '\\')) ++end;
                if (end >= stream.size()) return "an unended OSC at " + context(i);
                i = end + (at(end) == 0x07 ? 1 : 2);
            } else if (next == '(' || next == ')') {  // character set selection
                i += 3;
            } else if (std::string_view("78=>Mc").find(static_cast<char>(next)) != std::string_view::npos &&
                       next != 0) {
                i += 2;
            } else {
                return "an escape byte that starts no known sequence at " + context(i);
            }
        } else if (b == '\r' || b == '\n' || b == '\b' || b == '\a' || b == '\t' || b == 0x0E || b == 0x0F ||
                   (b >= 0x20 && b < 0x7F)) {  // SO and SI: the terminfo character set switches
            ++i;
        } else if (b >= 0x80 && utf8) {
            const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
            for (std::size_t k = 1; k < length; ++k) {
                if ((at(i + k) & 0xC0) != 0x80) return "broken UTF-8 at " + context(i);
            }
            if (length == 0) return "broken UTF-8 at " + context(i);
            i += length;
        } else {
            return "a raw byte at " + context(i);
        }
    }
    return std::nullopt;
}

struct LocaleCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    // Glyphs for kOddBytes in a UTF-8 locale; empty: any printable ASCII character stands in.
    std::vector<std::string> glyphs;
};

void PrintTo(const LocaleCase& c, std::ostream* out) { *out << c.name; }

class LocaleScreen : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleScreen, ShowsTheStartUpAndTheNameReadably) {
    const LocaleCase& c = GetParam();
    const bool utf8 = !c.glyphs.empty();
    TmuxSession session;
    const Bytes original = odd_name_directory(session.directory_file());
    const ExpectedRun expected = expected_run(original, SortKey::WholeRecord);
    ASSERT_EQ(expected.last_entry_number, 2);
    ASSERT_EQ(to_string(expected.last_entry_name), kOddName + std::string(25 - kOddName.size(), ' '));
    ASSERT_TRUE(expected.last_exchanged_name && to_string(*expected.last_exchanged_name) == to_string(expected.last_entry_name));

    const fs::path typescript = session.scratch_dir() / "typescript";
    Launch launch;
    launch.environment = c.environment;
    launch.program = {"script", "-q", "-e", "-c", shell_quote(PHONSORT_BINARY), typescript.string()};
    const auto menu = start_at_menu(session, launch);
    ASSERT_TRUE(menu);
    EXPECT_TRUE(startup_texts(*menu));
    EXPECT_TRUE(row_holds(*menu, 9, 1, kMenuPrompt));

    session.send_text("n");
    const auto question = session.wait_for_text(17, 12, kHardcopyQuestion);
    ASSERT_TRUE(question) << session.capture().dump();
    if (!utf8) {
        for (int row = 1; row <= Screen::kRows; ++row) {
            for (int column = 1; column <= Screen::kColumns; ++column) {
                const std::string& glyph = question->at(row, column).glyph;
                ASSERT_TRUE(glyph.size() == 1 && glyph[0] >= 0x20 && glyph[0] < 0x7F)
                    << "row " << row << " column " << column << " is not printable ASCII\n" << question->dump();
            }
        }
    }
    // "Directory entry: " on row 12 and "Resorting entry: " on row 14, both from column 12.
    for (const int row : {12, 14}) {
        const int name_column = 12 + 17;
        std::size_t glyph = 0;
        for (int i = 0; i < static_cast<int>(kOddName.size()); ++i) {
            const std::string& shown = question->at(row, name_column + i).glyph;
            const bool odd = std::find(std::begin(kOddBytes), std::end(kOddBytes), i) != std::end(kOddBytes);
            if (!odd) {
                EXPECT_EQ(shown, std::string(1, kOddName[static_cast<std::size_t>(i)]))
                    << "row " << row << " name byte " << i << "\n" << question->dump();
            } else if (utf8) {
                EXPECT_EQ(shown, c.glyphs[glyph++]) << "row " << row << " name byte " << i;
            } else {
                EXPECT_TRUE(shown.size() == 1 && shown[0] > 0x20 && shown[0] < 0x7F)
                    << "row " << row << " name byte " << i << " shows \"" << shown << "\"";
            }
        }
    }
    EXPECT_TRUE(question->shows(12, 12, "Directory entry: "));
    EXPECT_TRUE(question->shows(12, 12 + 17 + 25, "    2 ")) << "the name took more or fewer than 25 cells\n"
                                                          << question->dump();
    EXPECT_TRUE(question->shows(14, 12, "Resorting entry: "));

    session.send_text("n");
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    const auto output = program_output(typescript);
    ASSERT_TRUE(output) << "script recorded nothing";
    EXPECT_NE(output->find("Sorting BRIXEL Telephone Directory"), std::string::npos);
    const auto raw = raw_bytes_in(*output, utf8);
    EXPECT_FALSE(raw) << *raw;
}

INSTANTIATE_TEST_SUITE_P(
    , LocaleScreen,
    ::testing::Values(LocaleCase{"LangAndLcAllC", {{"LANG", "C"}, {"LC_ALL", "C"}}, {}},
                      LocaleCase{"LcAllPosixOverAUtf8Lang", {{"LANG", "C.UTF-8"}, {"LC_ALL", "POSIX"}}, {}},
                      LocaleCase{"Utf8", {{"LANG", "C.UTF-8"}}, {"é", "←", "█"}},
                      LocaleCase{"LcCtypeUtf8UnderLangC", {{"LANG", "C"}, {"LC_CTYPE", "C.UTF-8"}}, {"é", "←", "█"}}),
    CaseName());

}  // namespace
}  // namespace phonsort::e2e
