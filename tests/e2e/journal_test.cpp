// The rollback journal against other users, other names and other files, with the real
// binary on the real file system: a run killed half-way through its rewrite (strace kills
// it as it enters a chosen write) and then a run by someone else or through another name
// must end with the sorted file; a journal that cannot belong must be refused, with the
// file message, both files untouched and one line on the error stream saying why.
// Other users are numeric ids without names, or test users made with useradd (for access
// lists and reasons that name them), taken with setpriv; that needs root. Where another
// user swaps folders under a run, strace holds the run at a chosen call while it is done.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "scratch_folder.h"
#include "screen_checks.h"
#include "tmux_session.h"
#include "tool_checks.h"

namespace phonsort::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kOwner = 2000;     // owns the directory file
constexpr int kMember = 2001;    // a member of its group
constexpr int kStranger = 2002;  // neither
constexpr int kGroup = 3000;
constexpr std::string_view kJournal = "BRIXEL.FON-journal";

// Folders for one test, outside any one session: runs in several sessions share them.
class Area {
public:
    Area() { ::chmod(path_.c_str(), 0755); }
    Area(const Area&) = delete;
    Area& operator=(const Area&) = delete;

    // A folder of the area, owned by `owner` and `group` with `mode`.
    fs::path folder(const std::string& name, int owner = 0, int group = 0, mode_t mode = 0755) const {
        const fs::path path = path_ / name;
        fs::create_directory(path);
        own(path, owner, group, mode);
        return path;
    }
    static void own(const fs::path& path, int owner, int group, mode_t mode) {
        EXPECT_EQ(::lchown(path.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(group)), 0) << path;
        if (!fs::is_symlink(path)) {
            EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        }
    }

private:
    const testing::ScratchFolder scratch_{"phonsort-journal"};
    const fs::path path_{scratch_.path()};
};

// Who runs the program: root, one of the numeric users (in the file's group or not), or
// a test user of the user database with its groups from there.
struct User {
    int id = 0;
    bool in_group = false;
    int group = -1;  // a named user's own group
};
constexpr User kRoot{};

std::vector<std::string> as_user(const User& user) {
    if (user.id == 0) {
        return {};
    }
    const std::string id = std::to_string(user.id);
    if (user.group >= 0) {
        return {"setpriv", "--reuid=" + id, "--regid=" + std::to_string(user.group), "--init-groups"};
    }
    return {"setpriv", "--reuid=" + id, "--regid=" + id,
            user.in_group ? "--groups=" + std::to_string(kGroup) : "--clear-groups"};
}

