// Termination signals at each stage of a run, and a second run on the same folder: BRIXEL.FON
// is either as it was or fully rewritten, no journal stays behind, and the shell that started
// the program gets its terminal back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "directory_fixture.h"
#include "process_checks.h"
#include "screen_checks.h"
#include "tmux_session.h"
#include "tool_checks.h"

namespace phonsort::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShellLine = "the shell again";

// Runs phonsort (behind `wrapper`) from a shell that records the terminal modes before and
// after it, and then writes a line of its own, as the user's shell prompt would.
Launch with_terminal_probe(const TmuxSession& session, const std::vector<std::string>& wrapper = {}) {
    Launch launch;
    launch.program = {"/bin/sh", "-c",
                      "probe=$1\n"
                      "shift\n"
                      "stty -g >\"$probe/tty-before\"\n"
                      "\"$@\"\n"
                      "status=$?\n"
                      "stty -g >\"$probe/tty-after\"\n"
                      "stty -a >\"$probe/tty-modes\"\n"
                      "echo '" + std::string(kShellLine) + "'\n"
                      "exit $status\n",
                      "sh", session.scratch_dir().string()};
    launch.program.insert(launch.program.end(), wrapper.begin(), wrapper.end());
    launch.program.push_back(PHONSORT_BINARY);
    return launch;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The modes are those the shell had before the program, with echo and line editing on, and
// what the shell writes next comes out in the terminal's own colours. Called once the shell
// has ended, so that the probe's files are complete.
void expect_terminal_given_back(const TmuxSession& session) {
    const fs::path dir = session.scratch_dir();
    const std::string before = read_text(dir / "tty-before");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(read_text(dir / "tty-after"), before) << "the terminal modes differ from those before the run";
    const std::string modes = read_text(dir / "tty-modes");
    for (const char* mode : {"echo", "icanon", "isig", "icrnl", "opost", "onlcr"}) {
        EXPECT_TRUE(has_word(modes, mode)) << mode << " is off after the run:\n" << modes;
    }

    int shell_row = 0;
    const auto shell = session.wait_until([&shell_row](const Screen& s) {
        for (int row = 1; row <= Screen::kRows; ++row) {
            if (s.shows(row, 1, kShellLine)) {
                shell_row = row;
                return true;
            }
        }
        return false;
    });
    ASSERT_TRUE(shell) << "the shell's line never stood at the start of a row\n" << session.capture().dump();
    EXPECT_TRUE(shell->cursor_visible) << shell->dump();
    for (int column = 1; column <= static_cast<int>(kShellLine.size()); ++column) {
        const ScreenCell& cell = shell->at(shell_row, column);
        EXPECT_TRUE(cell.fg == kDefaultColor && cell.bg == kDefaultColor && !cell.bold && !cell.blink && !cell.reverse)
            << "the shell's text at row " << shell_row << " column " << column << " is not in default colours";
    }
}

std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

void deliver(const TmuxSession& session, int signal_number) {
    const pid_t pid = session.program_pid();
    ASSERT_GT(pid, 0) << "no phonsort process to signal\n" << session.capture().dump();
    ASSERT_EQ(::kill(pid, signal_number), 0);
}

enum class Outcome { Unchanged, Sorted, UnchangedOrSorted };

struct Stage {
    const char* name;
    // Brings the started program to the moment of the signal; false when a step did not come.
    bool (*reach)(TmuxSession&);
    Outcome outcome;
    // When set, the program runs under strace, which delivers the signal as the program enters
    // this system call for the `call_number`-th time; otherwise the test sends it after `reach`.
    const char* traced_call = nullptr;
    int call_number = 0;
};

void PrintTo(const Stage& stage, std::ostream* out) { *out << stage.name; }

bool at_menu(TmuxSession&) { return true; }

bool after_the_menu_key(TmuxSession& session) {
    session.send_text("n");
    return true;
}

template <int kDelayMs>
bool right_after_the_menu_key(TmuxSession& session) {
    session.send_text("n");
    std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs));
    return true;
}

