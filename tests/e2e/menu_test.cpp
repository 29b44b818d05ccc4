// The start-up screen and the menu, on the real binary in a real terminal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "directory_fixture.h"
#include "process_checks.h"
#include "screen_checks.h"
#include "tmux_session.h"

namespace phonsort::e2e {
namespace {

using namespace std::chrono_literals;

// Sends a key by its tmux name, or as the text typed.
void press(TmuxSession& session, const char* key, bool named_key) {
    if (named_key) {
        session.send_key(key);
    } else {
        session.send_text(key);
    }
}

// The menu as it waits for a key: nothing below the prompt, bright white on blue, no
// cursor, the run still going and no file made.
void expect_waiting_menu(TmuxSession& session, const Screen& screen) {
    for (int row = 10; row <= Screen::kRows; ++row) {
        EXPECT_TRUE(screen.row_blank(row)) << "row " << row << "\n" << screen.dump();
    }
    EXPECT_TRUE(all_bright_white_on_blue(screen));
    EXPECT_FALSE(screen.cursor_visible);
    EXPECT_FALSE(session.exit_status());
    EXPECT_FALSE(std::filesystem::exists(session.directory_file()));
}

TEST(StartupScreen, ShowsBannerNoteAndPromptInBrightWhiteOnBlue) {
    TmuxSession session;
    const auto screen = start_at_menu(session);
    ASSERT_TRUE(screen);
    EXPECT_TRUE(startup_texts(*screen));
    EXPECT_TRUE(row_holds(*screen, 9, 1, kMenuPrompt));
    expect_waiting_menu(session, *screen);
}

// A key that the menu does not accept: it is echoed from column 76 and the prompt comes
// back; the next key's echo lands in column 76 again.
struct EchoCase {
    const char* name;
    const char* key;      // tmux key name, or the text typed
    bool named_key;
    const char* column_76;
    const char* column_77;
    bool visible;         // whether the echo shows anything to wait for
};

void PrintTo(const EchoCase& c, std::ostream* out) { *out << c.name; }

class MenuEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(MenuEcho, EchoesTheKeyAndAsksAgain) {
    const EchoCase& c = GetParam();
    TmuxSession session;
    ASSERT_TRUE(start_at_menu(session));
    press(session, c.key, c.named_key);
    if (c.visible) {
        const auto echoed = session.wait_until([&](const Screen& s) {
            return s.shows(9, 76, c.column_76) && s.shows(9, 77, c.column_77);
        });
        ASSERT_TRUE(echoed) << "expected '" << c.column_76 << "' '" << c.column_77 << "' in columns 76 and 77\n"
                            << session.capture().dump();
    }

