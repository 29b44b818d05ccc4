// A journal is trusted against other users on the real file system, by the user database
// only: the stranger's journal planted beside a file, by a member's run and by root's; a
// former member's; the journal's own access under a folder's default list; a journal the
// file system keeps as it is; and the file's name taken away while a run rewrites it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "directory/rollback_journal.h"
#include "directory_fixture.h"
#include "journal_runs.h"
#include "screen_checks.h"
#include "tmux_session.h"
#include "tool_checks.h"

namespace phonsort::e2e {
namespace {

// A valid journal of 200 records of the stranger's own text, for a file of 9600 bytes.
Bytes strangers_journal() {
    std::vector<std::uint8_t> records;
    for (int n = 0; n < 200; ++n) {
        append(records, record(RecordFields("Stranger's own entry", "666-" + std::to_string(1000 + n))));
    }
    return encode_journal({records.size(), records});
}

// The reason a journal of `owner` that may not be played back gives.
std::string not_trusted(const std::string& owner, const std::string& remedy) {
    return "phonsort: BRIXEL.FON-journal belongs to user " + owner + ", who cannot write BRIXEL.FON; it was not played "
           "back. " + remedy;
}

// Runs that must stop at the file message with `reason`, leaving the file and the journal
// as they were.
void expect_refused(const fs::path& folder, const User& runner, const std::string& reason) {
    const Bytes file = read_bytes(folder / "BRIXEL.FON");
    const Bytes journal = read_bytes(folder / kJournal);
    const RunResult run = run_in(folder, runner);
    EXPECT_EQ(run.status, 0) << run.screen.dump();
    EXPECT_TRUE(row_holds(without_reason_line(run.screen), 20, 12, kFileTrouble)) << run.screen.dump();
    EXPECT_EQ(run.reason, reason);
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == file) << "the file was changed";
    EXPECT_TRUE(read_bytes(folder / kJournal) == journal) << "the journal was changed";
}

// E, in no group that may write A's file, writes a valid journal of her own beside it in a
// folder everyone may write. Neither a member's run nor root's plays it back, and neither
// is told that root could; the member, who may not remove it, is told who can.
struct StrangerCase {
    const char* name;
    bool access_list;  // the team writes the file by its list; else by its group, in a set-group folder
};
void PrintTo(const StrangerCase& c, std::ostream* out) { *out << c.name; }

class StrangersJournal : public ::testing::TestWithParam<StrangerCase> {};

TEST_P(StrangersJournal, IsRefusedByAMemberAndByRoot) {
    SKIP_UNLESS_TEST_USERS();
    const StrangerCase& c = GetParam();
    const std::optional<int> team = test_group("team");
    const std::optional<User> owner = test_user("own");
    const std::optional<User> member = test_user("mem");
    const std::optional<User> stranger = test_user("e");
    ASSERT_TRUE(team && owner && member && stranger && set_membership("mem", "team", true));
    Area area;
    const fs::path folder = area.folder("shared", 0, c.access_list ? 0 : *team, c.access_list ? 01777 : 03777);
    sample(folder / "BRIXEL.FON");
    if (c.access_list) {
        Area::own(folder / "BRIXEL.FON", owner->id, owner->group, 0640);
        ASSERT_EQ(run_command({"setfacl", "-m", "g:storage18team:rw", (folder / "BRIXEL.FON").string()}).status, 0);
    } else {
        Area::own(folder / "BRIXEL.FON", owner->id, *team, 0660);
    }
    write_bytes(folder / kJournal, strangers_journal());
    // In the set-group folder her journal gets the team's group, as any file made there.
    Area::own(folder / kJournal, stranger->id, c.access_list ? stranger->group : *team, 0644);

    expect_refused(folder, *member,
                   not_trusted("storage18e", "User storage18e, who owns it, root or the folder's owner can remove it."));
    expect_refused(folder, kRoot, not_trusted("storage18e", "Remove it if you did not put it there."));
}

INSTANTIATE_TEST_SUITE_P(, StrangersJournal,
                         ::testing::Values(StrangerCase{"WhereTheListLetsTheTeamWrite", true},
                                           StrangerCase{"InASetGroupStickyTeamFolder", false}),
                         CaseName());

// F made a file of the team's group while she was a member, left the team, then wrote a
// valid journal into it and moved it beside D's file: its group is the team's, but the
// user database no longer makes her a member, and D's run does not play it back.
TEST(FormerMember, HerJournalIsRefused) {
    SKIP_UNLESS_TEST_USERS();
    const std::optional<int> team = test_group("team");
    const std::optional<User> member = test_user("mem");
    const std::optional<User> former = test_user("fm");
    ASSERT_TRUE(team && member && former && set_membership("mem", "team", true) &&
                set_membership("fm", "team", true));
    Area area;
    const fs::path shared = area.folder("shared", 0, 0, 01777);
    const fs::path hers = area.folder("hers", former->id, former->group, 0755);
    sample(shared / "BRIXEL.FON");
    Area::own(shared / "BRIXEL.FON", member->id, *team, 0660);
    ASSERT_TRUE(as(*former, {"sh", "-c", "umask 0 && : > " + (hers / "kept").string() + " && chgrp storage18team " +
                                             (hers / "kept").string()}));
    ASSERT_TRUE(set_membership("fm", "team", false));
    write_bytes(hers / "journal", strangers_journal());
    Area::own(hers / "journal", former->id, former->group, 0644);
    ASSERT_TRUE(as(*former, {"sh", "-c", "cat " + (hers / "journal").string() + " > " + (hers / "kept").string() +
                                             " && mv " + (hers / "kept").string() + " " + (shared / kJournal).string()}));
    struct stat journal {};
    ASSERT_EQ(::stat((shared / kJournal).c_str(), &journal), 0);
    ASSERT_EQ(journal.st_gid, static_cast<gid_t>(*team)) << "the journal should keep the team's group";

    expect_refused(shared, *member,
                   not_trusted("storage18fm", "User storage18fm, who owns it, root or the folder's owner can remove it."));
}

// A folder's default list would give E read and write on every file made there; A's file
// has no list, and E may not open it. The journal of A's run carries the file's access,
// not the folder's: E cannot read it, and A's next run mends the file from it.
TEST(DefaultAccessList, GivesTheJournalNothing) {
    SKIP_UNLESS_TEST_USERS();
    const std::optional<User> owner = test_user("own");
    const std::optional<User> stranger = test_user("e");
    ASSERT_TRUE(owner && stranger);
    Area area;
    const fs::path folder = area.folder("work", owner->id, owner->group, 0755);
    ASSERT_EQ(run_command({"setfacl", "-m", "u:storage18e:rx", folder.string()}).status, 0);
    ASSERT_EQ(run_command({"setfacl", "-d", "-m", "u:storage18e:rw", folder.string()}).status, 0);
    const Bytes original = sample(folder / "BRIXEL.FON");
    ASSERT_EQ(run_command({"setfacl", "-b", (folder / "BRIXEL.FON").string()}).status, 0);
    Area::own(folder / "BRIXEL.FON", owner->id, owner->group, 0660);
    ASSERT_FALSE(as(*stranger, {"cat", (folder / "BRIXEL.FON").string()}));

    kill_during_rewrite(folder, *owner, 101);
    ASSERT_TRUE(fs::exists(folder / kJournal));
    const CommandResult list = run_command({"getfacl", "--omit-header", "--absolute-names", (folder / kJournal).string()});
    EXPECT_EQ(list.output.find("storage18e"), std::string::npos) << list.output;
    EXPECT_FALSE(as(*stranger, {"cat", (folder / kJournal).string()})) << "the stranger read the journal";
    EXPECT_FALSE(as(*stranger, {"sh", "-c", ": > " + (folder / kJournal).string()})) << "the stranger wrote the journal";

    const RunResult next = run_in(folder, *owner);
    EXPECT_TRUE(played_back_and_sorted(next, "storage18own"));
    const Bytes sorted = expected_run(original, SortKey::WholeRecord).file;
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == sorted) << describe_difference(sorted, read_bytes(folder / "BRIXEL.FON"));
}