// A user of the user database made for these tests (named with this suite's prefix), made
// on first use; nothing when useradd fails.
std::optional<User> test_user(const std::string& suffix) {
    const std::string name = "storage18" + suffix;
    // Tests run side by side: another may be making the same user, or holding the lock
    // on the user database, just now.
    for (int attempt = 0; attempt < 50 && ::getpwnam(name.c_str()) == nullptr; ++attempt) {
        if (run_command({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name}).status != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const struct passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) {
        return std::nullopt;
    }
    return User{static_cast<int>(entry->pw_uid), false, static_cast<int>(entry->pw_gid)};
}

// The reason line in whole: a reason longer than a row goes on in the rows below.
std::string whole_reason(const Screen& screen) {
    for (int row = 21; row <= Screen::kRows; ++row) {
        if (screen.row_text(row).rfind("phonsort: ", 0) != 0) {
            continue;
        }
        std::string text;
        for (int r = row; r <= Screen::kRows; ++r) {
            text += screen.row_text(r);
        }
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    return {};
}

// A run in `folder` by `user`, sorting by name; with `killed_at`, killed as it enters that
// write. Gives the last screen, or nothing when the run did not go as asked.
struct RunResult {
    int status = -1;
    Screen screen;
    std::string reason;
};

// What strace does to the run besides tracing it: kill it as it enters a write, hold it
// at a call (for a swap made meanwhile by `while_held`).
struct Interference {
    std::optional<int> killed_at;
    std::string held_at;  // a system call, held for kHold on its first entry
    std::function<void()> while_held;
    std::vector<std::pair<std::string, std::string>> environment;  // added to the run's
};
constexpr auto kHold = std::chrono::seconds(3);

RunResult run_in(const fs::path& folder, const User& user, const Interference& interference) {
    TmuxSession session;
    // Other users must reach the folder and the terminal's scratch files.
    ::chmod(session.scratch_dir().c_str(), 0755);
    Launch launch;
    launch.environment = interference.environment;
    std::vector<std::string> traced;
    if (interference.killed_at) {
        traced.push_back("pwrite64");
    }
    if (!interference.held_at.empty()) {
        traced.push_back(interference.held_at);
    }
    if (!traced.empty()) {
        std::string calls;
        for (const std::string& call : traced) {
            calls += (calls.empty() ? "" : ",") + call;
        }
        launch.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + calls};
        if (interference.killed_at) {
            launch.wrapper.insert(launch.wrapper.end(),
                                  {"-e", "inject=pwrite64:signal=SIGKILL:when=" + std::to_string(*interference.killed_at)});
        }
        if (!interference.held_at.empty()) {
            const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(kHold).count();
            launch.wrapper.insert(launch.wrapper.end(), {"-e", "inject=" + interference.held_at +
                                                                   ":delay_enter=" + std::to_string(micro) + ":when=1"});
        }
    }
    launch.wrapper.insert(launch.wrapper.end(), {"env", "-C", folder.string()});
    for (const std::string& word : as_user(user)) {
        launch.wrapper.push_back(word);
    }
    RunResult run;
    if (!start_at_menu(session, launch)) {
        return run;
    }
    session.send_text("n");
    if (interference.while_held) {
        interference.while_held();
    }
    if (!interference.killed_at) {
        // A sorted run stops at the hardcopy question; a refused one ends by itself.
        session.wait_until([](const Screen& s) { return s.shows(17, 12, kHardcopyQuestion) || s.shows(20, 12, kFileTrouble); });
        if (session.capture().shows(17, 12, kHardcopyQuestion)) {
            session.send_text("n");
        }
    }
    run.status = session.wait_for_exit().value_or(-1);
    run.screen = session.capture();
    run.reason = whole_reason(run.screen);
    return run;
}

RunResult run_in(const fs::path& folder, const User& user, std::optional<int> killed_at = {}) {
    return run_in(folder, user, Interference{killed_at, {}, {}, {}});
}

// Starts a sort in `folder` and kills it as it enters the given write (the first write
// is the journal's, then records 1 to 200).
void kill_during_rewrite(const fs::path& folder, const User& user, int write) {
    const RunResult run = run_in(folder, user, write);
    ASSERT_EQ(run.status, 128 + 9) << "the run was not killed\n" << run.screen.dump();
}

bool sorted_ended(const RunResult& run) { return run.status == 0 && run.reason.empty() && restored_screen(run.screen); }

Bytes sample(const fs::path& path) { return make_sample(path, {"--order", "reverse-name"}); }

#define SKIP_UNLESS_ROOT_AND_STRACE()                                                      \
    do {                                                                                   \
        if (::geteuid() != 0) GTEST_SKIP() << phonsort::skips::kNeedsRoot;                \
        if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

// Someone other than the file's owner, allowed to write it, is killed in mid-rewrite;
// the next run, by the owner, plays the journal back and sorts the file.
struct WriterCase {
    const char* name;
    User killed;         // who ran the killed rewrite
    User next;           // who runs next
    int file_group;
    mode_t file_mode;
    mode_t folder_mode;  // the folder belongs to the owner and the file's group
};
void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.name; }

class JournalOfAnotherWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(JournalOfAnotherWriter, IsPlayedBackAndTheNextRunSortsTheFile) {
    SKIP_UNLESS_ROOT_AND_STRACE();
    const WriterCase& c = GetParam();
    Area area;
    const fs::path folder = area.folder("work", kOwner, c.file_group, c.folder_mode);
    const Bytes original = sample(folder / "BRIXEL.FON");
    Area::own(folder / "BRIXEL.FON", kOwner, c.file_group, c.file_mode);
    const Bytes sorted = expected_run(original, SortKey::WholeRecord).file;

    kill_during_rewrite(folder, c.killed, 101);
    ASSERT_TRUE(fs::exists(folder / kJournal));
    const Bytes torn = read_bytes(folder / "BRIXEL.FON");
    ASSERT_NE(torn, original);
    ASSERT_NE(torn, sorted);

    const RunResult next = run_in(folder, c.next);
    EXPECT_TRUE(sorted_ended(next)) << next.reason << "\n" << next.screen.dump();
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == sorted)
        << describe_difference(sorted, read_bytes(folder / "BRIXEL.FON"));
    EXPECT_FALSE(fs::exists(folder / kJournal));
    struct stat status {};
    ::stat((folder / "BRIXEL.FON").c_str(), &status);
    EXPECT_EQ(status.st_uid, static_cast<uid_t>(kOwner));
    EXPECT_EQ(status.st_mode & 07777, c.file_mode);
}

