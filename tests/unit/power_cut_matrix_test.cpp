// A power cut before every call of a sort that changes the page cache or the disk: each
// disk such a cut can leave (see page_cache_storage.h) is opened by a fresh run, which
// must find BRIXEL.FON old or new, never mixed, with no journal left; a second, normal run
// must then sort it. A kill shows what a process leaves (crash_matrix_test.cpp); this shows
// what the disk keeps. Every crash point is tried with the boundary disks and a few drawn
// from a fixed seed; PHONSORT_LONG_TESTS=1 tries every call and many more disks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/program.h"
#include "directory/directory_file.h"
#include "directory/rollback_journal.h"
#include "directory_fixtures.h"
#include "fakes.h"
#include "matrix_sampling.h"
#include "page_cache_storage.h"

namespace phonsort {
namespace {

using testing::Disk;
using testing::PageCacheStorage;
using testing::record;
using testing::unsorted_directory;


// 200 entries in reverse order: every record the sort writes is a new one.
std::string reversed_directory()
{
    std::string file;
    for (int n = kMaxEntries; n >= 1; --n)
        file += record({.name = "Entry " + std::to_string(1000 + n), .phone = "555-" + std::to_string(1000 + n)});
    return file;
}

struct PowerCase {
    const char* name;
    std::optional<std::string> file;  // nothing: no BRIXEL.FON
    const char* keys;
    // Where BRIXEL.FON leads (a symbolic link), if anywhere else.
    std::string target = std::string(DirectoryFile::kFileName);
};

std::string case_name(const ::testing::TestParamInfo<PowerCase>& info) { return info.param.name; }
void PrintTo(const PowerCase& c, std::ostream* out) { *out << c.name; }

const PowerCase kPowerCases[] = {
    {"full_by_telephone", unsorted_directory(), "tn"},
    {"every_record_moves_by_name", reversed_directory(), "nn"},
    {"long_with_listing", unsorted_directory() + std::string(100, 'T'), "nyx"},
    {"short_by_name", record({.name = "Zulu", .phone = "2"}) + record({.name = "Able", .phone = "1"}) + "\x03" "Cab",
     "nn"},
    {"missing_by_name", std::nullopt, "nn"},
    {"linked_into_another_folder", unsorted_directory(), "nn", "other/BRIXEL.FON"},
    {"linked_to_another_name", unsorted_directory() + std::string(100, 'T'), "tn", "data/DIAL.DAT"},
};

// The bytes under `name` as a run sees them, or nothing when there is no such file.
std::optional<std::string> contents(PageCacheStorage& storage, const std::string& name)
{
    const host::Storage::Place place = storage.find_place(name);
    std::optional<std::string> found;
    if (storage.lookup(place.folder, place.name).kind == host::EntryKind::RegularFile) {
        const host::Storage::Handle file = storage.open(place.folder, place.name, host::OpenMode::ReadExisting);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(storage.length(file)));
        bytes.resize(storage.read_at(file, 0, bytes));
        storage.close(file);
        found = std::string(bytes.begin(), bytes.end());
    }
    storage.close(place.folder);
    return found;
}

// A crash point: the call a power cut comes before, and what the double knew then.
struct CrashPoint {
    std::string call;
    PageCacheStorage::State state;
};

// Runs `body` over the double holding `disk`, keeping a crash point before every change
// and one after the last.
template <typename Body>
std::vector<CrashPoint> traced(const Disk& disk, Body&& body)
{
    PageCacheStorage storage(disk);
    std::vector<CrashPoint> points;
    storage.before_change = [&](const std::string& call) { points.push_back({call, storage.state()}); };
    body(storage);
    points.push_back({"the end", storage.state()});
    return points;
}

// How a run ended: clean when it gave back the restored screen and said nothing on the
// error stream.
struct RunEnd {
    bool clean = false;
    std::string notice;
};

RunEnd run_program(host::Storage& storage, const std::string& typed)
{
    testing::FakeHosts fakes;
    const std::string notice = fakes.run(storage, typed);
    const host::ScreenImage& last = fakes.display.last;
    const bool restored = fakes.display.restores == 1 && last.cursor_row == 2 &&
                          std::all_of(last.cells.begin(), last.cells.end(),
                                      [](const host::Cell& cell) { return cell == host::Cell{0x20, 0x07}; });
    return {restored && notice.empty(), notice};
}

class PowerCutMatrix : public ::testing::TestWithParam<PowerCase> {
protected:
    const std::string& target() const { return GetParam().target; }
    std::string journal() const { return target() + "-journal"; }
    // The folder that holds the file and its journal, as its flush is logged.
    std::string folder() const
    {
        const std::size_t slash = target().rfind('/');
        return slash == std::string::npos ? "." : target().substr(0, slash);
    }
    std::string before() const { return GetParam().file.value_or(""); }
    std::string sorted() const { return testing::expected_after_sort(before(), GetParam().keys[0] == 't'); }