// A journal the file system keeps as it is (immutable, append-only) could be played back
// but never removed nor emptied: it is not played back at all, and an edit made to the file
// between two runs survives both.
class MarkedJournal : public ::testing::TestWithParam<const char*> {};

TEST_P(MarkedJournal, IsNeverPlayedBackAndAnEditSurvivesTwoRuns) {
    SKIP_UNLESS_ROOT_AND_STRACE();
    Area area;
    const fs::path folder = area.folder("work");
    const Bytes original = sample(folder / "BRIXEL.FON");
    kill_during_rewrite(folder, kRoot, 101);
    const fs::path journal = folder / kJournal;
    const Bytes kept = read_bytes(journal);
    if (run_command({"chattr", std::string("+") + GetParam(), journal.string()}).status != 0) {
        GTEST_SKIP() << "this file system has no such mark";
    }
    struct Unmark {
        fs::path path;
        ~Unmark() { run_command({"chattr", "-i", "-a", path.string()}); }
    } unmark{journal};
    const std::string reason = "phonsort: BRIXEL.FON-journal of user root is marked immutable or append-only and could "
                               "never be removed; it was not played back. Root can lift the mark; then root can mend "
                               "BRIXEL.FON by running phonsort.";
    const RunResult first = run_in(folder, kRoot);
    EXPECT_EQ(first.reason, reason);
    EXPECT_TRUE(row_holds(without_reason_line(first.screen), 20, 12, kFileTrouble)) << first.screen.dump();
    Bytes edited = read_bytes(folder / "BRIXEL.FON");
    const Bytes entry = record(RecordFields("Aardvark Edited Board", "555-0001"));
    std::copy(entry.begin(), entry.end(), edited.begin());
    write_bytes(folder / "BRIXEL.FON", edited);
    const RunResult second = run_in(folder, kRoot);
    EXPECT_EQ(second.reason, reason);
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == edited) << "the edit was undone";
    EXPECT_TRUE(read_bytes(journal) == kept);
    EXPECT_NE(edited, original);
}

