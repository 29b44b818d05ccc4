// Every storage call of a full run made to fail in turn, with each class of failure: the
// run must end, and BRIXEL.FON must be the file from before the run or the fully sorted
// one, never a mix. PHONSORT_LONG_TESTS=1 fails every call; otherwise the first and last
// call of each run of like calls and every 16th call are failed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/program.h"
#include "directory/directory_file.h"
#include "directory/rollback_journal.h"
#include "directory_fixtures.h"
#include "expected_texts.h"
#include "fakes.h"
#include "matrix_sampling.h"

namespace phonsort {
namespace {

using testing::long_tests;

using testing::Entry;
using testing::empty_slot;
using testing::record;

using expected_texts::kFileTrouble;
const std::string kFileName(DirectoryFile::kFileName);
const std::string kJournal(kJournalName);

using testing::FailingStorage;
using testing::Persistence;

struct Fixture {
    const char* name;
    std::optional<std::string> file;  // nothing: no BRIXEL.FON
    // Records rewritten before a crash; the journal holds `file`.
    int crashed_after_records = 0;
    // Who wrote that journal: the file's owner (5), or another user allowed to write it.
    std::uint64_t journal_owner = 5;
};

constexpr std::uint64_t kOwner = 5;
constexpr std::uint64_t kGroupMember = 7;

// Like testing::unsorted_directory(), with one name twice, and its empty slots filled in
// turn with zeros and blanks.
std::string unsorted_with_a_name_twice()
{
    const std::vector<Entry> entries = {
        {.name = "Zephyr Exchange", .phone = "555-0199"},
        {.name = "Alpha Net", .phone = "1-800-555-0100", .baud = 2400},
        {.name = "Midtown Library", .phone = "555-0123", .baud = 300, .data = 7, .stop = 2, .parity = 1},
        {.name = "Alpha Net", .phone = "555-0101"},
        {.name = "Club 84", .phone = "9,555-0142"},
        {.name = "Harbor Board", .phone = "555-0188", .baud = 2400},
        {.name = "Bits and Bytes", .phone = "555-0111"},
    };
    std::string file;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        file += record(entries[i]);
        file += empty_slot(i % 2 == 0 ? '\0' : ' ');
    }
    while (file.size() < kDirectoryBytes)
        file += empty_slot();
    return file;
}

std::string long_directory()
{
    std::string file;
    for (int n = 0; n < kMaxEntries; ++n) {
        if (n % 10 == 3)
            file += record({.name = "Entry " + std::to_string(kMaxEntries - n), .phone = std::to_string(n)});
        else
            file += empty_slot(static_cast<char>(n));
    }
    return file + std::string(100, 'T');
}

std::string short_directory()
{
    return record({.name = "Zulu", .phone = "555-0002"}) + record({.name = "Able", .phone = "555-0001"}) + "\x03" "Cab";
}

const Fixture kFixtures[] = {
    {"full", unsorted_with_a_name_twice()},
    {"short", short_directory()},
    {"long", long_directory()},
    {"missing", std::nullopt},
    {"hot_journal", unsorted_with_a_name_twice(), 60},
    {"hot_journal_of_a_group_member", unsorted_with_a_name_twice(), 60, kGroupMember},
};

struct MatrixCase {
    const Fixture* fixture;
    const char* keys;
};

std::string case_name(const ::testing::TestParamInfo<MatrixCase>& info)
{
    return std::string(info.param.fixture->name) + "_" + info.param.keys;
}
void PrintTo(const MatrixCase& c, std::ostream* out) { *out << c.fixture->name << " \"" << c.keys << "\""; }

struct Outcome {
    std::size_t calls = 0;
    bool message = false;         // the file message on row 20 from column 12
    bool restored_screen = false;  // the blank grey screen of a clean end
    bool report = false;           // the general failure report, for a failure inside a route
    bool journal_left = false;
    bool ended_cleanly = false;  // the terminal given back once, every handle closed
    bool escaped = false;        // something other than the program end left run()
    std::optional<std::string> file;  // after the run, before any recovery
    std::optional<std::string> recovered;  // after a healthy open and close, if a journal was left
    std::vector<std::string> log;
};

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {
protected:
    const Fixture& fixture() const { return *GetParam().fixture; }
    bool by_telephone() const { return GetParam().keys[0] == 't'; }
    bool lists() const { return std::string_view(GetParam().keys).find('y') != std::string_view::npos; }
    std::string before() const { return fixture().file.value_or(""); }
    std::string sorted() const { return testing::expected_after_sort(before(), by_telephone()); }

    void plant(testing::FakeStorage& storage) const
    {
        if (!fixture().file)
            return;
        const std::string old_file = before();
        std::string on_disk = old_file;
        if (const int rewritten = fixture().crashed_after_records; rewritten > 0) {
            on_disk.replace(0, static_cast<std::size_t>(rewritten) * kRecordLength,
                            sorted().substr(0, static_cast<std::size_t>(rewritten) * kRecordLength));
            const std::vector<std::uint8_t> saved(old_file.begin(), old_file.begin() + kDirectoryBytes);
            const std::vector<std::uint8_t> journal = encode_journal({old_file.size(), saved});
            storage.files[kJournal] = std::string(journal.begin(), journal.end());
            storage.identities[kJournal] = {.owner = fixture().journal_owner, .inode = 78};
        }
        storage.files[kFileName] = on_disk;
        storage.identities[kFileName] = {.owner = kOwner, .links = 1, .device = 8, .inode = 77, .born = 1234};
        storage.writers = {kGroupMember};
        storage.runner = kOwner;
    }

    Outcome run(std::size_t fail_at, ErrorCode code, Persistence persistence) const
    {
        testing::FakeStorage inner;
        plant(inner);
        FailingStorage storage(inner);
        storage.fail_at = fail_at;
        storage.code = code;
        storage.persistence = persistence;
        testing::FakeHosts fakes;
        auto& [display, keys, tone, clock, printer] = fakes;
        Program program{{display, keys, tone, clock, printer, storage}};
        keys.type(GetParam().keys);
        Outcome outcome;
        try {
            program.run();
        } catch (...) {
            outcome.escaped = true;
        }
        outcome.calls = storage.calls.size();
        outcome.log = storage.calls;
        const std::string row20 = testing::row_text(display.last, 20);
        outcome.message = row20.substr(11, kFileTrouble.size()) == kFileTrouble && display.last.cursor_row == 22 &&
                          display.last.cursor_column == 1;
        outcome.restored_screen = display.last.cursor_row == 2 &&
                                  std::all_of(display.last.cells.begin(), display.last.cells.end(),
                                              [](const host::Cell& cell) { return cell == host::Cell{0x20, 0x07}; });
        const std::string report = std::string(error_message_text(code)) + " in line ";
        for (int row = 1; row <= host::ScreenImage::kRows; ++row)
            outcome.report |= testing::row_text(display.last, row).find(report) != std::string::npos;
        outcome.ended_cleanly = display.restores == 1 && inner.open_handles.empty();
        if (inner.files.count(kFileName))
            outcome.file = inner.files[kFileName];
        outcome.journal_left = inner.files.count(kJournal) != 0;
        if (outcome.journal_left) {
            DirectoryFile recovery(inner);
            recovery.open_directory_file();
            recovery.close_all();
            outcome.recovered = inner.files[kFileName];
            EXPECT_FALSE(inner.files.count(kJournal));
        }
        return outcome;
    }

    // The calls that divide what a failure may leave: up to the commit (the journal's
    // removal) the rewrite is rolled back; the folder flush after it cannot undo it; a
    // failure before the journal was played back at the open leaves that journal behind.
    struct Boundaries {
        std::size_t last_rolled_back = 0;
        std::size_t last_let_go = 0;
        std::size_t recovery_removal = 0;
        std::string old_file;  // the file before the run
        std::string new_file;  // the file sorted
    };

    // Whether a run whose call k failed (once or from then on) left what it may.
    bool holds(const Outcome& outcome, std::size_t k, Persistence persistence, const Boundaries& at) const
    {
        const std::string& old_file = at.old_file;
        const std::string& new_file = at.new_file;
        const std::string after = outcome.recovered.value_or(outcome.file.value_or(""));
        const bool rolled_back = k <= at.last_rolled_back;
        bool good = outcome.ended_cleanly && !outcome.escaped;
        if (outcome.log[k - 1] == "close .") {
            // The folder holds no data: a failure to let go of it changes nothing.
            good &= after == new_file && outcome.restored_screen && !outcome.message;
        } else if (persistence == Persistence::Once) {
            // Only a failure before the journal was played back at the open leaves it behind.
            if (outcome.journal_left)
                good &= k <= at.recovery_removal;
            if (rolled_back)
                good &= outcome.message && after == old_file;
            else if (k <= at.last_let_go)
                // The folder flush after the commit cannot undo it: the run goes on.
                good &= after == new_file && outcome.restored_screen && !outcome.message;
            else
                good &= after == new_file && (lists() ? outcome.message : outcome.restored_screen);
        } else {
            // The rollback meets the failure too: a journal left must restore the old file.
            if (outcome.journal_left)
                good &= after == old_file;
            // After the journal's removal a failed rollback leaves the sorted file.
            if (k < at.last_rolled_back)
                good &= after == old_file;
            else if (k == at.last_rolled_back)
                good &= after == old_file || after == new_file;
            else
                good &= after == new_file;
            // The route's own close meets the failure again and is given the general report.
            good &= outcome.message || outcome.report || (!lists() && !rolled_back && outcome.restored_screen);
        }
        return good;
    }
};

std::string describe(const Outcome& outcome, std::size_t k)
{
    std::ostringstream text;
    text << "failed call " << k << " (" << (k <= outcome.log.size() ? outcome.log[k - 1] : "none") << ")"
         << ", calls " << outcome.calls << ", message " << outcome.message << ", report " << outcome.report << ", journal left "
         << outcome.journal_left << ", ended cleanly " << outcome.ended_cleanly << ", escaped " << outcome.escaped;
    return text.str();
}

TEST_P(FaultMatrix, EveryStorageCallFailsInTurn)
{
    const Outcome clean = run(0, ErrorCode::DiskMediaError, Persistence::Once);
    ASSERT_EQ(clean.file, sorted());
    ASSERT_FALSE(clean.journal_left);
    ASSERT_TRUE(clean.restored_screen && clean.ended_cleanly && !clean.escaped);

    // Removing the journal commits the rewrite.
    std::size_t commit = 0;
    std::size_t recovery_removal = 0;
    for (std::size_t i = 0; i < clean.log.size(); ++i) {
        if (clean.log[i] == "remove " + kJournal)
            commit = i + 1;
        if (clean.log[i] == "remove " + kJournal && recovery_removal == 0 && fixture().crashed_after_records > 0)
            recovery_removal = i + 1;
    }
    ASSERT_GT(commit, 0u);
    ASSERT_EQ(clean.log[commit], "flush_folder .");
    // After the commit the folder flush cannot undo it: its failure is let go.
    const Boundaries boundaries{.last_rolled_back = commit, .last_let_go = commit + 1,
                                .recovery_removal = recovery_removal, .old_file = before(), .new_file = sorted()};

    const ErrorCode codes[] = {ErrorCode::DiskWriteProtect, ErrorCode::DiskNotReady, ErrorCode::DiskMediaError,
                               ErrorCode::DiskFull};
    const std::string& old_file = boundaries.old_file;
    const std::string& new_file = boundaries.new_file;
    std::size_t failed_calls = 0;
    for (const Persistence persistence : {Persistence::Once, Persistence::FromThenOn}) {
        for (const ErrorCode code : codes) {
            SCOPED_TRACE(::testing::Message() << "code " << static_cast<int>(code) << ", "
                                              << (persistence == Persistence::Once ? "once" : "from then on"));
            for (std::size_t k = 1;; ++k) {
                if (!testing::chosen(clean.log, k))
                    continue;
                const Outcome outcome = run(k, code, persistence);
                if (outcome.calls < k) {
                    // The run never reached call k: it must have been the clean run.
                    EXPECT_EQ(k, clean.calls + 1);
                    EXPECT_EQ(outcome.file, new_file);
                    break;
                }
                ++failed_calls;
                if (!holds(outcome, k, persistence, boundaries)) {
                    const std::string after = outcome.recovered.value_or(outcome.file.value_or(""));
                    ADD_FAILURE() << describe(outcome, k) << (after == old_file   ? ": old file"
                                                              : after == new_file ? ": sorted file"
                                                                                  : ": a mix");
                    break;
                }
            }
        }
    }
    std::cout << "[ fault    ] " << fixture().name << " \"" << GetParam().keys << "\": " << clean.calls
              << " storage calls in a clean run, " << failed_calls << " runs with a failed call"
              << (long_tests() ? " (full sweep)" : " (boundaries and every 16th call)") << "\n";
    RecordProperty("clean_run_calls", static_cast<int>(clean.calls));
    RecordProperty("failed_calls", static_cast<int>(failed_calls));
}

// A kill cannot show what the disk kept, so the order of the calls that make the rewrite
// durable is checked here: the journal is on the disk before the first record is written,
// and removed only once the rewritten file is.
TEST(WriteOrder, JournalIsOnTheDiskBeforeTheFirstRecordAndRemovedAfterTheFileIsFlushed)
{
    testing::FakeStorage inner;
    inner.files[kFileName] = unsorted_with_a_name_twice();
    FailingStorage storage(inner);
    testing::FakeHosts fakes;
    auto& [display, keys, tone, clock, printer] = fakes;
    Program program{{display, keys, tone, clock, printer, storage}};
    keys.type("nn");
    program.run();

    const std::vector<std::string>& log = storage.calls;
    auto first = [&](const std::string& call, std::size_t from = 0) {
        const auto found = std::find(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), call);
        EXPECT_NE(found, log.end()) << call;
        return static_cast<std::size_t>(found - log.begin());
    };
    const std::string journal = " " + kJournal;
    const std::size_t record_write = first("write " + kFileName);
    EXPECT_EQ(first("lock " + kFileName), first("open " + kFileName) + 1);
    EXPECT_LT(first("lock " + kFileName), first("lookup" + journal));
    const std::size_t created = first("open" + journal);
    const std::size_t written = first("write" + journal, created);
    const std::size_t flushed = first("flush" + journal, written);
    const std::size_t closed = first("close" + journal, flushed);
    EXPECT_EQ(first("flush_folder .", closed), closed + 1);
    // The journal's identity is taken at once, for its removal to compare with.
    EXPECT_EQ(log[created + 1], "identity" + journal);
    // Then the file's count of names is looked at again, just before its first write.
    EXPECT_EQ(log[closed + 2], "identity " + kFileName);
    EXPECT_EQ(record_write, closed + 3);

    std::size_t last_record_write = record_write;
    for (std::size_t i = record_write; i < log.size(); ++i)
        if (log[i] == "write " + kFileName)
            last_record_write = i;
    EXPECT_EQ(std::count(log.begin(), log.end(), "write " + kFileName), kMaxEntries);
    EXPECT_EQ(log[last_record_write + 1], "flush " + kFileName);
    // The name is checked to hold the file still, and the journal removed.
    EXPECT_EQ(log[last_record_write + 3], "lookup " + kFileName);
    EXPECT_EQ(log[last_record_write + 4], "remove" + journal);
    EXPECT_EQ(log[last_record_write + 5], "flush_folder .");
}

std::vector<MatrixCase> matrix_cases()
{
    std::vector<MatrixCase> cases;
    for (const Fixture& fixture : kFixtures)
        for (const char* keys : {"nyx", "tn"})
            cases.push_back({&fixture, keys});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FaultMatrix, ::testing::ValuesIn(matrix_cases()), case_name);

}
}