bool at_hardcopy_question(TmuxSession& session) {
    session.send_text("n");
    return session.wait_for_text(17, 12, kHardcopyQuestion).has_value();
}

bool at_printer_prompt(TmuxSession& session) {
    if (!at_hardcopy_question(session)) {
        return false;
    }
    session.send_text("y");
    return session.wait_for_text(18, 12, kPrinterPrompt).has_value();
}

// A full run of 200 records reads each with one pread (after two by the program loader),
// saves the old bytes with one pwrite to the journal and writes each record with one pwrite;
// the flushes are the journal, the folder, BRIXEL.FON, the folder.
constexpr Stage kStages[] = {
    {"AtTheMenu", at_menu, Outcome::Unchanged},
    {"InThePassesAfter0ms", right_after_the_menu_key<0>, Outcome::UnchangedOrSorted},
    {"InThePassesAfter5ms", right_after_the_menu_key<5>, Outcome::UnchangedOrSorted},
    {"InThePassesAfter20ms", right_after_the_menu_key<20>, Outcome::UnchangedOrSorted},
    {"InThePassesAfter50ms", right_after_the_menu_key<50>, Outcome::UnchangedOrSorted},
    {"AtARecordRead", after_the_menu_key, Outcome::Unchanged, "pread64", 100},
    {"AtTheJournalWrite", after_the_menu_key, Outcome::Unchanged, "pwrite64", 1},
    {"AtTheJournalFlush", after_the_menu_key, Outcome::Unchanged, "fsync", 1},
    {"AtTheFirstRecordWrite", after_the_menu_key, Outcome::UnchangedOrSorted, "pwrite64", 2},
    {"AtRecordWrite100", after_the_menu_key, Outcome::UnchangedOrSorted, "pwrite64", 101},
    {"AtTheLastRecordWrite", after_the_menu_key, Outcome::UnchangedOrSorted, "pwrite64", 201},
    {"AtTheFileFlush", after_the_menu_key, Outcome::UnchangedOrSorted, "fsync", 3},
    {"AtTheJournalRemoval", after_the_menu_key, Outcome::UnchangedOrSorted, "unlinkat", 1},
    {"AtTheHardcopyQuestion", at_hardcopy_question, Outcome::Sorted},
    {"AtThePrinterPrompt", at_printer_prompt, Outcome::Sorted},
};

struct SignalCase {
    const char* name;
    int number;
};
void PrintTo(const SignalCase& signal, std::ostream* out) { *out << signal.name; }

