// A full run over the real file system killed at every write, flush and removal (and in
// the middle of every write), and asked to terminate during each pass: the next open must
// find BRIXEL.FON as it was before or fully sorted, and a second run must sort it right.
// Each run is a child process working in its own folder. PHONSORT_LONG_TESTS=1 kills at
// every call; otherwise at the first and last of each run of like calls and every 16th.

#include <signal.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/program.h"
#include "directory/directory_file.h"
#include "directory/rollback_journal.h"
#include "directory_fixtures.h"
#include "test_users.h"
#include "fakes.h"
#include "matrix_sampling.h"
#include "scratch_folder.h"
#include "skip_reasons.h"
#include "host/posix/posix_storage.h"

namespace phonsort {
namespace {

using testing::chosen;
using testing::long_tests;

namespace fs = std::filesystem;

using testing::empty_slot;
using testing::record;
using testing::unsorted_directory;

const std::string kFileName(DirectoryFile::kFileName);
const std::string kJournal(kJournalName);

using testing::ScratchFolder;

using testing::read_file;
using testing::write_file;

// Who a child runs as: this process's user, the numeric owner, or a member of the group
// that may write the file. The member is a user of the user database in a group of it,
// made on first use, since only the database shows a membership a journal is trusted by.
constexpr uid_t kSelf = static_cast<uid_t>(-1);
constexpr uid_t kOwner = 2000;
struct Team {
    uid_t member = 2001;
    gid_t group = 3000;
};
const Team& team()
{
    static const Team made = [] {
        Team ids;
        if (const auto user = testing::database_user("phonsortcm", "phonsortcm"))
            ids = {user->user, user->group};
        return ids;
    }();
    return made;
}

// Runs `body` in a child process whose current folder is `folder`, as `user`; gives the
// wait status. The child's exit status is what `body` gives, 90 and up when it threw.
int in_child(const std::string& folder, const std::function<int()>& body, uid_t user = kSelf)
{
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    if (pid == 0) {
        int status = 99;
        const gid_t groups[] = {team().group};
        if (user != kSelf && (::setgroups(1, groups) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0))
            ::_exit(98);
        if (::chdir(folder.c_str()) == 0) {
            try {
                status = body();
            } catch (const Failure&) {
                status = 90;
            } catch (...) {
                status = 91;
            }
        }
        ::_exit(status);
    }
    int status = -1;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string describe_status(int status)
{
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    return "wait status " + std::to_string(status);
}

bool exited_cleanly(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum class Kill { None, Before, Torn };

struct PosixInside {
    host::posix::PosixStorage posix;
};

// PosixStorage that counts the calls that change something on the disk and kills the
// process at the chosen one: before it, or (for a write) after half of its bytes.
class KillingStorage final : private PosixInside, public testing::ForwardingStorage {
public:
    KillingStorage() : ForwardingStorage(posix)
    {
        hook = [this](const Call& call) {
            if (call.what != "write" && call.what != "set_length" && call.what != "flush" &&
                call.what != "flush_folder" && call.what != "remove")
                return;
            calls.push_back(std::string(call.what) + " " + call.name);
            if (kill == Kill::None || calls.size() != kill_at)
                return;
            if (kill == Kill::Torn && call.what == "write")
                posix.write_at(call.file, call.offset, call.bytes.first(call.bytes.size() / 2));
            ::raise(SIGKILL);
        };
    }

    std::size_t kill_at = 0;
    Kill kill = Kill::None;
    std::vector<std::string> calls;
};

bool is_journal_removal(const std::string& call)
{
    return call.starts_with("remove ") && call.ends_with(kJournal);
}

bool is_record_write(const std::string& call)
{
    return call.starts_with("write ") && call.ends_with(kFileName);
}

// A full run with fake console and printer over `storage`; 0 when it ended.
int run_program(host::Storage& storage, const std::string& typed)
{
    testing::FakeHosts fakes;
    fakes.run(storage, typed);
    return fakes.display.restores == 1 ? 0 : 3;
}

// Opens and closes the file, which plays back a journal left by a crash.
int recover(host::Storage& storage)
{
    DirectoryFile file(storage);
    file.open_directory_file();
    file.close_all();
    return 0;
}

int recover_here()
{
    host::posix::PosixStorage storage;
    return recover(storage);
}


// The name the killed run goes through: the file's own, or a symbolic link elsewhere.
enum class SecondName { None, SymbolicLinkElsewhere };

struct CrashCase {
    const char* name;
    std::optional<std::string> file;  // nothing: no BRIXEL.FON
    const char* keys;
    SecondName second_name = SecondName::None;
    // The killed run is a member of the file's group; the next ones are the file's owner.
    bool by_group_member = false;
    // The folder of the link, if not a plain one ("a line\nbreak").
    const char* other_folder = "phonsort-test";
};

// The folder of the file and the folder of a link to it, for one run of the matrix.
struct Place {
    explicit Place(const CrashCase& c) : other(c.other_folder) {}
    ScratchFolder folder;
    ScratchFolder other;
};

std::string case_name(const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; }
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

const CrashCase kCrashCases[] = {
    {"full_by_telephone", unsorted_directory(), "tn"},
    {"long_with_listing", unsorted_directory() + std::string(100, 'T'), "nyx"},
    {"short_by_name", record({.name = "Zulu", .phone = "2"}) + record({.name = "Able", .phone = "1"}) + "\x03" "Cab",
     "nn"},
    {"missing_by_name", std::nullopt, "nn"},
    {"killed_through_a_symbolic_link", unsorted_directory() + std::string(100, 'T'), "tn",
     SecondName::SymbolicLinkElsewhere},
    {"killed_run_of_a_group_member", unsorted_directory(), "nn", SecondName::None, true},
    {"killed_run_of_a_group_member_through_a_symbolic_link", unsorted_directory(), "nn",
     SecondName::SymbolicLinkElsewhere, true},
    {"killed_through_a_symbolic_link_in_a_folder_named_with_a_line_break", unsorted_directory(), "nn",
     SecondName::SymbolicLinkElsewhere, false, "phonsort line\nbreak"},
};

class CrashMatrix : public ::testing::TestWithParam<CrashCase> {
protected:
    std::string before() const { return GetParam().file.value_or(""); }
    std::string sorted() const { return testing::expected_after_sort(before(), GetParam().keys[0] == 't'); }

    void SetUp() override
    {
        if (GetParam().by_group_member && ::geteuid() != 0)
            GTEST_SKIP() << phonsort::skips::kNeedsRoot;
    }

    // Where the killed run works, and as whom; the runs after it work in the file's folder.
    const std::string& killed_in(const Place& place) const
    {
        return GetParam().second_name == SecondName::None ? place.folder.path() : place.other.path();
    }
    uid_t killed_as() const { return GetParam().by_group_member ? team().member : kSelf; }
    uid_t next_as() const { return GetParam().by_group_member ? kOwner : kSelf; }
    std::string second_name(const Place& place) const
    {
        return place.other / kFileName;
    }

    // Puts the fixture into fresh folders, with a link to it where the case has one.
    void plant(const Place& place) const
    {
        if (GetParam().by_group_member) {
            for (const ScratchFolder* folder : {&place.folder, &place.other}) {
                EXPECT_EQ(::chown(folder->path().c_str(), kOwner, team().group), 0);
                ::chmod(folder->path().c_str(), 0770);
            }
        }
        if (!GetParam().file)
            return;
        write_file(place.folder / kFileName, before());
        ::chmod((place.folder / kFileName).c_str(), GetParam().by_group_member ? 0660 : 0640);
        if (GetParam().by_group_member) {
            EXPECT_EQ(::chown((place.folder / kFileName).c_str(), kOwner, team().group), 0);
        }
        if (GetParam().second_name == SecondName::SymbolicLinkElsewhere)
            fs::create_symlink(place.folder / kFileName, second_name(place));
    }

    // The calls a clean run makes, in order.
    std::vector<std::string> probe() const
    {
        Place place(GetParam());
        plant(place);
        const std::string log_name = killed_in(place) + ".calls";
        const int status = in_child(
            killed_in(place),
            [&] {
                KillingStorage storage;
                const int result = run_program(storage, GetParam().keys);
                std::ofstream log(log_name);
                for (const std::string& call : storage.calls)
                    log << call << "\n";
                return result;
            },
            killed_as());
        EXPECT_TRUE(exited_cleanly(status)) << describe_status(status);
        std::vector<std::string> calls;
        std::ifstream log(log_name);
        for (std::string line; std::getline(log, line);)
            calls.push_back(line);
        fs::remove(log_name);
        return calls;
    }

    // A run in a child that is killed (or its write torn) at storage call k; its wait status.
    int killed_run(const Place& place, Kill kill, std::size_t k) const
    {
        return in_child(
            killed_in(place),
            [&] {
                KillingStorage storage;
                storage.kill = kill;
                storage.kill_at = k;
                return run_program(storage, GetParam().keys);
            },
            killed_as());
    }
    void expect_the_same_file(const Place& place, const struct stat& planted, const std::string& after,
                              const std::string& what) const;
    void expect_a_second_run_sorts(const Place& place, const std::string& new_file, const std::string& what) const;

    // No journal stays beside either name.
    static bool no_journal(const Place& place)
    {
        return !fs::exists(place.folder / kJournal) && !fs::exists(place.other / kJournal);
    }
};

// The file the recovery left is the one planted (its inode, mode, owner, group and one
// name), with `after` in it, and its second name leads to the same bytes.
void CrashMatrix::expect_the_same_file(const Place& place, const struct stat& planted, const std::string& after,
                                       const std::string& what) const
{
    struct stat now{};
    ::stat((place.folder / kFileName).c_str(), &now);
    EXPECT_EQ(now.st_ino, planted.st_ino) << what;
    EXPECT_EQ(now.st_mode, planted.st_mode) << what;
    EXPECT_EQ(now.st_uid, planted.st_uid) << what;
    EXPECT_EQ(now.st_gid, planted.st_gid) << what;
    EXPECT_EQ(now.st_nlink, 1u) << what;
    if (GetParam().second_name == SecondName::SymbolicLinkElsewhere) {
        EXPECT_EQ(read_file(second_name(place)), after) << what;
    }
}

// A second, normal run after the recovery sorts the file and leaves no journal.
void CrashMatrix::expect_a_second_run_sorts(const Place& place, const std::string& new_file,
                                            const std::string& what) const
{
    const int second = in_child(
        place.folder.path(),
        [&] {
            host::posix::PosixStorage storage;
            return run_program(storage, GetParam().keys);
        },
        next_as());
    ASSERT_TRUE(exited_cleanly(second)) << what << ": second run " << describe_status(second);
    ASSERT_EQ(read_file(place.folder / kFileName), new_file) << what << ": second run";
    EXPECT_TRUE(no_journal(place)) << what;
}

TEST_P(CrashMatrix, KilledAtEveryWriteTheNextRunFindsTheOldOrTheNewFile)
{
    const std::vector<std::string> calls = probe();
    std::size_t commit = 0;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (is_journal_removal(calls[i]))
            commit = i + 1;
    ASSERT_GT(commit, 0u) << "no journal removed in a clean run";

    const std::string old_file = before();
    const std::string new_file = sorted();
    std::size_t kills = 0;
    for (const Kill kill : {Kill::Before, Kill::Torn}) {
        for (std::size_t k = 1; k <= calls.size() + 1; ++k) {
            const bool is_write = k <= calls.size() && calls[k - 1].starts_with("write ");
            if (!chosen(calls, k) || (kill == Kill::Torn && !is_write))
                continue;
            const std::string what = (kill == Kill::Torn ? "torn " : "killed before ") +
                                     (k <= calls.size() ? calls[k - 1] : "the end") + " (call " + std::to_string(k) +
                                     ")";
            Place place(GetParam());
            const ScratchFolder& folder = place.folder;
            plant(place);
            struct stat planted{};
            ::stat((folder / kFileName).c_str(), &planted);

            const int status = killed_run(place, kill, k);
            if (k > calls.size()) {
                // Past the last call the run completes.
                ASSERT_TRUE(exited_cleanly(status)) << what << ": " << describe_status(status);
                EXPECT_EQ(read_file(folder / kFileName), new_file);
                break;
            }
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what << ": " << describe_status(status);
            ++kills;

            const int recovered = in_child(folder.path(), recover_here, next_as());
            ASSERT_TRUE(exited_cleanly(recovered)) << what << ": recovery " << describe_status(recovered);
            EXPECT_TRUE(no_journal(place)) << what;
            const std::string after = read_file(folder / kFileName).value_or("");
            // Removing the journal is the commit: before it the old file, after it the new.
            const std::string& expected = k <= commit ? old_file : new_file;
            ASSERT_TRUE(after == expected) << what << ": "
                                           << (after == old_file   ? "old file"
                                               : after == new_file ? "sorted file"
                                                                   : "a mix");
            if (GetParam().file)
                expect_the_same_file(place, planted, after, what);
            expect_a_second_run_sorts(place, new_file, what);
            if (HasFatalFailure())
                return;
        }
    }
    std::cout << "[ crash    ] " << GetParam().name << ": " << calls.size()
              << " writes, flushes and removals in a clean run, killed at " << kills << " points"
              << (long_tests() ? " (full sweep)" : " (boundaries and every 16th)") << "\n";
    RecordProperty("kill_points", static_cast<int>(kills));
}

TEST_P(CrashMatrix, KilledWhilePlayingBackTheJournalTheNextOpenPlaysItAgain)
{
    const std::vector<std::string> calls = probe();
    // The first run dies half-way through the write of record 100.
    std::size_t torn_at = 0;
    for (std::size_t i = 0, records = 0; i < calls.size() && torn_at == 0; ++i)
        if (is_record_write(calls[i]) && ++records == 100)
            torn_at = i + 1;
    ASSERT_GT(torn_at, 0u);

    std::size_t kills = 0;
    for (std::size_t k = 1;; ++k) {
        Place place(GetParam());
        const ScratchFolder& folder = place.folder;
        plant(place);
        const int first = in_child(
            killed_in(place),
            [&] {
                KillingStorage storage;
                storage.kill = Kill::Torn;
                storage.kill_at = torn_at;
                return run_program(storage, GetParam().keys);
            },
            killed_as());
        ASSERT_TRUE(WIFSIGNALED(first)) << describe_status(first);
        ASSERT_FALSE(no_journal(place));

        const int recovering = in_child(
            folder.path(),
            [&] {
                KillingStorage storage;
                storage.kill = Kill::Torn;
                storage.kill_at = k;
                return recover(storage);
            },
            next_as());
        const int again = in_child(folder.path(), recover_here, next_as());
        ASSERT_TRUE(exited_cleanly(again)) << "playback killed at call " << k << ": " << describe_status(again);
        EXPECT_EQ(read_file(folder / kFileName).value_or(""), before()) << "playback killed at call " << k;
        EXPECT_TRUE(no_journal(place)) << "playback killed at call " << k;
        if (exited_cleanly(recovering))
            break;
        ASSERT_TRUE(WIFSIGNALED(recovering)) << describe_status(recovering);
        ++kills;
    }
    EXPECT_GE(kills, 3u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CrashMatrix, ::testing::ValuesIn(kCrashCases), case_name);

// Counts what the run has done to BRIXEL.FON, for deciding when to ask it to end.
class WatchedStorage final : private PosixInside, public testing::ForwardingStorage {
public:
    WatchedStorage() : ForwardingStorage(posix)
    {
        hook = [this](const Call& call) {
            reads += call.what == "read" && call.name == kFileName;
            writes += call.what == "write" && call.name == kFileName;
            journal_removals += call.what == "remove" && call.name == kJournal;
        };
    }

    int reads = 0;
    int writes = 0;
    int journal_removals = 0;
};

struct TerminationCase {
    const char* pass;
    int count;  // the reads, looks or record writes after which the end is asked for
};

// A sort by name over the real files that is asked to end (a termination signal, a hang-up)
// where the case says, in the calling process: 0 when it ended there and gave the terminal
// back, else the number of what went wrong.
int run_asked_to_end(const TerminationCase& c)
{
    const std::string pass = c.pass;
    const int count = c.count;
    WatchedStorage storage;
    int looks_at_sort = 0;
    auto asked = [&](int looks) {
        if (pass == "load")
            return storage.reads >= count;
        if (pass == "sort") {
            // The first look after the 200th read is still the load's last line.
            if (storage.reads < kMaxEntries)
                return false;
            if (looks_at_sort == 0)
                looks_at_sort = looks;
            return looks - looks_at_sort >= count && storage.writes == 0;
        }
        if (pass == "write-back")
            return storage.writes >= count;
        return storage.journal_removals > 0;
    };
    testing::FakeHosts fakes;
    auto& [display, keys, tone, clock, printer] = fakes;
    // The program is asked to end (a termination signal, a hang-up) once `asked`
    // holds, and stays asked; the looks before it are counted.
    bool terminating = false;
    int looks = 0;
    int reads_when_asked = 0;
    int writes_when_asked = 0;
    keys.ending = [&] {
        if (!terminating && (terminating = asked(++looks))) {
            reads_when_asked = storage.reads;
            writes_when_asked = storage.writes;
        }
        return terminating;
    };
    Program program{{display, keys, tone, clock, printer, storage}};
    keys.type("n");
    program.run();
    if (!terminating)
        return 4;
    // Asked to end where the case says; afterwards only the rollback writes.
    if (pass == "write-back" && writes_when_asked != count)
        return 5;
    if ((pass == "load" || pass == "sort") && (writes_when_asked != 0 || storage.writes != 0))
        return 5;
    if (pass == "load" && reads_when_asked != count)
        return 6;
    if (pass == "sort" && reads_when_asked != kMaxEntries)
        return 6;
    if (storage.writes > writes_when_asked + 1)
        return 7;
    return display.restores == 1 && display.last.cursor_visible ? 0 : 3;
}

TEST(Termination, DuringEachPassTheTerminalIsGivenBackAndTheFileIsOldOrNew)
{
    // Many exchanges: the sort pass has lines to look for the request at.
    std::string old_file;
    for (int n = 0; n < kMaxEntries; ++n)
        old_file += n % 4 == 0 ? empty_slot() : record({.name = "Entry " + std::to_string(kMaxEntries - n), .phone = "5"});
    const std::string new_file = testing::expected_after_sort(old_file, false);

    std::vector<TerminationCase> cases = {{"load", 1}, {"load", 100}, {"load", 199}, {"sort", 1},
                                          {"sort", 40}, {"hardcopy question", 0}};
    for (int k = 1; k <= kMaxEntries; ++k)
        if (long_tests() || k <= 2 || k % 25 == 0 || k >= kMaxEntries - 1)
            cases.push_back({"write-back", k});

    for (const TerminationCase& c : cases) {
        const std::string what = std::string(c.pass) + " " + std::to_string(c.count);
        const std::string pass = c.pass;
        ScratchFolder folder;
        write_file(folder / kFileName, old_file);
        const int status = in_child(folder.path(), [&] { return run_asked_to_end(c); });
        ASSERT_TRUE(exited_cleanly(status)) << what << ": " << describe_status(status);
        EXPECT_FALSE(fs::exists(folder / kJournal)) << what;
        const std::string after = read_file(folder / kFileName).value_or("");
        // Only once the rewrite is committed does the sorted file stay.
        EXPECT_TRUE(after == (pass == "hardcopy question" ? new_file : old_file)) << what;
    }
}

}
}
