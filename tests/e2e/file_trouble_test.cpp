// Runs that meet trouble with BRIXEL.FON: the file message at row 20, the cursor two rows
// below it, the run's screen kept in bright white on blue, the exit status 0.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "directory_fixture.h"
#include "process_checks.h"
#include "screen_checks.h"
#include "tmux_session.h"
#include "tool_checks.h"

namespace phonsort::e2e {
namespace {

namespace fs = std::filesystem;

// "user NAME" of the user who runs the tests, as the reason lines name users.
std::string running_user() {
    const struct passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? std::string("user ") + entry->pw_name : "user " + std::to_string(::geteuid());
}

// The reason line in whole, where it is longer than a row and goes on in the rows below.
std::string whole_reason_line(const Screen& screen) {
    for (int row = 21; row <= Screen::kRows; ++row) {
        if (screen.row_text(row).rfind("phonsort: ", 0) == 0) {
            return joined_rows(screen, row);
        }
    }
    return {};
}

struct TroubleCase {
    const char* name;
    // Prepares the folder and the launch; gives false to skip where the trouble cannot be made.
    std::function<bool(TmuxSession&, Launch&)> prepare;
    const char* menu_key;
    std::function<void(const Screen&, TmuxSession&)> check;
    // Run once the menu shows, for faults that must not touch the start-up.
    std::function<bool(TmuxSession&)> at_menu = [](TmuxSession&) { return true; };
    // The line on the error stream after the screen is given back, when the case fixes it.
    std::function<std::string()> reason = [] { return std::string(); };
};

void PrintTo(const TroubleCase& c, std::ostream* out) { *out << c.name; }

// Undoes `chattr +i`, so that the scratch folder can be removed.
struct ImmutableGuard {
    fs::path path;
    ~ImmutableGuard() {
        if (!path.empty() && fs::exists(path)) {
            run_command({"chattr", "-i", path.string()});
        }
    }
};

Bytes sample_with_long_phone(const fs::path& path) {
    Bytes file;
    for (int i = 0; i < 4; ++i) {
        append(file, record(RecordFields("Entry " + std::to_string(i + 1), "555-010" + std::to_string(i))));
    }
    append(file, record(RecordFields("Too Long A Number", "12345678901234").phone_length(15)));
    append(file, dash_slot(1200));
    append(file, record(RecordFields("After The Fault", "555-0199")));
    write_bytes(path, file);
    return file;
}

class FileTrouble : public ::testing::TestWithParam<TroubleCase> {};

TEST_P(FileTrouble, ShowsTheFileMessageAndEnds) {
    const TroubleCase& c = GetParam();
    TmuxSession session;
    const ImmutableGuard guard{geteuid() == 0 ? session.directory_file() : fs::path{}};
    Launch launch;
    if (!c.prepare(session, launch)) {
        // Only a run as root can fail here: permissions do not stop it, an immutable file would.
        GTEST_SKIP() << "need `chattr +i` (root is not stopped by permissions), which the scratch folder's file system refuses";
    }
    ASSERT_TRUE(start_at_menu(session, launch));
    if (!c.at_menu(session)) {
        GTEST_SKIP() << "need `prlimit --fsize` on the running program, which fails here";
    }
    session.send_text(c.menu_key);
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    const Screen shown = session.capture();
    if (const std::string reason = c.reason(); !reason.empty()) {
        EXPECT_EQ(reason_line(shown), "phonsort: " + reason);
    }
    const Screen screen = without_reason_line(shown);
    EXPECT_TRUE(row_holds(screen, 20, 12, kFileTrouble));
    EXPECT_EQ(screen.cursor_row, 22) << screen.dump();
    EXPECT_EQ(screen.cursor_column, 1);
    EXPECT_TRUE(screen.cursor_visible);
    EXPECT_TRUE(startup_texts(screen)) << "the run's screen stays as it was";
    EXPECT_TRUE(all_bright_white_on_blue(screen));
    EXPECT_FALSE(screen.shows(17, 12, kHardcopyQuestion));
    c.check(screen, session);
}

INSTANTIATE_TEST_SUITE_P(
    , FileTrouble,
    ::testing::Values(
        TroubleCase{"DirectoryInPlaceOfTheFile",
                    [](TmuxSession& s, Launch&) {
                        fs::create_directory(s.directory_file());
                        write_bytes(s.directory_file() / "inside", to_bytes("kept"));
                        return true;
                    },
                    "n",
                    [](const Screen& screen, TmuxSession& s) {
                        EXPECT_TRUE(fs::is_directory(s.directory_file()));
                        EXPECT_EQ(read_bytes(s.directory_file() / "inside"), to_bytes("kept"));
                        EXPECT_TRUE(screen.row_blank(10));
                        EXPECT_TRUE(screen.row_blank(12));
                    },
                    [](TmuxSession&) { return true; },
                    [] { return std::string("BRIXEL.FON: cannot open: Is a directory"); }},
        TroubleCase{"TelephoneLengthAboveFourteen",
                    [](TmuxSession& s, Launch&) {
                        sample_with_long_phone(s.directory_file());
                        return true;
                    },
                    "t",
                    [](const Screen& screen, TmuxSession& s) {
                        // The faulty record's line is shown, nothing after it is read.
                        EXPECT_TRUE(row_holds(screen, 10, 12, kSortTitle));
                        const std::string name = "Too Long A Number";
                        EXPECT_TRUE(row_holds(screen, 12, 12,
                                              std::string(kEntryLabel) + name + std::string(25 - name.size(), ' ') + "    5 "));
                        EXPECT_TRUE(screen.row_blank(13));
                        EXPECT_TRUE(screen.row_blank(15));
                        EXPECT_EQ(read_bytes(s.directory_file()), sample_with_long_phone(s.scratch_dir() / "copy"));
                    }},
        TroubleCase{"WriteProtectedFile",
                    [](TmuxSession& s, Launch&) {
                        make_sample(s.directory_file(), {"--seed", "31"});
                        if (geteuid() != 0) {
                            fs::permissions(s.directory_file(), fs::perms::owner_read | fs::perms::group_read |
                                                                    fs::perms::others_read);
                            return true;
                        }
                        // Permissions do not stop root; an immutable file does.
                        return run_command({"chattr", "+i", s.directory_file().string()}).status == 0;
                    },
                    "n",
                    [](const Screen&, TmuxSession& s) {
                        EXPECT_EQ(read_bytes(s.directory_file()), make_sample(s.scratch_dir() / "copy", {"--seed", "31"}));
                    },
                    [](TmuxSession&) { return true; },
                    [] {
                        return std::string("BRIXEL.FON: cannot open: ") +
                               (geteuid() == 0 ? "Operation not permitted" : "Permission denied");
                    }},
        TroubleCase{"WriteFailsPastTheFileSizeLimit",
                    [](TmuxSession& s, Launch& launch) {
                        make_sample(s.directory_file(), {"--entries", "8", "--empty", "2", "--seed", "32"});
                        launch.ignore_file_size_signal = true;
                        return true;
                    },
                    "n",
                    [](const Screen& screen, TmuxSession& s) {
                        EXPECT_TRUE(row_holds(screen, 10, 12, kSortTitle));
                        EXPECT_LE(fs::file_size(s.directory_file()), 1024u);
                    },
                    // Writes past 1024 bytes fail, so the file cannot grow to 200 records.
                    [](TmuxSession& s) { return s.limit_file_size(1024); },
                    // Record 22 is the first to reach past byte 1024.
                    [] { return std::string("BRIXEL.FON: cannot write record 22: File too large"); }},
        TroubleCase{"NoRoomForTheJournal",
                    [](TmuxSession& s, Launch& launch) {
                        make_sample(s.directory_file(), {"--seed", "33"});
                        launch.ignore_file_size_signal = true;
                        return true;
                    },
                    "n",
                    [](const Screen&, TmuxSession& s) {
                        EXPECT_EQ(read_bytes(s.directory_file()), make_sample(s.scratch_dir() / "copy", {"--seed", "33"}));
                        EXPECT_FALSE(fs::exists(s.work_dir() / "BRIXEL.FON-journal"));
                    },
                    // The journal of 200 records (9,624 bytes) cannot be written whole.
                    [](TmuxSession& s) { return s.limit_file_size(4096); },
                    [] { return std::string("cannot write the journal BRIXEL.FON-journal: File too large"); }}),
    CaseName());

// A second run on the folder while the first holds BRIXEL.FON at the hardcopy question:
// the file message, and the reason names the run that holds the file.
TEST(FileTroubleReason, NamesTheRunThatHoldsTheLock) {
    TmuxSession first;
    make_sample(first.directory_file(), {"--seed", "34"});
    ASSERT_TRUE(start_at_menu(first));
    first.send_text("n");
    ASSERT_TRUE(first.wait_for_text(17, 12, kHardcopyQuestion)) << first.capture().dump();
    const pid_t holder = first.program_pid();
    ASSERT_GT(holder, 0);

    TmuxSession second;
    Launch in_first_folder;
    in_first_folder.wrapper = {"env", "-C", first.work_dir().string()};
    ASSERT_TRUE(start_at_menu(second, in_first_folder));
    second.send_text("n");
    ASSERT_EQ(second.wait_for_exit(), 0) << second.capture().dump();
    const Screen screen = second.capture();
    EXPECT_TRUE(row_holds(without_reason_line(screen), 20, 12, kFileTrouble)) << screen.dump();
    EXPECT_EQ(whole_reason_line(screen), "phonsort: BRIXEL.FON is locked by another phonsort (process " +
                                       std::to_string(holder) + " of " + running_user() + ")");
    first.send_text("n");
    EXPECT_EQ(first.wait_for_exit(), 0);
}

// Names in a reason line come from elsewhere: here the holder of the lock is a program
// named with escape sequences. It is shown as \xNN, never sent to the terminal as it is.
TEST(FileTroubleReason, ShowsAHostileHoldersNameWithoutObeyingIt) {
    const std::string hostile = "\x1b[2J\x07";
    const std::string shown = "\\x1B[2J\\x07";
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", "35"});
    const fs::path holder_program = session.scratch_dir() / hostile;
    fs::copy_file("/usr/bin/flock", holder_program);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::execl(holder_program.c_str(), hostile.c_str(), session.directory_file().c_str(), "sleep", "30", nullptr);
        ::_exit(127);
    }
    // The lock is taken once the holder shows in the kernel's table of locks.
    bool locked = false;
    for (int i = 0; i < 200 && !locked; ++i) {
        std::ifstream locks("/proc/locks");
        const std::string table((std::istreambuf_iterator<char>(locks)), std::istreambuf_iterator<char>());
        locked = table.find(" " + std::to_string(holder) + " ") != std::string::npos;
        if (!locked) ::usleep(10000);
    }
    ASSERT_TRUE(locked) << "the holder took no lock";
    ASSERT_TRUE(start_at_menu(session));
    session.send_text("n");
    const std::optional<int> status = session.wait_for_exit();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_EQ(status, 0) << session.capture().dump();
    EXPECT_EQ(whole_reason_line(session.capture()), "phonsort: BRIXEL.FON is locked by another program, " + shown +
                                                  " (process " + std::to_string(holder) + " of " + running_user() + ")");
}

// Whether the kernel's table of locks shows a lock taken by the process.
bool holds_a_lock(pid_t holder) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream locks("/proc/locks");
        const std::string table((std::istreambuf_iterator<char>(locks)), std::istreambuf_iterator<char>());
        if (table.find(" " + std::to_string(holder) + " ") != std::string::npos) {
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

// Any user who may read BRIXEL.FON can hold a shared lock on it, and give the holding
// process any name, "phonsort" too. The line names the holder's user and process, and says
// "another phonsort" only of a process that runs phonsort's own program file.
struct ForeignHolderCase {
    const char* name;
    const char* program_name;  // the name the holder's program file is copied to
};
void PrintTo(const ForeignHolderCase& c, std::ostream* out) { *out << c.name; }

class FileTroubleForeignHolder : public ::testing::TestWithParam<ForeignHolderCase> {};

TEST_P(FileTroubleForeignHolder, NamesTheUserAndIsNoPhonsortUnlessItRunsIt) {
    const ForeignHolderCase& c = GetParam();
    const std::optional<TestUser> other = named_test_user("phlock31");
    if (!other) {
        GTEST_SKIP() << skips::kNeedsRoot;
    }
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", "36"});
    const Bytes original = read_bytes(session.directory_file());
    // The other user may reach and read the file, not write it.
    fs::permissions(session.scratch_dir(), fs::perms(0755));
    fs::permissions(session.work_dir(), fs::perms(0755));
    fs::permissions(session.directory_file(), fs::perms(0644));
    const fs::path holder_program = session.scratch_dir() / c.program_name;
    fs::copy_file("/usr/bin/flock", holder_program);
    const std::vector<std::string> command = as_test_user(
        *other, {holder_program.string(), "--shared", session.directory_file().string(), "sleep", "30"});
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        std::vector<char*> argv;
        for (const std::string& word : command) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ASSERT_TRUE(holds_a_lock(holder)) << "the holder took no lock";
    ASSERT_TRUE(start_at_menu(session));
    session.send_text("n");
    const std::optional<int> status = session.wait_for_exit();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_EQ(status, 0) << session.capture().dump();
    const Screen shown = session.capture();
    EXPECT_TRUE(row_holds(without_reason_line(shown), 20, 12, kFileTrouble)) << shown.dump();
    EXPECT_EQ(whole_reason_line(shown), "phonsort: BRIXEL.FON is locked by another program, " + std::string(c.program_name) +
                                      " (process " + std::to_string(holder) + " of user " + other->name + ")");
    EXPECT_TRUE(read_bytes(session.directory_file()) == original);
}

INSTANTIATE_TEST_SUITE_P(, FileTroubleForeignHolder,
                         ::testing::Values(ForeignHolderCase{"Flock", "flock"},
                                           ForeignHolderCase{"NamedPhonsort", "phonsort"}),
                         CaseName());

// A read that fails (strace makes the chosen pread fail with EIO): during the load the
// file stays as it was; during the listing the rewrite was already committed, so the file
// is the sorted one. Either way the file message, and the reason names the record.
struct ReadFailureCase {
    const char* name;
    int failing_read;  // counted over the process, the program loader's included
    bool during_listing;
};
void PrintTo(const ReadFailureCase& c, std::ostream* out) { *out << c.name; }

class FailingRead : public ::testing::TestWithParam<ReadFailureCase> {};

TEST_P(FailingRead, ShowsTheFileMessageAndNamesTheRecord) {
    const ReadFailureCase& c = GetParam();
    if (const std::string why = strace_unusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TmuxSession session;
    const Bytes original = make_sample(session.directory_file(), {"--order", "reverse-name"});
    const Bytes sorted = expected_run(original, SortKey::WholeRecord).file;
    Launch launch;
    launch.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=pread64", "-e",
                      "inject=pread64:error=EIO:when=" + std::to_string(c.failing_read)};
    ASSERT_TRUE(start_at_menu(session, launch));
    session.send_text("n");
    if (c.during_listing) {
        ASSERT_TRUE(session.wait_for_text(17, 12, kHardcopyQuestion)) << session.capture().dump();
        session.send_text("y");
        ASSERT_TRUE(session.wait_for_text(18, 12, kPrinterPrompt)) << session.capture().dump();
        session.send_text(" ");
    }
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    const Screen screen = session.capture();
    EXPECT_TRUE(without_reason_line(screen).shows(20, 12, kFileTrouble)) << screen.dump();
    const std::string reason = reason_line(screen);
    const std::string start = "phonsort: BRIXEL.FON: cannot read record ";
    const std::string end = ": Input/output error";
    EXPECT_TRUE(reason.rfind(start, 0) == 0 && reason.size() > start.size() + end.size() && reason.ends_with(end))
        << reason;
    const Bytes after = read_bytes(session.directory_file());
    EXPECT_TRUE(after == (c.during_listing ? sorted : original))
        << describe_difference(c.during_listing ? sorted : original, after);
}

INSTANTIATE_TEST_SUITE_P(, FailingRead,
                         ::testing::Values(ReadFailureCase{"DuringTheLoad", 100, false},
                                           ReadFailureCase{"DuringTheListing", 210, true}),
                         CaseName());

}  // namespace
}  // namespace phonsort::e2e