constexpr SignalCase kSignals[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

class TerminationSignal : public ::testing::TestWithParam<std::tuple<Stage, SignalCase>> {};

TEST_P(TerminationSignal, LeavesTheFileOldOrNewAndTheTerminalRestored) {
    const auto& [stage, signal] = GetParam();
    TmuxSession session;
    // Strictly descending names: the sort exchanges every pair, 19,900 progress lines.
    const Bytes original = make_sample(session.directory_file(), {"--order", "reverse-name"});
    const Bytes sorted = expected_run(original, SortKey::WholeRecord).file;
    ASSERT_NE(original, sorted);
    const ino_t inode = inode_of(session.directory_file());

    std::vector<std::string> tracer;
    if (stage.traced_call != nullptr) {
        if (const std::string why = strace_unusable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        tracer = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + std::string(stage.traced_call), "-e",
                  "inject=" + std::string(stage.traced_call) + ":signal=" + signal.name +
                      ":when=" + std::to_string(stage.call_number)};
    }
    ASSERT_TRUE(start_at_menu(session, with_terminal_probe(session, tracer)));
    ASSERT_TRUE(stage.reach(session)) << "the run never reached the stage\n" << session.capture().dump();
    if (stage.traced_call == nullptr) {
        deliver(session, signal.number);
    }
    ASSERT_EQ(session.wait_for_exit(), 0)
        << (stage.traced_call != nullptr ? "(no signal came: are the program's system calls counted above still right?)\n"
                                         : "")
        << session.capture().dump();
    expect_terminal_given_back(session);

    const Bytes after = read_bytes(session.directory_file());
    switch (stage.outcome) {
    case Outcome::Unchanged:
        EXPECT_TRUE(after == original) << describe_difference(original, after);
        break;
    case Outcome::Sorted:
        EXPECT_TRUE(after == sorted) << describe_difference(sorted, after);
        break;
    case Outcome::UnchangedOrSorted:
        EXPECT_TRUE(after == original || after == sorted)
            << "a mix of old and new records; against the old file: " << describe_difference(original, after)
            << "\nagainst the sorted file: " << describe_difference(sorted, after);
        break;
    }
    EXPECT_EQ(inode_of(session.directory_file()), inode);
    EXPECT_EQ(folder_names(session.work_dir()), std::vector<std::string>{"BRIXEL.FON"})
        << "the journal or another file stayed behind";
    EXPECT_FALSE(fs::exists(session.printer_file())) << "nothing was to be printed";
}

std::string case_name(const ::testing::TestParamInfo<TerminationSignal::ParamType>& param_info) {
    return std::string(std::get<0>(param_info.param).name) + "_" + std::get<1>(param_info.param).name;
}

INSTANTIATE_TEST_SUITE_P(, TerminationSignal,
                         ::testing::Combine(::testing::ValuesIn(kStages), ::testing::ValuesIn(kSignals)), case_name);

// A second phonsort on the same folder while the first, its rewrite done, still holds the
// file at the hardcopy question: the second shows the file message and changes nothing.
TEST(SecondInstance, ShowsTheFileMessageWhileTheFirstHoldsTheFile) {
    TmuxSession first;
    const Bytes original = make_sample(first.directory_file(), {"--order", "reverse-name"});
    const Bytes sorted = expected_run(original, SortKey::WholeRecord).file;
    ASSERT_TRUE(start_at_menu(first));
    first.send_text("n");
    ASSERT_TRUE(first.wait_for_text(17, 12, kHardcopyQuestion)) << first.capture().dump();
    ASSERT_TRUE(read_bytes(first.directory_file()) == sorted) << "the first run did not rewrite the file";

    TmuxSession second;
    Launch in_first_folder;
    in_first_folder.wrapper = {"env", "-C", first.work_dir().string()};
    ASSERT_TRUE(start_at_menu(second, in_first_folder));
    second.send_text("n");
    const auto trouble = second.wait_for_text(20, 12, kFileTrouble);
    ASSERT_TRUE(trouble) << second.capture().dump();
    EXPECT_TRUE(row_holds(*trouble, 20, 12, kFileTrouble));
    EXPECT_EQ(second.wait_for_exit(), 0);
    EXPECT_TRUE(read_bytes(first.directory_file()) == sorted) << "the second run changed the file";
    EXPECT_EQ(folder_names(first.work_dir()), std::vector<std::string>{"BRIXEL.FON"});
    EXPECT_TRUE(folder_names(second.work_dir()).empty()) << "the second run wrote into its own folder";

    // The first run is not disturbed by it.
    EXPECT_TRUE(first.capture().shows(17, 12, kHardcopyQuestion));
    EXPECT_FALSE(first.exit_status());
    first.send_text("n");
    ASSERT_EQ(first.wait_for_exit(), 0) << first.capture().dump();
    EXPECT_TRUE(restored_screen(first.capture()));
    EXPECT_TRUE(read_bytes(first.directory_file()) == sorted);
    EXPECT_EQ(folder_names(first.work_dir()), std::vector<std::string>{"BRIXEL.FON"});
}

}  // namespace
}  // namespace phonsort::e2e
