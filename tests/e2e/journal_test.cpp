// The rollback journal against other users, other names and other files, with the real
// binary on the real file system: a run killed half-way through its rewrite (strace kills
// it as it enters a chosen write) and then a run by someone else or through another name
// must end with the sorted file; a journal that cannot belong must be refused, with the
// file message, both files untouched and one line on the error stream saying why.
// Other users are numeric ids without names, taken with setpriv; that needs root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "directory_fixture.h"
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
    Area() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/phonsort-journal.XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
            ::chmod(path_.c_str(), 0755);
        }
    }
    ~Area() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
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
    fs::path path_;
};

// Who runs the program: root, or one of the numeric users, in the file's group or not.
struct User {
    int id = 0;
    bool in_group = false;
};
constexpr User kRoot{};

std::vector<std::string> as_user(const User& user) {
    if (user.id == 0) {
        return {};
    }
    const std::string id = std::to_string(user.id);
    return {"setpriv", "--reuid=" + id, "--regid=" + id,
            user.in_group ? "--groups=" + std::to_string(kGroup) : "--clear-groups"};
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

RunResult run_in(const fs::path& folder, const User& user, std::optional<int> killed_at = {}) {
    TmuxSession session;
    // Other users must reach the folder and the terminal's scratch files.
    ::chmod(session.scratch_dir().c_str(), 0755);
    Launch launch;
    if (killed_at) {
        launch.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                          "inject=pwrite64:signal=SIGKILL:when=" + std::to_string(*killed_at)};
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
    if (!killed_at) {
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

// Starts a sort in `folder` and kills it as it enters the given write (the first write
// is the journal's; with a second name the note's comes next; then records 1 to 200).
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

// A run through one name is killed; a run through the other name finds the journal.
struct NameCase {
    const char* name;
    bool hard_link;
    bool killed_through_link;  // the killed run used the second name, the next the first
};
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

// Where the note of a hot journal of a file with several names is kept.
fs::path note_of(const fs::path& file) {
    struct stat status {};
    ::stat(file.c_str(), &status);
    return "/var/tmp/phonsort-journals/" + std::to_string(status.st_dev) + "-" + std::to_string(status.st_ino);
}

class JournalFromAnotherName : public ::testing::TestWithParam<NameCase> {};

TEST_P(JournalFromAnotherName, IsFoundAndTheFileEndsSorted) {
    SKIP_UNLESS_ROOT_AND_STRACE();
    const NameCase& c = GetParam();
    Area area;
    const fs::path a = area.folder("a");
    const fs::path b = area.folder("b");
    const Bytes original = sample(a / "BRIXEL.FON");
    const Bytes sorted = expected_run(original, SortKey::WholeRecord).file;
    // A note that another test's file left under the same inode is not this test's.
    std::error_code ignored;
    fs::remove(note_of(a / "BRIXEL.FON"), ignored);
    if (c.hard_link) {
        fs::create_hard_link(a / "BRIXEL.FON", b / "BRIXEL.FON");
    } else {
        fs::create_symlink(a / "BRIXEL.FON", b / "BRIXEL.FON");
    }
    const fs::path killed_in = c.killed_through_link ? b : a;
    const fs::path next_in = c.killed_through_link ? a : b;

    // With a second name the note of the journal is the second write.
    kill_during_rewrite(killed_in, kRoot, c.hard_link ? 102 : 101);
    // The journal lies beside the name used, or beside the file a link leads to.
    const fs::path journal = (c.hard_link ? killed_in : a) / kJournal;
    ASSERT_TRUE(fs::exists(journal));
    ASSERT_NE(read_bytes(a / "BRIXEL.FON"), original);

    const RunResult next = run_in(next_in, kRoot);
    EXPECT_TRUE(sorted_ended(next)) << next.reason << "\n" << next.screen.dump();
    EXPECT_TRUE(read_bytes(a / "BRIXEL.FON") == sorted) << describe_difference(sorted, read_bytes(a / "BRIXEL.FON"));
    EXPECT_FALSE(fs::exists(a / kJournal));
    EXPECT_FALSE(fs::exists(b / kJournal));
    EXPECT_EQ(c.hard_link ? fs::hard_link_count(b / "BRIXEL.FON") : 1u, c.hard_link ? 2u : 1u);
    EXPECT_EQ(fs::is_symlink(b / "BRIXEL.FON"), !c.hard_link);
    if (c.hard_link) {
        EXPECT_FALSE(fs::exists(note_of(a / "BRIXEL.FON"))) << "the note of the journal stayed behind";
    }
}

INSTANTIATE_TEST_SUITE_P(, JournalFromAnotherName,
                         ::testing::Values(NameCase{"KilledThroughASymbolicLink", false, true},
                                           NameCase{"KilledOnTheFileALinkLeadsTo", false, false},
                                           NameCase{"KilledThroughASecondHardLink", true, true},
                                           NameCase{"KilledThroughTheFirstHardLink", true, false}),
                         CaseName());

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
                                           "20016; it was not played back. Remove it if it does not belong to "
                                           "BRIXEL.FON.");
                    },
                    kRoot},
        RefusalCase{"WithASecondName",
                    [](const Area& area, const fs::path& folder) {
                        leave_journal(folder);
                        fs::create_hard_link(folder / kJournal, area.folder("elsewhere") / "copy");
                        return std::string("BRIXEL.FON-journal has 2 names; it was not played back. Remove it if "
                                           "you did not make those names.");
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
    if (::geteuid() != 0) GTEST_SKIP() << "the run is made as root here, as the other journal runs";
    Area area;
    const fs::path folder = area.folder("work", 0, 0, 0755);
    const Bytes before = sample(folder / "BRIXEL.FON");
    Bytes torn(512, '\0');
    append(torn, Bytes(before.begin() + 492, before.begin() + 9600));
    append(torn, Bytes(4, '\x5A'));
    write_bytes(folder / kJournal, torn);
    const RunResult run = run_in(folder, kRoot);
    ASSERT_EQ(run.status, 0) << run.screen.dump();
    std::string said;
    for (int row = 2; row <= Screen::kRows; ++row) {
        said += run.screen.row_text(row);
    }
    said = said.substr(0, said.find_last_not_of(' ') + 1);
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

}  // namespace
}  // namespace phonsort::e2e
