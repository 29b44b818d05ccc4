// The rollback journal against other users, other names and other files, with the real
// binary on the real file system: a run killed half-way through its rewrite (strace kills
// it as it enters a chosen write) and then a run by someone else or through another name
// must end with the sorted file; a journal that cannot belong must be refused, with the
// file message, both files untouched and one line on the error stream saying why.
// Other users are numeric ids without names, or test users made with useradd (for access
// lists and reasons that name them), taken with setpriv; that needs root. Where another
// user swaps folders under a run, strace holds the run at a chosen call while it is done.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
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
#include "journal_runs.h"
#include "directory/rollback_journal.h"

namespace phonsort::e2e {
namespace {

// Someone other than the file's owner, allowed to write it, is killed in mid-rewrite;
// the next run, by the owner or another who may write the file, plays the journal back
// and sorts the file. The members are users of the user database in a group of it, which
// is what a journal is trusted by.
enum class Who { Root, Owner, Member, OtherMember };
struct WriterCase {
    const char* name;
    Who killed;          // who ran the killed rewrite
    Who next;            // who runs next
    bool team_file;      // the file is of the members' group, else of the owner's own
    mode_t file_mode;
    mode_t folder_mode;  // the folder belongs to the owner and the file's group
};
void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.name; }

class JournalOfAnotherWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(JournalOfAnotherWriter, IsPlayedBackAndTheNextRunSortsTheFile) {
    SKIP_UNLESS_TEST_USERS();
    const WriterCase& c = GetParam();
    const std::optional<int> team = test_group("team");
    const std::optional<User> owner = test_user("own");
    const std::optional<User> member = test_user("mem");
    const std::optional<User> other_member = test_user("mem2");
    ASSERT_TRUE(team && owner && member && other_member && set_membership("own", "team", true) &&
                set_membership("mem", "team", true) && set_membership("mem2", "team", true));
    const auto user = [&](Who who) {
        switch (who) {
        case Who::Root: return kRoot;
        case Who::Owner: return *owner;
        case Who::Member: return *member;
        case Who::OtherMember: return *other_member;
        }
        return kRoot;
    };
    const auto name = [&](Who who) {
        return who == Who::Root ? "root" : who == Who::Owner ? "storage18own" : who == Who::Member ? "storage18mem" : "storage18mem2";
    };
    const int file_group = c.team_file ? *team : owner->group;
    Area area;
    const fs::path folder = area.folder("work", owner->id, file_group, c.folder_mode);
    const Bytes original = sample(folder / "BRIXEL.FON");
    Area::own(folder / "BRIXEL.FON", owner->id, file_group, c.file_mode);
    const Bytes sorted = expected_run(original, SortKey::WholeRecord).file;

    kill_during_rewrite(folder, user(c.killed), 101);
    ASSERT_TRUE(fs::exists(folder / kJournal));
    const Bytes torn = read_bytes(folder / "BRIXEL.FON");
    ASSERT_NE(torn, original);
    ASSERT_NE(torn, sorted);

    // Root's journal goes to the file's owner.
    const RunResult next = run_in(folder, user(c.next));
    EXPECT_TRUE(played_back_and_sorted(next, name(c.killed == Who::Root ? Who::Owner : c.killed)));
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == sorted)
        << describe_difference(sorted, read_bytes(folder / "BRIXEL.FON"));
    EXPECT_FALSE(fs::exists(folder / kJournal));
    struct stat status {};
    ::stat((folder / "BRIXEL.FON").c_str(), &status);
    EXPECT_EQ(status.st_uid, static_cast<uid_t>(owner->id));
    EXPECT_EQ(status.st_mode & 07777, c.file_mode);
}