INSTANTIATE_TEST_SUITE_P(
    , JournalOfAnotherWriter,
    ::testing::Values(WriterCase{"RootOnTheOwnersFileThenTheOwner", kRoot, {kOwner}, kOwner, 0644, 0755},
                      WriterCase{"RootOnTheOwnersFileThenRoot", kRoot, kRoot, kOwner, 0644, 0755},
                      WriterCase{"GroupMemberThenTheOwner", {kMember, true}, {kOwner, true}, kGroup, 0660, 0770},
                      WriterCase{"GroupMemberThenAnotherMember", {kMember, true}, {kStranger, true}, kGroup, 0660, 0770}),
    CaseName());

// A run through a symbolic link is killed; a run on the file itself finds the journal,
// and the other way round.
struct NameCase {
    const char* name;
    bool killed_through_link;  // the killed run used the link, the next the file's own name
};
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class JournalFromAnotherName : public ::testing::TestWithParam<NameCase> {};

TEST_P(JournalFromAnotherName, IsFoundAndTheFileEndsSorted) {
    SKIP_UNLESS_ROOT_AND_STRACE();
    const NameCase& c = GetParam();
    Area area;
    const fs::path a = area.folder("a");
    const fs::path b = area.folder("b");
    const Bytes original = sample(a / "BRIXEL.FON");
    const Bytes sorted = expected_run(original, SortKey::WholeRecord).file;
    fs::create_symlink(a / "BRIXEL.FON", b / "BRIXEL.FON");
    kill_during_rewrite(c.killed_through_link ? b : a, kRoot, 101);
    // The journal lies beside the file the link leads to.
    ASSERT_TRUE(fs::exists(a / kJournal));
    ASSERT_NE(read_bytes(a / "BRIXEL.FON"), original);

    const RunResult next = run_in(c.killed_through_link ? a : b, kRoot);
    EXPECT_TRUE(sorted_ended(next)) << next.reason << "\n" << next.screen.dump();
    EXPECT_TRUE(read_bytes(a / "BRIXEL.FON") == sorted) << describe_difference(sorted, read_bytes(a / "BRIXEL.FON"));
    EXPECT_FALSE(fs::exists(a / kJournal));
    EXPECT_FALSE(fs::exists(b / kJournal));
    EXPECT_TRUE(fs::is_symlink(b / "BRIXEL.FON"));
}

INSTANTIATE_TEST_SUITE_P(, JournalFromAnotherName,
                         ::testing::Values(NameCase{"KilledThroughASymbolicLink", true},
                                           NameCase{"KilledOnTheFileALinkLeadsTo", false}),
                         CaseName());

// A file of two names is never rewritten: through either name the file message, the file
// untouched and the reason; a run cut short before the second name was added is mended
// by the next run through the first name, and the file is still not rewritten. A note
// planted where earlier versions looked for one leads nowhere.
const std::string kTwoNames = "phonsort: BRIXEL.FON has 2 names (hard links); phonsort rewrites a file only when it "
                              "has one name, so that a cut-short run is always mended by the next. Copy it to a file "
                              "of its own, or remove the other name.";

TEST(MoreNames, AFileOfTwoNamesIsRefusedThroughEitherAndLeftAsItIs) {
    SKIP_UNLESS_ROOT_AND_STRACE();
    Area area;
    const fs::path a = area.folder("a");
    const fs::path b = area.folder("b");
    const Bytes original = sample(a / "BRIXEL.FON");
    fs::create_hard_link(a / "BRIXEL.FON", b / "BRIXEL.FON");
    // A decoy of another user's beside the second name, which a note once could lead to.
    write_bytes(b / "precious", to_bytes("keep"));
    for (const fs::path& folder : {a, b}) {
        const RunResult run = run_in(folder, kRoot);
        ASSERT_EQ(run.status, 0) << run.screen.dump();
        EXPECT_TRUE(row_holds(without_reason_line(run.screen), 20, 12, kFileTrouble)) << run.screen.dump();
        EXPECT_EQ(run.reason, kTwoNames);
        EXPECT_TRUE(read_bytes(a / "BRIXEL.FON") == original);
        EXPECT_FALSE(fs::exists(folder / kJournal));
    }
    EXPECT_EQ(fs::hard_link_count(a / "BRIXEL.FON"), 2u);
    EXPECT_EQ(read_bytes(b / "precious"), to_bytes("keep"));
}

