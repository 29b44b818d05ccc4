// The page's files in memory: what the directory file access relies on, and what the page
// relies on when it puts a file in and takes it out.

#include "host/web/memory_storage.h"

#include <gtest/gtest.h>

#include <vector>

#include "directory/directory_file.h"
#include "directory/guarded_directory.h"

namespace phonsort::host::web {
namespace {

using Bytes = std::vector<std::uint8_t>;

ErrorCode code_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Failure& failure) {
        return failure.code();
    }
    ADD_FAILURE() << "no failure";
    return ErrorCode{};
}

TEST(MemoryStorage, OpensAsTheModesSay)
{
    MemoryStorage storage;
    EXPECT_EQ(code_of([&] { storage.open(MemoryStorage::kFolder, "BRIXEL.FON", OpenMode::ReadExisting); }), ErrorCode::FileNotFound);
    const auto made = storage.open(MemoryStorage::kFolder, "BRIXEL.FON", OpenMode::ReadWriteOrCreate);
    EXPECT_EQ(storage.lookup(MemoryStorage::kFolder, "BRIXEL.FON").kind, EntryKind::RegularFile);
    EXPECT_EQ(storage.length(made), 0u);
    EXPECT_EQ(code_of([&] { storage.open(MemoryStorage::kFolder, "BRIXEL.FON", OpenMode::CreateExclusive); }), ErrorCode::PathFileAccessError);
    EXPECT_EQ(code_of([&] { storage.open(MemoryStorage::kFolder, "../BRIXEL.FON", OpenMode::ReadWriteOrCreate); }), ErrorCode::PathNotFound);
    storage.close(made);
    EXPECT_EQ(code_of([&] { storage.close(made); }), ErrorCode::BadFileMode);
    EXPECT_EQ(code_of([&] { storage.length(made); }), ErrorCode::BadFileMode);
    EXPECT_EQ(storage.open_handles(), 0u);
}

TEST(MemoryStorage, ReadsWritesAndCutsAtOffsets)
{
    MemoryStorage storage;
    storage.put("F", Bytes{1, 2, 3});
    EXPECT_FALSE(storage.changed("F"));
    const auto file = storage.open(MemoryStorage::kFolder, "F", OpenMode::ReadWriteOrCreate);
    std::uint8_t buffer[4] = {9, 9, 9, 9};
    EXPECT_EQ(storage.read_at(file, 1, buffer), 2u);
    EXPECT_EQ(buffer[0], 2);
    EXPECT_EQ(storage.read_at(file, 7, buffer), 0u);
    const std::uint8_t bytes[] = {7, 8};
    storage.write_at(file, 5, bytes);  // past the end: the gap reads as zeros
    EXPECT_EQ(storage.bytes("F"), (Bytes{1, 2, 3, 0, 0, 7, 8}));
    EXPECT_TRUE(storage.changed("F"));
    storage.set_length(file, 2);
    EXPECT_EQ(storage.bytes("F"), (Bytes{1, 2}));
    EXPECT_EQ(code_of([&] { storage.write_at(file, MemoryStorage::kCapacity, bytes); }), ErrorCode::DiskFull);
    EXPECT_EQ(code_of([&] { storage.set_length(file, MemoryStorage::kCapacity + 1); }), ErrorCode::DiskFull);
    EXPECT_EQ(code_of([&] { storage.write_at(file, ~std::uint64_t{0} - 1, bytes); }), ErrorCode::DiskFull);
    EXPECT_TRUE(storage.opened_since_mark());
    storage.mark_unchanged();
    EXPECT_FALSE(storage.changed("F"));
    // A run that has begun on a file is one that has opened it, whether it changed it or not.
    EXPECT_FALSE(storage.opened_since_mark());
    storage.close(storage.open(MemoryStorage::kFolder, "F", OpenMode::ReadExisting));
    EXPECT_TRUE(storage.opened_since_mark());
    EXPECT_FALSE(storage.changed("F"));
}

TEST(MemoryStorage, RemovedNamesAreGoneAndOpenHandlesKeepTheirFile)
{
    MemoryStorage storage;
    storage.put("F", Bytes{1});
    const auto file = storage.open(MemoryStorage::kFolder, "F", OpenMode::ReadWriteOrCreate);
    // A name that now holds another file than the one judged is not removed.
    FileIdentity other = storage.identity(file);
    ++other.inode;
    EXPECT_EQ(code_of([&] { storage.remove(MemoryStorage::kFolder, "F", other); }), ErrorCode::DiskMediaError);
    EXPECT_EQ(code_of([&] { storage.lookup(MemoryStorage::kFolder + 1, "F"); }), ErrorCode::BadFileMode);
    storage.remove(MemoryStorage::kFolder, "F", storage.identity(file));
    EXPECT_EQ(storage.lookup(MemoryStorage::kFolder, "F").kind, EntryKind::Missing);
    EXPECT_EQ(storage.length(file), 1u);
    EXPECT_EQ(code_of([&] { storage.remove(MemoryStorage::kFolder, "F", storage.identity(file)); }), ErrorCode::FileNotFound);
    storage.close(file);
}

// A file the page puts in is one from outside: a journal that an earlier run left beside
// the old file must not be played back onto it.
TEST(MemoryStorage, PuttingAFileInDropsTheJournalOfTheOldOne)
{
    MemoryStorage storage;
    storage.set_journal_rule(guarded_directory_file().journal_of);
    storage.put("BRIXEL.FON", Bytes(48, 'a'));
    const auto journal = storage.open(MemoryStorage::kFolder, "BRIXEL.FON-journal", OpenMode::CreateExclusive);
    storage.close(journal);
    storage.put("BRIXEL.FON", Bytes(96, 'b'));
    EXPECT_EQ(storage.lookup(MemoryStorage::kFolder, "BRIXEL.FON-journal").kind, EntryKind::Missing);
    EXPECT_EQ(storage.bytes("BRIXEL.FON"), Bytes(96, 'b'));
}

// The directory file access opens, rewrites and closes the file through this storage as
// it does on a disk, and leaves no journal behind.
TEST(MemoryStorage, CarriesAWholeRewrite)
{
    MemoryStorage storage;
    storage.put("BRIXEL.FON", Bytes(48 * 3, 'x'));
    DirectoryFile file(storage);
    file.open_directory_file();
    file.begin_rewrite();
    EXPECT_EQ(storage.lookup(MemoryStorage::kFolder, "BRIXEL.FON-journal").kind, EntryKind::RegularFile);
    file.assign_record(Bytes(48, 'y'));
    file.write_record(2);
    file.commit_rewrite();
    file.close_all();
    EXPECT_EQ(storage.lookup(MemoryStorage::kFolder, "BRIXEL.FON-journal").kind, EntryKind::Missing);
    EXPECT_EQ(storage.open_handles(), 0u);
    Bytes expected(48 * 3, 'x');
    std::fill(expected.begin() + 48, expected.begin() + 96, 'y');
    EXPECT_EQ(storage.bytes("BRIXEL.FON"), expected);
}

}
}