    Disk planted() const
    {
        Disk disk;
        if (target() != DirectoryFile::kFileName)
            disk.links[std::string(DirectoryFile::kFileName)] = target();
        if (GetParam().file)
            disk.files[target()] = before();
        return disk;
    }

    // The disks to try at one crash point: the boundary ones and `drawn` drawn from a seed
    // that names the case and the point.
    static std::vector<Disk> disks_at(const CrashPoint& point, std::uint64_t seed, int drawn)
    {
        std::vector<Disk> disks = PageCacheStorage::boundary_disks(point.state);
        std::mt19937_64 random(seed);
        const PageCacheStorage::Pick pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        for (int i = 0; i < drawn; ++i)
            disks.push_back(PageCacheStorage::after_power_cut(point.state, pick));
        return disks;
    }
    static int drawn_per_point() { return testing::long_tests() ? 120 : 6; }
    std::uint64_t seed_of(std::size_t k) const
    {
        std::uint64_t seed = 14695981039346656037u;
        for (const char c : std::string(GetParam().name))
            seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211u;
        return seed ^ (k * 0x9E3779B97F4A7C15u);
    }

    // Opens the disk a power cut left, as the next run does, and then sorts it. An empty
    // string when all is well, else what went wrong.
    std::string next_runs_on(const Disk& disk, const std::vector<std::string>& may_find) const
    {
        PageCacheStorage storage(disk);
        try {
            DirectoryFile file(storage);
            file.open_directory_file();
            file.close_all();
        } catch (const Failure& failure) {
            return "the next open failed: " + failure.reason();
        }
        const std::string found = contents(storage, target()).value_or("");
        if (std::find(may_find.begin(), may_find.end(), found) == may_find.end())
            return found == before()   ? "the old file, where only the new one may be"
                   : found == sorted() ? "the sorted file, where only the old one may be"
                                       : "a mix of the old and the sorted file";
        if (contents(storage, journal()))
            return "a journal left after the next open";
        const RunEnd second = run_program(storage, GetParam().keys);
        if (!second.clean)
            return "the second run did not end cleanly: " + second.notice;
        if (contents(storage, target()) != sorted())
            return "the second run did not sort the file";
        if (contents(storage, journal()))
            return "a journal left after the second run";
        if (storage.open_handles() != 0)
            return "a handle left open";
        return {};
    }

    // Tries every chosen crash point of `points`; `may_find(k)` says which files the next
    // open may find after a cut before call k. Gives the count of distinct disks tried.
    std::size_t sweep(const std::vector<CrashPoint>& points,
                      const std::function<std::vector<std::string>(std::size_t k)>& may_find,
                      std::uint64_t seed_offset = 0) const
    {
        std::vector<std::string> calls;
        for (const CrashPoint& point : points)
            calls.push_back(point.call);
        // Each distinct disk once, with the crash point it was first left at.
        std::set<Disk> tried;
        std::vector<std::pair<std::size_t, const Disk*>> trials;
        for (std::size_t k = 1; k <= points.size(); ++k) {
            if (!testing::chosen(calls, k))
                continue;
            for (const Disk& disk : disks_at(points[k - 1], seed_of(k) + seed_offset, drawn_per_point())) {
                if (const auto [at, fresh] = tried.insert(disk); fresh)
                    trials.emplace_back(k, &*at);
            }
        }
        const std::vector<std::string> troubles = tried_in_parallel(trials, may_find);
        int failures = 0;
        for (std::size_t i = 0; i < trials.size(); ++i) {
            const auto [k, disk] = trials[i];
            if (troubles[i].empty() || ++failures > 3)
                continue;
            std::string journal_start = "none";
            if (const auto found = disk->files.find(journal()); found != disk->files.end())
                journal_start = std::to_string(found->second.size()) + " bytes, beginning \"" +
                                found->second.substr(0, 8) + "\"";
            ADD_FAILURE() << "power cut before call " << k << " (" << points[k - 1].call << "): " << troubles[i]
                          << "; the journal on that disk: " << journal_start;
        }
        EXPECT_EQ(failures, 0) << "disks that the next runs could not mend by themselves";
        return tried.size();
    }

    // What the next runs make of each disk (next_runs_on), on as many threads as the machine
    // has, up to eight: each run is over its own double, and the full sweep is many thousand.
    std::vector<std::string> tried_in_parallel(
        const std::vector<std::pair<std::size_t, const Disk*>>& trials,
        const std::function<std::vector<std::string>(std::size_t k)>& may_find) const
    {
        std::vector<std::string> troubles(trials.size());
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            for (std::size_t i; (i = next++) < trials.size();) {
                try {
                    troubles[i] = next_runs_on(*trials[i].second, may_find(trials[i].first));
                } catch (const std::exception& error) {
                    troubles[i] = std::string("the next runs threw: ") + error.what();
                } catch (...) {
                    troubles[i] = "the next runs threw";
                }
            }
        };
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        std::vector<std::thread> workers;
        for (unsigned t = 1; t < threads; ++t)
            workers.emplace_back(work);
        work();
        for (std::thread& worker : workers)
            worker.join();
        return troubles;
    }
};