TEST(MoreNames, ASecondNameAddedAfterACutShortRunLeavesItToTheFirstNamesJournal) {
    SKIP_UNLESS_ROOT_AND_STRACE();
    Area area;
    const fs::path a = area.folder("a");
    const fs::path b = area.folder("b");
    const Bytes original = sample(a / "BRIXEL.FON");
    kill_during_rewrite(a, kRoot, 101);
    const Bytes torn = read_bytes(a / "BRIXEL.FON");
    ASSERT_NE(torn, original);
    fs::create_hard_link(a / "BRIXEL.FON", b / "BRIXEL.FON");

    // Through the new name: nothing there to play back, and no rewrite.
    const RunResult through_second = run_in(b, kRoot);
    EXPECT_EQ(through_second.reason, kTwoNames);
    EXPECT_TRUE(read_bytes(a / "BRIXEL.FON") == torn);
    EXPECT_TRUE(fs::exists(a / kJournal));
    // Through the first: the journal mends the file, which is then left as it was.
    const RunResult through_first = run_in(a, kRoot);
    EXPECT_EQ(through_first.reason, kTwoNames);
    EXPECT_TRUE(read_bytes(a / "BRIXEL.FON") == original) << describe_difference(original, read_bytes(a / "BRIXEL.FON"));
    EXPECT_FALSE(fs::exists(a / kJournal));
}

// Journals that must not be played back: the file message, both files as they were, and
// the reason on the error stream.
struct RefusalCase {
    const char* name;
    // Leaves a journal (or something under its name) in the folder; gives the reason expected.
    std::string (*prepare)(const Area& area, const fs::path& folder);
    User runner;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// A real journal: the one a rewrite of the owner's sample leaves when it is killed.
void leave_journal(const fs::path& folder) {
    sample(folder / "BRIXEL.FON");
    Area::own(folder / "BRIXEL.FON", kOwner, kOwner, 0644);
    kill_during_rewrite(folder, kRoot, 101);
}

class RefusedJournal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedJournal, ShowsTheFileMessageTouchesNothingAndSaysWhy) {
    SKIP_UNLESS_ROOT_AND_STRACE();
    const RefusalCase& c = GetParam();
    Area area;
    const fs::path folder = area.folder("work", kOwner, kOwner, 0755);
    const std::string expected_reason = c.prepare(area, folder);
    if (HasFatalFailure()) {
        return;
    }
    const Bytes file_before = read_bytes(folder / "BRIXEL.FON");
    // The journal beside BRIXEL.FON, or beside the file it leads to.
    const fs::path journal = fs::exists(folder / "DIAL.DAT") ? folder / "DIAL.DAT-journal" : folder / kJournal;
    const bool journal_is_file = fs::is_regular_file(fs::symlink_status(journal));
    const Bytes journal_before = journal_is_file ? read_bytes(journal) : Bytes{};