INSTANTIATE_TEST_SUITE_P(
    , JournalOfAnotherWriter,
    ::testing::Values(WriterCase{"RootOnTheOwnersFileThenTheOwner", Who::Root, Who::Owner, false, 0644, 0755},
                      WriterCase{"RootOnTheOwnersFileThenRoot", Who::Root, Who::Root, false, 0644, 0755},
                      WriterCase{"GroupMemberThenTheOwner", Who::Member, Who::Owner, true, 0660, 0770},
                      WriterCase{"GroupMemberThenAnotherMember", Who::Member, Who::OtherMember, true, 0660, 0770},
                      WriterCase{"GroupMemberThenRoot", Who::Member, Who::Root, true, 0660, 0770}),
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
    // Through the link, the journal and the file are named where they lie.
    const std::string there = c.killed_through_link ? "" : fs::canonical(a).string() + "/";
    EXPECT_TRUE(played_back_and_sorted(next, "root", there + "BRIXEL.FON-journal", there + "BRIXEL.FON"));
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
        RefusalCase{"OfAnotherVersion",
                    [](const Area&, const fs::path& folder) {
                        // A journal of a later format: the magic's family, version 2, its
                        // checksum right, and what this version cannot read.
                        sample(folder / "BRIXEL.FON");
                        Bytes journal = to_bytes("PHSJRNL2 a header of another version");
                        append(journal, read_bytes(folder / "BRIXEL.FON"));
                        const std::uint32_t sum = crc32(journal);
                        for (int i = 0; i < 4; ++i) {
                            journal.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
                        }
                        write_bytes(folder / kJournal, journal);
                        return std::string("BRIXEL.FON-journal was made by another version of phonsort; run that "
                                           "version, or remove it if BRIXEL.FON holds what it should: the journal may "
                                           "be the only copy of its entries from before a run that was cut short.");
                    },
                    kRoot},
        RefusalCase{"AFolderWhereNoJournalCanBeMade",
                    [](const Area&, const fs::path& folder) {
                        sample(folder / "BRIXEL.FON");
                        Area::own(folder / "BRIXEL.FON", kOwner, kOwner, 0644);
                        Area::own(folder, kOwner, kOwner, 0555);
                        return std::string("cannot create the journal BRIXEL.FON-journal: Permission denied");
                    },
                    {kOwner}}),
    CaseName());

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

// A link another user planted in a folder shared as /tmp is, leading to a file of root's:
// the kernel follows such a link for no one but its owner (fs.protected_symlinks), and a
// run as root there must not follow it either, nor write beside the file it leads to.
TEST(PlantedLink, InASharedStickyFolderIsNotFollowedForRoot) {
    // The rule holds whatever fs.protected_symlinks says: the program keeps it itself.
    if (::geteuid() != 0) GTEST_SKIP() << phonsort::skips::kNeedsRoot;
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


// What is no regular file under the name, or where a link leads, is refused by its look-up
// and never opened: a writer waiting on a FIFO there is still waiting after the run.
TEST(NoPlainFile, IsRefusedWithoutBeingOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << phonsort::skips::kNeedsRoot;
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "through a link" : "under the name");
        Area area;
        const fs::path folder = area.folder("work");
        const fs::path fifo = through_link ? area.folder("elsewhere") / "PIPE" : folder / "BRIXEL.FON";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        if (through_link) {
            fs::create_symlink(fifo, folder / "BRIXEL.FON");
        }
        const pid_t writer = ::fork();
        if (writer == 0) {
            // Blocks until someone opens the FIFO for reading.
            const int fd = ::open(fifo.c_str(), O_WRONLY);
            ::_exit(fd >= 0 ? 0 : 1);
        }
        const RunResult run = run_in(folder, kRoot);
        EXPECT_EQ(run.reason, through_link ? "phonsort: BRIXEL.FON: cannot follow the link: it leads to something that "
                                             "is not a regular file"
                                           : "phonsort: BRIXEL.FON: cannot open: not a regular file");
        int status = 0;
        EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the FIFO was opened";
        ::kill(writer, SIGKILL);
        ::waitpid(writer, &status, 0);
    }
}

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
        // Root's journal belongs to the file's owner, B.
        EXPECT_TRUE(played_back_and_sorted(next, "storage18b"));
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

}  // namespace
}  // namespace phonsort::e2e