INSTANTIATE_TEST_SUITE_P(, MarkedJournal, ::testing::Values("i", "a"),
                         [](const ::testing::TestParamInfo<const char*>& mark) {
                             return std::string(mark.param) == "i" ? "Immutable" : "AppendOnly";
                         });

// Another program removes or renames BRIXEL.FON while the run is held at the commit's
// flush: the run notices before the commit, keeps the journal, and says what happened and
// where the sorted and the old entries are.
struct LostNameCase {
    const char* name;
    bool renamed;
};
void PrintTo(const LostNameCase& c, std::ostream* out) { *out << c.name; }

class LostName : public ::testing::TestWithParam<LostNameCase> {};

TEST_P(LostName, KeepsTheJournalAndSaysWhereTheEntriesAre) {
    SKIP_UNLESS_ROOT_AND_STRACE();
    const LostNameCase& c = GetParam();
    Area area;
    const fs::path folder = area.folder("work");
    const Bytes original = sample(folder / "BRIXEL.FON");
    const Bytes sorted = expected_run(original, SortKey::WholeRecord).file;
    bool done = false;
    // The third fsync is the file's own at the commit: the journal's and its folder's come first.
    const Interference interference{{}, "fsync:3", [&] {
        done = wait_for([&] { return fs::exists(folder / kJournal) && read_bytes(folder / "BRIXEL.FON") == sorted; }) &&
               (c.renamed ? run_command({"mv", (folder / "BRIXEL.FON").string(), (folder / "X.FON").string()})
                          : run_command({"rm", (folder / "BRIXEL.FON").string()}))
                           .status == 0;
    }, {}};
    const RunResult run = run_in(folder, kRoot, interference);
    ASSERT_TRUE(done) << "the run was not held at the commit\n" << run.screen.dump();
    EXPECT_TRUE(row_holds(without_reason_line(run.screen), 20, 12, kFileTrouble)) << run.screen.dump();
    const std::string where = c.renamed ? "renamed or moved by another program during the run; " +
                                              fs::canonical(folder).string() + "/X.FON holds the sorted entries"
                                        : "removed by another program during the run, and the sorted entries with it";
    EXPECT_EQ(run.reason, "phonsort: BRIXEL.FON was " + where +
                              ". BRIXEL.FON-journal, which was kept, holds the old entries.");
    ASSERT_TRUE(fs::exists(folder / kJournal));
    const auto journal = decode_journal(read_bytes(folder / kJournal));
    ASSERT_TRUE(journal);
    EXPECT_TRUE(Bytes(journal->saved.begin(), journal->saved.end()) == original);
    if (c.renamed) {
        EXPECT_TRUE(read_bytes(folder / "X.FON") == sorted);
    }
    EXPECT_FALSE(fs::exists(folder / "BRIXEL.FON"));
}