    const RunResult run = run_in(folder, c.runner);
    ASSERT_EQ(run.status, 0) << run.screen.dump();
    const Screen screen = without_reason_line(run.screen);
    EXPECT_TRUE(row_holds(screen, 20, 12, kFileTrouble)) << screen.dump();
    EXPECT_EQ(run.reason, "phonsort: " + expected_reason);
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == file_before) << "the directory file was changed";
    if (journal_is_file) {
        EXPECT_TRUE(read_bytes(journal) == journal_before) << "the journal was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    , RefusedJournal,
    ::testing::Values(
        RefusalCase{"OfAUserWhoCannotWriteTheFile",
                    [](const Area&, const fs::path& folder) {
                        leave_journal(folder);
                        Area::own(folder / kJournal, kStranger, kStranger, 0644);
                        return std::string("BRIXEL.FON-journal belongs to user 2002, who cannot write BRIXEL.FON; "
                                           "it was not played back. Remove it if you did not put it there.");
                    },
                    {kOwner}},
        RefusalCase{"OfAGroupMemberOnAFileTheGroupCannotWrite",
                    [](const Area&, const fs::path& folder) {
                        leave_journal(folder);
                        Area::own(folder / "BRIXEL.FON", kOwner, kGroup, 0640);
                        Area::own(folder / kJournal, kMember, kGroup, 0640);
                        return std::string("BRIXEL.FON-journal belongs to user 2001, who cannot write BRIXEL.FON; "
                                           "it was not played back. Remove it if you did not put it there.");
                    },
                    {kOwner, true}},
        RefusalCase{"OfAShorterFile",
                    [](const Area&, const fs::path& folder) {
                        // A run on a missing file, killed at its first record: the journal says 0 bytes.
                        kill_during_rewrite(folder, kRoot, 2);
                        Bytes longer = sample(folder / "BRIXEL.FON");
                        append(longer, Bytes(20016 - longer.size(), 'L'));
                        write_bytes(folder / "BRIXEL.FON", longer);
                        return std::string("BRIXEL.FON-journal was left by a file of 0 bytes, but BRIXEL.FON has "
                                           "20016; it was not played back. Move it away (do not remove it) if it "
                                           "does not belong to BRIXEL.FON.");
                    },
                    kRoot},
        RefusalCase{"JournalWithASecondName",
                    [](const Area& area, const fs::path& folder) {
                        leave_journal(folder);
                        fs::create_hard_link(folder / kJournal, area.folder("elsewhere") / "copy");
                        return std::string("BRIXEL.FON-journal has 2 names; it was not played back. Remove its other "
                                           "names, not the journal, if you did not make them.");
                    },
                    kRoot},
        RefusalCase{"AnotherProgramsFileBesideTheFileALinkLeadsTo",
                    [](const Area&, const fs::path& folder) {
                        // Say a database's hot journal beside the file BRIXEL.FON leads to:
                        // not ours to remove.
                        sample(folder / "DIAL.DAT");
                        fs::create_symlink("DIAL.DAT", folder / "BRIXEL.FON");
                        write_bytes(folder / "DIAL.DAT-journal", to_bytes("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7 hot journal"));
                        return fs::canonical(folder).string() +
                               "/DIAL.DAT-journal is no journal of phonsort; it was not played back. Move it away if "
                               "another program made it.";
                    },
                    kRoot},
        RefusalCase{"AFolderUnderItsName",
                    [](const Area&, const fs::path& folder) {
                        sample(folder / "BRIXEL.FON");
                        fs::create_directory(folder / kJournal);
                        return std::string("BRIXEL.FON-journal is not a plain file; it was not played back. Remove "
                                           "it, or move it away, if you did not put it there.");
                    },
                    kRoot},
        RefusalCase{"BesideALinksTargetWithControlBytesInItsName",
                    [](const Area& area, const fs::path& folder) {
                        // The target's folder is root's: the owner may write the file, not a journal.
                        const fs::path hostile = area.folder("x\x1b[2J\x1b]2;pwned\x07", 0, 0, 0755);
                        sample(hostile / "BRIXEL.FON");
                        Area::own(hostile / "BRIXEL.FON", kOwner, kOwner, 0644);
                        fs::create_symlink(hostile / "BRIXEL.FON", folder / "BRIXEL.FON");
                        return "cannot create the journal " + fs::canonical(hostile.parent_path()).string() +
                               "/x\\x1B[2J\\x1B]2;pwned\\x07/BRIXEL.FON-journal: Permission denied";
                    },
                    {kOwner}},
        RefusalCase{"AFolderWhereNoJournalCanBeMade",
                    [](const Area&, const fs::path& folder) {
                        sample(folder / "BRIXEL.FON");
                        Area::own(folder / "BRIXEL.FON", kOwner, kOwner, 0644);
                        Area::own(folder, kOwner, kOwner, 0555);
                        return std::string("cannot create the journal BRIXEL.FON-journal: Permission denied");
                    },
                    {kOwner}}),
    CaseName());

// A link another user planted in a folder shared as /tmp is, leading to a file of root's:
// the kernel follows such a link for no one but its owner (fs.protected_symlinks), and a
// run as root there must not follow it either, nor write beside the file it leads to.
// A power cut before the journal's flush can leave it its length and some of its sectors,
// not the first: the file was never touched, so the journal is removed, the sort goes on,
// and one line after the screen is given back says so.
TEST(TornJournal, IsRemovedTheSortGoesOnAndALineSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << phonsort::skips::kNeedsRoot;
    Area area;
    const fs::path folder = area.folder("work", 0, 0, 0755);
    const Bytes before = sample(folder / "BRIXEL.FON");
    Bytes torn(512, '\0');
    append(torn, Bytes(before.begin() + 492, before.begin() + 9600));
    append(torn, Bytes(4, '\x5A'));
    write_bytes(folder / kJournal, torn);
    const RunResult run = run_in(folder, kRoot);
    ASSERT_EQ(run.status, 0) << run.screen.dump();
    const std::string said = joined_rows(run.screen, 2);
    EXPECT_EQ(said, "phonsort: BRIXEL.FON-journal was left incomplete by a run stopped while it wrote it, before "
                    "BRIXEL.FON was changed; it was removed.")
        << run.screen.dump();
    EXPECT_FALSE(fs::exists(folder / kJournal));
    EXPECT_FALSE(read_bytes(folder / "BRIXEL.FON") == before) << "the file was not sorted";
}