    // The menu is waiting again: the next echo overwrites column 76, and whatever a
    // two-character echo left in column 77 stays.
    session.send_text("z");
    const auto screen = session.wait_for_text(9, 76, "z");
    ASSERT_TRUE(screen) << session.capture().dump();
    EXPECT_TRUE(screen->shows(9, 77, c.column_77)) << screen->row_text(9);
    EXPECT_TRUE(screen->shows(9, 1, kMenuPrompt));
    EXPECT_TRUE(startup_texts(*screen));
    expect_waiting_menu(session, *screen);
}

INSTANTIATE_TEST_SUITE_P(
    , MenuEcho,
    ::testing::Values(EchoCase{"Letter", "x", false, "x", " ", true},
                      EchoCase{"UpArrow", "Up", true, " ", "H", true},
                      EchoCase{"F1", "F1", true, " ", ";", true},
                      EchoCase{"Home", "Home", true, " ", "G", true},
                      EchoCase{"Escape", "Escape", true, "\u2190", " ", true},
                      EchoCase{"BreakKey", "C-c", true, "\u2665", " ", true},
                      EchoCase{"Enter", "Enter", true, " ", " ", false},
                      EchoCase{"Bell", "C-g", true, " ", " ", false}),
    CaseName());

// A key the menu turns down, then a key that sorts by name.
struct RejectedThenSort {
    const char* key;  // tmux key name, or the text typed
    bool named_key;
    int echo_column;  // where the first key's echo is awaited on row 9
    const char* echo;
    const char* sort_key;
    const char* from_column_76;  // row 9 once the sort has run
};

// The first key starts nothing; after the second, the sort runs to the hardcopy question.
void expect_rejected_then_sort(const RejectedThenSort& c) {
    TmuxSession session;
    ASSERT_TRUE(start_at_menu(session));
    press(session, c.key, c.named_key);
    ASSERT_TRUE(session.wait_for_text(9, c.echo_column, c.echo)) << session.capture().dump();
    EXPECT_FALSE(session.capture().shows(10, 12, kSortTitle));
    session.send_text(c.sort_key);
    const auto screen = session.wait_for_text(17, 12, kHardcopyQuestion);
    ASSERT_TRUE(screen) << session.capture().dump();
    EXPECT_TRUE(screen->shows(9, 76, c.from_column_76)) << screen->row_text(9);
    EXPECT_TRUE(screen->shows(10, 12, kSortTitle));
    session.send_text("n");
    EXPECT_EQ(session.wait_for_exit(), 0);
}

// Up arrow, then "N": column 76 shows N, column 77 still the H, and the sort runs.
TEST(MenuSequence, UpArrowThenNameSortKeepsTheScanCodeGlyph) {
    expect_rejected_then_sort({"Up", true, 77, "H", "N", "NH"});
}

// "x", then "n": the n overwrites the x and the sort by name starts.
TEST(MenuSequence, RejectedLetterThenNameSort) { expect_rejected_then_sort({"x", false, 76, "x", "n", "n "}); }

TEST(MenuSequence, FormFeedClearsTheScreenAndThePromptComesBack) {
    TmuxSession session;
    ASSERT_TRUE(start_at_menu(session));
    session.send_key("C-l");
    const auto screen = session.wait_until(
        [](const Screen& s) { return s.row_blank(1) && s.shows(9, 1, kMenuPrompt); });
    ASSERT_TRUE(screen) << session.capture().dump();
    for (int row = 1; row <= Screen::kRows; ++row) {
        if (row != 9) {
            EXPECT_TRUE(screen->row_blank(row)) << "row " << row << "\n" << screen->dump();
        }
    }
    EXPECT_TRUE(row_holds(*screen, 9, 1, kMenuPrompt));
    EXPECT_TRUE(all_bright_white_on_blue(*screen));
    EXPECT_FALSE(session.exit_status());
}

struct ExitCase {
    const char* name;
    const char* key;
    bool with_directory_file;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class MenuExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(MenuExit, LeavesACleanGreyScreenAndTouchesNoFile) {
    const ExitCase& c = GetParam();
    TmuxSession session;
    Bytes original;
    if (c.with_directory_file) {
        original = make_sample(session.directory_file(), {"--seed", "3"});
    }
    const auto modified_before = c.with_directory_file
                                     ? std::filesystem::last_write_time(session.directory_file())
                                     : std::filesystem::file_time_type{};
    ASSERT_TRUE(start_at_menu(session));
    session.send_text(c.key);
    ASSERT_EQ(session.wait_for_exit(), 0);
    EXPECT_TRUE(restored_screen(session.capture()));
    if (c.with_directory_file) {
        EXPECT_EQ(read_bytes(session.directory_file()), original);
        EXPECT_EQ(std::filesystem::last_write_time(session.directory_file()), modified_before);
    } else {
        EXPECT_FALSE(std::filesystem::exists(session.directory_file()));
    }
}

INSTANTIATE_TEST_SUITE_P(, MenuExit,
                         ::testing::Values(ExitCase{"LowerCaseNoFile", "e", false},
                                           ExitCase{"UpperCaseWithFile", "E", true}),
                         CaseName());

TEST(MenuWait, UsesNoProcessorTimeWhileWaitingForAKey) {
    TmuxSession session;
    ASSERT_TRUE(start_at_menu(session));
    const pid_t pid = session.program_pid();
    ASSERT_GT(pid, 0) << "no phonsort process under the pane";
    const double before = cpu_seconds(pid);
    std::this_thread::sleep_for(3s);
    const double used = cpu_seconds(pid) - before;
    EXPECT_LT(used, 0.05) << "seconds of processor time used in 3 s at the menu";
    EXPECT_FALSE(session.exit_status());
}

}  // namespace
}  // namespace phonsort::e2e