INSTANTIATE_TEST_SUITE_P(, LostName,
                         ::testing::Values(LostNameCase{"Removed", false}, LostNameCase{"Renamed", true}), CaseName());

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
        EXPECT_TRUE(played_back_and_sorted(next, "storage18acl"));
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
    // Beside the folder, where the owner can read it: the build's folder may be in root's
    // home, which no other user may enter, and the loader ignores a preload it cannot open.
    const fs::path preload = folder.parent_path() / "without_libacl.so";
    fs::copy_file(WITHOUT_LIBACL, preload, fs::copy_options::overwrite_existing);
    ::chmod(preload.c_str(), 0755);
    const RunResult unread = run_in(folder, *owner, Interference{{}, {}, {}, {{"LD_PRELOAD", preload.string()}}});
    EXPECT_EQ(unread.status, 0);
    EXPECT_EQ(unread.reason, "phonsort: BRIXEL.FON: cannot look at it: its access list cannot be read (libacl.so.1 "
                             "could not be loaded); install libacl1");
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == torn);
    EXPECT_TRUE(fs::exists(folder / kJournal));
    mended_by(*owner);
}

// In root's folder the owner and a writer by the access list may write the file but not
// remove names. Root's run is killed; the journal carries the file's list, so the writer
// may play it back, and empties it, since it cannot be removed; the owner's run then meets
// a journal that restores nothing and cannot be removed either, and says who can; the
// owner's edit made afterwards survives root's next sort, which removes the empty journal.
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

    const RunResult played = run_in(folder, *writer);
    EXPECT_EQ(played.reason,
              "phonsort: BRIXEL.FON-journal was played back: BRIXEL.FON holds its old entries again. The journal "
              "cannot be removed here (Permission denied), so it was emptied; have user storage18own, who owns it, "
              "root or the folder's owner remove it before the next sort.");
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == original) << describe_difference(original, read_bytes(folder / "BRIXEL.FON"));
    ASSERT_TRUE(fs::exists(folder / kJournal));
    EXPECT_EQ(fs::file_size(folder / kJournal), 0u);

    const RunResult blocked = run_in(folder, *owner);
    EXPECT_EQ(blocked.reason, "phonsort: BRIXEL.FON-journal, which restores nothing, cannot be removed here (Permission "
                              "denied). Root or the folder's owner can remove it.");
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == original);

    // The owner's edit: a new first entry.
    Bytes edited = original;
    const Bytes entry = record(RecordFields("Aardvark Edited Board", "555-0001"));
    std::copy(entry.begin(), entry.end(), edited.begin());
    write_bytes(folder / "BRIXEL.FON", edited);
    // Root may remove the emptied journal: it goes, with a line saying what it was.
    const RunResult sort = run_in(folder, kRoot);
    ASSERT_EQ(sort.status, 0) << sort.screen.dump();
    EXPECT_EQ(joined_rows(sort.screen, 2),
              "phonsort: BRIXEL.FON-journal was empty (emptied after it was played back, or made by a run stopped "
              "before it wrote anything); it restored nothing and was removed.")
        << sort.screen.dump();
    const Bytes expected = expected_run(edited, SortKey::WholeRecord).file;
    EXPECT_TRUE(read_bytes(folder / "BRIXEL.FON") == expected) << describe_difference(expected, read_bytes(folder / "BRIXEL.FON"));
    EXPECT_FALSE(fs::exists(folder / kJournal));
}

}  // namespace
}  // namespace phonsort::e2e