TEST(PlantedLink, InASharedStickyFolderIsNotFollowedForRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << phonsort::skips::kNeedsRoot;
    std::ifstream setting("/proc/sys/fs/protected_symlinks");
    int guarded = 0;
    if (!(setting >> guarded) || guarded != 1)
        GTEST_SKIP() << "need fs.protected_symlinks = 1, which is off here: as root, sysctl fs.protected_symlinks=1 includes it";
    Area area;
    const fs::path shared = area.folder("shared", 0, 0, 01777);
    const fs::path roots = area.folder("roots", 0, 0, 0755);
    const Bytes settings = to_bytes("root:x:0:0:root:/root:/bin/sh\n");
    write_bytes(roots / "settings", settings);
    const std::string stranger = std::to_string(kStranger);
    ASSERT_EQ(run_command({"setpriv", "--reuid=" + stranger, "--regid=" + stranger, "--clear-groups", "ln", "-s",
                           (roots / "settings").string(), (shared / "BRIXEL.FON").string()})
                  .status,
              0);

    const RunResult run = run_in(shared, kRoot);
    ASSERT_EQ(run.status, 0) << run.screen.dump();
    EXPECT_TRUE(row_holds(without_reason_line(run.screen), 20, 12, kFileTrouble)) << run.screen.dump();
    EXPECT_EQ(run.reason, "phonsort: BRIXEL.FON: cannot follow the link: Permission denied");
    EXPECT_TRUE(read_bytes(roots / "settings") == settings) << "root's file was written through the link";
    EXPECT_FALSE(fs::exists(roots / "settings-journal"));
}


// Runs a command as `user` (a test user); true when it succeeded.
bool as(const User& user, std::vector<std::string> command) {
    std::vector<std::string> words = as_user(user);
    words.insert(words.end(), command.begin(), command.end());
    return run_command(words).status == 0;
}

// Waits until `done` holds, for at most 10 s.
bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool holds_open(const fs::path& file) {
    // The run is the only phonsort in this test's folder: look through every process.
    std::error_code ignored;
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
            if (fs::read_symlink(fd.path(), ignored) == file) {
                return true;
            }
        }
    }
    return false;
}

#define SKIP_UNLESS_TEST_USERS(...)                                                   \
    SKIP_UNLESS_ROOT_AND_STRACE();                                                    \
    if (run_command({"setfacl", "--version"}).status != 0) GTEST_SKIP() << "no setfacl"; \
    __VA_ARGS__

// B's folder holds the file a link of root's leads to; while root's run is held, B renames
// that folder away and puts a link to C's private folder (or to a folder of root's) in its
// place. Every step after the open goes through the folder the run found: the other
// folder is never touched, and no journal of the run ever lies there.
struct SwapCase {
    const char* name;
    const char* held_at;   // the calls the run is held at (the first of each) while B swaps
    std::optional<int> killed_at;
    bool into_roots_folder;  // the link B puts in place leads to an empty folder of root's
};
void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

class FolderSwap : public ::testing::TestWithParam<SwapCase> {};