TEST_P(PowerCutMatrix, EveryDiskAPowerCutLeavesIsOldOrNewAndTheNextRunSortsIt)
{
    const std::vector<CrashPoint> points =
        traced(planted(), [&](PageCacheStorage& storage) { EXPECT_TRUE(run_program(storage, GetParam().keys).clean); });
    // Removing the journal is the commit; the flush of the folder that holds it, after it,
    // makes it last.
    std::size_t commit = 0;
    std::size_t lasting = 0;
    for (std::size_t k = 1; k <= points.size(); ++k) {
        if (points[k - 1].call == "remove " + journal())
            commit = k;
        if (commit != 0 && lasting == 0 && points[k - 1].call == "flush_folder " + folder())
            lasting = k;
    }
    ASSERT_GT(commit, 0u) << "no journal removed in a clean run";
    ASSERT_GT(lasting, commit);

    const std::size_t disks = sweep(points, [&](std::size_t k) -> std::vector<std::string> {
        if (k <= commit)
            return {before()};
        if (k <= lasting)
            return {before(), sorted()};
        return {sorted()};
    });
    std::cout << "[ power    ] " << GetParam().name << ": " << points.size() << " crash points, " << disks
              << " distinct disks" << (testing::long_tests() ? " (full sweep)" : " (boundaries and every 16th call)")
              << "\n";
    RecordProperty("distinct_disks", static_cast<int>(disks));
}

// A power cut during the playback of a journal left by a cut during the rewrite: the open
// after it plays the journal again, and the file is the old one.
TEST_P(PowerCutMatrix, CutWhilePlayingBackTheJournalTheNextOpenPlaysItAgain)
{
    const std::vector<CrashPoint> rewrite =
        traced(planted(), [&](PageCacheStorage& storage) { run_program(storage, GetParam().keys); });
    // A kill half-way through the rewrite: every change is on the disk but the commit.
    std::size_t records = 0;
    const auto halfway = std::find_if(rewrite.begin(), rewrite.end(), [&](const CrashPoint& point) {
        return point.call == "write " + target() && ++records == 100;
    });
    ASSERT_NE(halfway, rewrite.end());
    const Disk hot = PageCacheStorage::boundary_disks(halfway->state)[1];
    ASSERT_TRUE(hot.files.count(journal()));

    const std::vector<CrashPoint> playback = traced(hot, [&](PageCacheStorage& storage) {
        DirectoryFile file(storage);
        file.open_directory_file();
        file.close_all();
    });
    ASSERT_GT(playback.size(), 3u);
    const std::size_t disks = sweep(playback, [&](std::size_t) { return std::vector<std::string>{before()}; }, 1);
    EXPECT_GE(disks, 3u);
    std::cout << "[ power    ] " << GetParam().name << ", playback: " << playback.size() << " crash points, " << disks
              << " distinct disks\n";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PowerCutMatrix, ::testing::ValuesIn(kPowerCases), case_name);

// The double's own rules for folders, which the matrix relies on: a flush goes through the
// handle of a held folder and makes that folder's names last, no other's, and a handle
// that holds no folder flushes nothing.
TEST(PageCacheFolders, AFlushMakesOnlyTheHeldFoldersNamesLast)
{
    PageCacheStorage storage;
    const host::Storage::Place here = storage.find_place("BRIXEL.FON");
    const host::Storage::Place there = storage.find_place("other/BRIXEL.FON");
    EXPECT_EQ(there.name, "BRIXEL.FON");
    for (const host::Storage::Place& place : {here, there})
        storage.close(storage.open(place.folder, place.name, host::OpenMode::ReadWriteOrCreate));
    storage.flush_folder(there.folder);
    const Disk flushed = PageCacheStorage::boundary_disks(storage.state())[0];
    EXPECT_TRUE(flushed.files.count("other/BRIXEL.FON"));
    EXPECT_FALSE(flushed.files.count("BRIXEL.FON")) << "the current folder was never flushed";

    const host::Storage::Handle file = storage.open(here.folder, here.name, host::OpenMode::ReadExisting);
    EXPECT_THROW(storage.flush_folder(file), Failure);
    EXPECT_THROW(storage.open(file, "BRIXEL.FON", host::OpenMode::ReadExisting), Failure);
    EXPECT_THROW(storage.open(here.folder, "other/BRIXEL.FON", host::OpenMode::ReadExisting), Failure)
        << "a name in a held folder is one part";
    storage.close(file);
    storage.flush_folder(here.folder);
    EXPECT_TRUE(PageCacheStorage::boundary_disks(storage.state())[0].files.count("BRIXEL.FON"));
    storage.close(here.folder);
    storage.close(there.folder);
    EXPECT_EQ(storage.open_handles(), 0u);
}

}
}