TEST_P(FolderSwap, NeverReachesTheFolderPutInItsPlace) {
    SKIP_UNLESS_TEST_USERS();
    const SwapCase& c = GetParam();
    const std::optional<User> b = test_user("b");
    const std::optional<User> other = test_user("c");
    ASSERT_TRUE(b && other) << "useradd failed";
    Area area;
    const fs::path home = area.folder("b", b->id, b->group, 0755);
    const fs::path d = home / "d";
    ASSERT_TRUE(as(*b, {"mkdir", d.string()}));
    const Bytes original = sample(d / "BRIXEL.FON");
    Area::own(d / "BRIXEL.FON", b->id, b->group, 0644);
    const Bytes sorted = expected_run(original, SortKey::WholeRecord).file;
    // C's private folder, with a hot journal of C's own.
    const fs::path private_folder = area.folder("c", other->id, other->group, 0700);
    const Bytes journal_of_c = to_bytes("PHSJRNL1 C's only copy of the old entries");
    write_bytes(private_folder / kJournal, journal_of_c);
    Area::own(private_folder / kJournal, other->id, other->group, 0600);
    const fs::path roots = area.folder("roots", 0, 0, 0755);
    const fs::path work = area.folder("work");
    fs::create_symlink(d / "BRIXEL.FON", work / "BRIXEL.FON");

    bool swapped = false;
    Interference interference{c.killed_at, c.held_at, [&] {
        // Held at the commit's removal once every record is written and the journal is
        // still there; at the lock just after the open, before any journal is made.
        const bool reached =
            c.killed_at ? wait_for([&] { return holds_open(fs::canonical(d / "BRIXEL.FON")); })
                        : wait_for([&] { return read_bytes(d / "BRIXEL.FON") == sorted && fs::exists(d / kJournal); });
        swapped = reached && !(c.killed_at && fs::exists(d / kJournal)) &&
                  as(*b, {"mv", d.string(), (home / "d.old").string()}) &&
                  as(*b, {"ln", "-s", (c.into_roots_folder ? roots : private_folder).string(), d.string()});
    }, {}};
    const RunResult run = run_in(work, kRoot, interference);
    ASSERT_TRUE(swapped) << "the run was not held where the swap is made\n" << run.screen.dump();
    ASSERT_TRUE(fs::exists(private_folder / kJournal)) << "C's journal was removed";
    EXPECT_EQ(read_bytes(private_folder / kJournal), journal_of_c) << "C's journal was changed";
    EXPECT_EQ(std::distance(fs::directory_iterator(private_folder), fs::directory_iterator()), 1)
        << "something was made in C's folder";
    EXPECT_TRUE(fs::is_empty(roots)) << "something was made in root's folder";
    const fs::path moved = home / "d.old";
    if (c.killed_at) {
        // The journal of the cut-short run lies beside the file, in B's folder, and mends it.
        ASSERT_EQ(run.status, 128 + 9) << run.screen.dump();
        EXPECT_TRUE(fs::exists(moved / kJournal));
        const RunResult next = run_in(moved, kRoot);
        EXPECT_TRUE(sorted_ended(next)) << next.reason;
    } else {
        EXPECT_TRUE(sorted_ended(run)) << run.reason << "\n" << run.screen.dump();
    }
    EXPECT_TRUE(read_bytes(moved / "BRIXEL.FON") == sorted) << describe_difference(sorted, read_bytes(moved / "BRIXEL.FON"));
    EXPECT_FALSE(fs::exists(moved / kJournal));
}

INSTANTIATE_TEST_SUITE_P(, FolderSwap,
                         ::testing::Values(SwapCase{"AtTheCommit", "unlink,unlinkat", std::nullopt, false},
                                           SwapCase{"BeforeTheJournalIsMade", "flock", 101, true}),
                         CaseName());

// A file of the owner's that the access list lets another user write, in a folder the list
// lets that user write too; the writer's run was killed in mid-rewrite, leaving its journal.
class AccessList : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_TEST_USERS();
        owner = test_user("own");
        writer = test_user("acl");
        ASSERT_TRUE(owner && writer) << "useradd failed";
        folder = area.folder("work", owner->id, owner->group, 0755);
        const std::string writer_name = "storage18acl";
        ASSERT_EQ(run_command({"setfacl", "-m", "u:" + writer_name + ":rwx", folder.string()}).status, 0);
        original = sample(folder / "BRIXEL.FON");
        Area::own(folder / "BRIXEL.FON", owner->id, owner->group, 0644);
        ASSERT_EQ(run_command({"setfacl", "-m", "u:" + writer_name + ":rw", (folder / "BRIXEL.FON").string()}).status,
                  0);
        kill_during_rewrite(folder, *writer, 101);
    }

    // The user's run plays the journal back and sorts the file.
    void mended_by(const User& user) {
        const RunResult next = run_in(folder, user);
        EXPECT_TRUE(sorted_ended(next)) << next.reason << "\n" << next.screen.dump();
        const Bytes sorted = expected_run(original, SortKey::WholeRecord).file;
        EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == sorted)
            << describe_difference(sorted, read_bytes(folder / "BRIXEL.FON"));
        EXPECT_FALSE(fs::exists(folder / kJournal));
    }

    std::optional<User> owner, writer;
    Area area;
    fs::path folder;
    Bytes original;
};

// The owner's next run trusts the writer's journal as the kernel does, plays it back and
// sorts the file.
TEST_F(AccessList, AJournalOfAUserItLetsWriteIsPlayedBackByTheOwnersNextRun) {
    struct stat journal {};
    ASSERT_EQ(::stat((folder / kJournal).c_str(), &journal), 0);
    ASSERT_EQ(journal.st_uid, static_cast<uid_t>(writer->id));
    mended_by(*owner);
}

// Where libacl cannot be loaded, the access list of another user's journal is not guessed
// at: the owner's run stops with the reason and leaves file and journal as they are, and
// the next run that can read the list mends the file.
TEST_F(AccessList, AListThatCannotBeReadLeavesTheJournalForARunThatCan) {
    const Bytes torn = read_bytes(folder / "BRIXEL.FON");
    const RunResult unread = run_in(folder, *owner, Interference{{}, {}, {}, {{"LD_PRELOAD", WITHOUT_LIBACL}}});
    EXPECT_EQ(unread.status, 0);
    EXPECT_EQ(unread.reason, "phonsort: BRIXEL.FON: cannot look at it: its access list cannot be read (libacl.so.1 "
                             "could not be loaded); install libacl1");
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == torn);
    EXPECT_TRUE(fs::exists(folder / kJournal));
    mended_by(*owner);
}

// In root's folder the owner may write the file but not remove names. Root's run is
// killed; a writer by the access list can neither remove nor empty the owner's journal
// and leaves it alone; the owner's run plays it back and empties it; the owner's edit
// made afterwards survives root's next sort.
TEST(UnremovableJournal, IsEmptiedAfterThePlaybackAndAnEditMadeThenSurvives) {
    SKIP_UNLESS_TEST_USERS();
    const std::optional<User> owner = test_user("own");
    const std::optional<User> writer = test_user("acl");
    ASSERT_TRUE(owner && writer) << "useradd failed";
    Area area;
    const fs::path folder = area.folder("roots", 0, 0, 0755);
    const Bytes original = sample(folder / "BRIXEL.FON");
    Area::own(folder / "BRIXEL.FON", owner->id, owner->group, 0644);
    ASSERT_EQ(run_command({"setfacl", "-m", "u:storage18acl:rw", (folder / "BRIXEL.FON").string()}).status, 0);
    kill_during_rewrite(folder, kRoot, 101);
    const Bytes torn = read_bytes(folder / "BRIXEL.FON");
    ASSERT_NE(torn, original);

    const RunResult refused = run_in(folder, *writer);
    EXPECT_EQ(refused.reason,
              "phonsort: BRIXEL.FON-journal belongs to user storage18own and can be neither removed nor emptied here "
              "(Permission denied); it was not played back. User storage18own or root must run phonsort to restore "
              "the old entries of BRIXEL.FON before the file is changed.");
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == torn);

    const RunResult mended = run_in(folder, *owner);
    EXPECT_EQ(mended.reason,
              "phonsort: BRIXEL.FON-journal was played back: BRIXEL.FON holds its old entries again. The journal "
              "cannot be removed here (Permission denied), so it was emptied; remove it, or have user storage18own or "
              "root remove it, before the next sort.");
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == original) << describe_difference(original, read_bytes(folder / "BRIXEL.FON"));
    ASSERT_TRUE(fs::exists(folder / kJournal));
    EXPECT_EQ(fs::file_size(folder / kJournal), 0u);

    // The owner's edit: a new first entry.
    Bytes edited = original;
    const Bytes entry = record(RecordFields("Aardvark Edited Board", "555-0001"));
    std::copy(entry.begin(), entry.end(), edited.begin());
    write_bytes(folder / "BRIXEL.FON", edited);
    // Root may remove the emptied journal: it goes, with a line saying what it was.
    const RunResult sort = run_in(folder, kRoot);
    ASSERT_EQ(sort.status, 0) << sort.screen.dump();
    const std::string said = joined_rows(sort.screen, 2);
    EXPECT_EQ(said,
              "phonsort: BRIXEL.FON-journal was empty (emptied after it was played back, or made by a run stopped "
              "before it wrote anything); it restored nothing and was removed.")
        << sort.screen.dump();
    const Bytes expected = expected_run(edited, SortKey::WholeRecord).file;
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == expected) << describe_difference(expected, read_bytes(folder / "BRIXEL.FON"));
    EXPECT_FALSE(fs::exists(folder / kJournal));
}

}  // namespace
}  // namespace phonsort::e2e
