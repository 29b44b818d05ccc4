// The Windows file services on real files in a scratch folder (under Wine in `make test`).

#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "directory/directory_file.h"
#include "host/windows/system_message.h"
#include "host/windows/windows_storage.h"
#include "scratch_folder.h"

namespace phonsort::host::windows {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class WindowsStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = fs::current_path();
        fs::current_path(folder_);
        here_ = storage_.find_place("BRIXEL.FON").folder;
    }
    void TearDown() override
    {
        // The held folder cannot be removed while it is held.
        storage_.close(here_);
        fs::current_path(saved_);
    }
    static void write_file(const char* name, const std::string& bytes)
    {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    static ErrorCode code_of(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const Failure& failure) {
            return failure.code();
        }
        ADD_FAILURE() << "no failure";
        return ErrorCode::IllegalFunctionCall;
    }

    // The scratch folder outlives TearDown, which leaves it: a current folder cannot be removed.
    const testing::ScratchFolder scratch_{"phonsort-storage"};
    const fs::path folder_{scratch_.path()};
    fs::path saved_;
    WindowsStorage storage_;
    Storage::Handle here_ = -1;
};

// A failure's reason is the system's own words (the core names the file and the operation).
TEST_F(WindowsStorageTest, AFailureSaysWhatFailedOnWhichFileAndWhy)
{
    const auto reason_of = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const Failure& failure) {
            return failure.reason();
        }
        return "no failure";
    };
    EXPECT_EQ(reason_of([&] { storage_.open(here_, "MISSING.FON", OpenMode::ReadExisting); }),
              system_message(ERROR_FILE_NOT_FOUND));
    fs::create_directory("FOLDER.FON");
    EXPECT_EQ(reason_of([&] { storage_.open(here_, "FOLDER.FON", OpenMode::ReadWriteOrCreate); }),
              "not a regular file");
    write_file("BRIXEL.FON", "x");
    const auto first = storage_.open(here_, "BRIXEL.FON", OpenMode::ReadWriteOrCreate);
    storage_.lock(first);
    WindowsStorage other;
    const Storage::Handle there = other.find_place("BRIXEL.FON").folder;
    const auto second = other.open(there, "BRIXEL.FON", OpenMode::ReadWriteOrCreate);
    // The holder is this very process here; another phonsort is named in the end-to-end runs.
    EXPECT_EQ(reason_of([&] { other.lock(second); }), "locked by another program");
    EXPECT_EQ(reason_of([&] { storage_.open(here_, "BRIXEL.FON", OpenMode::CreateExclusive); }),
              system_message(ERROR_FILE_EXISTS));
    // Never a bare number where the system has words for the error.
    EXPECT_EQ(system_message(ERROR_FILE_EXISTS).find("Windows error"), std::string::npos);
}

// The journal's trust rules need to know a file with two names and where a file lies.
TEST_F(WindowsStorageTest, TellsWhereAFileLiesAndHowManyNamesItHas)
{
    write_file("BRIXEL.FON", "x");
    write_file("OTHER.FON", "y");
    const auto file = storage_.open(here_, "BRIXEL.FON", OpenMode::ReadExisting);
    const auto other = storage_.open(here_, "OTHER.FON", OpenMode::ReadExisting);
    const FileIdentity alone = storage_.identity(file);
    EXPECT_EQ(alone.links, 1u);
    EXPECT_NE(alone, storage_.identity(other));
    EXPECT_EQ(alone.device, storage_.identity(other).device);
    ASSERT_TRUE(CreateHardLinkW(L"ALIAS.FON", L"BRIXEL.FON", nullptr));
    const auto alias = storage_.open(here_, "ALIAS.FON", OpenMode::ReadExisting);
    const FileIdentity linked = storage_.identity(file);
    EXPECT_EQ(linked.links, 2u);
    EXPECT_EQ(linked.inode, alone.inode);
    EXPECT_EQ(storage_.identity(alias), linked);
    storage_.close(alias);
    storage_.close(other);
    storage_.close(file);
}

TEST_F(WindowsStorageTest, ReadsAndWritesAtPositionsAndSetsTheLength)
{
    EXPECT_EQ(storage_.lookup(here_, "BRIXEL.FON").kind, EntryKind::Missing);
    const auto file = storage_.open(here_, "BRIXEL.FON", OpenMode::ReadWriteOrCreate);
    EXPECT_EQ(storage_.lookup(here_, "BRIXEL.FON").kind, EntryKind::RegularFile);
    const std::array<std::uint8_t, 4> tail{'w', 'x', 'y', 'z'};
    const std::array<std::uint8_t, 3> head{'a', 'b', 'c'};
    storage_.write_at(file, 96, tail);
    storage_.write_at(file, 0, head);
    EXPECT_EQ(storage_.length(file), 100u);
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(storage_.read_at(file, 96, buffer), 4u);  // fewer only at the end
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "wxyz");
    EXPECT_EQ(storage_.read_at(file, 1, std::span(buffer).first(2)), 2u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 2), "bc");
    EXPECT_EQ(storage_.read_at(file, 500, buffer), 0u);
    storage_.set_length(file, 48);
    EXPECT_EQ(storage_.length(file), 48u);
    storage_.flush(file);
    storage_.flush_folder(here_);
    storage_.close(file);
    EXPECT_EQ(fs::file_size("BRIXEL.FON"), 48u);
}

TEST_F(WindowsStorageTest, OpensAnExistingFileAsItIs)
{
    write_file("BRIXEL.FON", "keep me");
    const auto file = storage_.open(here_, "BRIXEL.FON", OpenMode::ReadWriteOrCreate);
    EXPECT_EQ(storage_.length(file), 7u);
    storage_.close(file);
}

TEST_F(WindowsStorageTest, AReadOnlyFileIsWriteProtected)
{
    write_file("BRIXEL.FON", "read only");
    ASSERT_TRUE(SetFileAttributesW(L"BRIXEL.FON", FILE_ATTRIBUTE_READONLY));
    const HANDLE probe = CreateFileW(L"BRIXEL.FON", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        // Wine run by root opens it all the same: the Unix permissions do not stop root.
        CloseHandle(probe);
        GTEST_SKIP() << "run by root, Wine opens a read-only file for writing (Unix permissions do not stop root): run make test as a normal user to include it";
    }
    EXPECT_EQ(code_of([&] { storage_.open(here_, "BRIXEL.FON", OpenMode::ReadWriteOrCreate); }), ErrorCode::DiskWriteProtect);
    // Reading it is fine.
    storage_.close(storage_.open(here_, "BRIXEL.FON", OpenMode::ReadExisting));
}

TEST_F(WindowsStorageTest, ALockHeldElsewhereIsRefusedAtOnce)
{
    write_file("BRIXEL.FON", std::string(9600, 'x'));
    WindowsStorage other;
    const Storage::Handle there = other.find_place("BRIXEL.FON").folder;
    const auto first = other.open(there, "BRIXEL.FON", OpenMode::ReadWriteOrCreate);
    other.lock(first);
    const auto second = storage_.open(here_, "BRIXEL.FON", OpenMode::ReadWriteOrCreate);
    EXPECT_EQ(code_of([&] { storage_.lock(second); }), ErrorCode::PathFileAccessError);
    // The lock keeps other phonsorts out, not readers: the data itself is not locked.
    std::array<std::uint8_t, 48> record{};
    EXPECT_EQ(storage_.read_at(second, 0, record), 48u);
    other.close(first);
    storage_.lock(second);  // free again once the holder is gone
    storage_.close(second);
}

TEST_F(WindowsStorageTest, AWholeFileLockOfAnotherProgramIsTheLocksCode)
{
    write_file("BRIXEL.FON", std::string(480, 'x'));
    const HANDLE holder = CreateFileW(L"BRIXEL.FON", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // Everything a signed 64-bit offset reaches (Wine's lock ranges wrap at 2^64).
    OVERLAPPED whole{};
    ASSERT_TRUE(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, 0x7FFFFFFF, &whole));
    const auto file = storage_.open(here_, "BRIXEL.FON", OpenMode::ReadWriteOrCreate);
    EXPECT_EQ(code_of([&] { storage_.lock(file); }), ErrorCode::PathFileAccessError);
    storage_.close(file);
    CloseHandle(holder);
}

TEST_F(WindowsStorageTest, ExclusiveCreationRefusesATakenNameAndReadingNeedsAFile)
{
    write_file("BRIXEL.JNL", "old");
    EXPECT_EQ(code_of([&] { storage_.open(here_, "BRIXEL.JNL", OpenMode::CreateExclusive); }), ErrorCode::PathFileAccessError);
    EXPECT_EQ(code_of([&] { storage_.open(here_, "MISSING.JNL", OpenMode::ReadExisting); }), ErrorCode::DiskMediaError);
    fs::create_directory("BRIXEL.FON");
    EXPECT_EQ(storage_.lookup(here_, "BRIXEL.FON").kind, EntryKind::Other);
    EXPECT_EQ(code_of([&] { storage_.open(here_, "BRIXEL.FON", OpenMode::ReadWriteOrCreate); }), ErrorCode::DiskMediaError);
    const auto journal = storage_.open(here_, "BRIXEL.JNL", OpenMode::ReadExisting);
    const FileIdentity read = storage_.identity(journal);
    storage_.close(journal);
    // A name that is another file now is not removed (the file read is kept under
    // another name, so that its number is not given to the new one).
    ASSERT_TRUE(MoveFileW(L"BRIXEL.JNL", L"KEPT.JNL"));
    write_file("BRIXEL.JNL", "another");
    EXPECT_EQ(code_of([&] { storage_.remove(here_, "BRIXEL.JNL", read); }), ErrorCode::DiskMediaError);
    EXPECT_EQ(storage_.lookup(here_, "BRIXEL.JNL").kind, EntryKind::RegularFile);
    storage_.remove(here_, "KEPT.JNL", read);
    EXPECT_EQ(storage_.lookup(here_, "KEPT.JNL").kind, EntryKind::Missing);
    EXPECT_EQ(code_of([&] { storage_.remove(here_, "KEPT.JNL", read); }), ErrorCode::DiskMediaError);
}

// A file this program holds open is not shared for deleting: another program cannot remove
// it until it is closed.
TEST_F(WindowsStorageTest, AFileOpenElsewhereIsRemovedOnlyOnceItIsClosed)
{
    write_file("BRIXEL.JNL", "journal");
    const auto journal = storage_.open(here_, "BRIXEL.JNL", OpenMode::ReadExisting);
    const FileIdentity identity = storage_.identity(journal);
    WindowsStorage other;
    const Storage::Handle there = other.find_place("BRIXEL.FON").folder;
    EXPECT_EQ(code_of([&] { other.remove(there, "BRIXEL.JNL", identity); }), ErrorCode::PathFileAccessError);
    EXPECT_EQ(storage_.lookup(here_, "BRIXEL.JNL").kind, EntryKind::RegularFile);
    storage_.close(journal);
    other.remove(there, "BRIXEL.JNL", identity);
    EXPECT_EQ(storage_.lookup(here_, "BRIXEL.JNL").kind, EntryKind::Missing);
}

// The folder of the directory file is held from the finding of its name to its close: it
// cannot be renamed meanwhile, and the names in it are reached through that handle.
TEST_F(WindowsStorageTest, TheFileFolderIsHeldAndItsNamesReachedThroughIt)
{
    fs::create_directory("sub");
    write_file("sub/BRIXEL.FON", "old");
    {
        WindowsStorage storage;
        const Storage::Place place = storage.find_place("sub\\BRIXEL.FON");
        EXPECT_EQ(place.name, "BRIXEL.FON");
        EXPECT_EQ(place.shown, "sub\\BRIXEL.FON");
        const Storage::Handle sub = place.folder;
        EXPECT_FALSE(MoveFileW(L"sub", L"moved")) << "the held folder was renamed";
        EXPECT_EQ(storage.lookup(sub, "BRIXEL.FON-journal").kind, EntryKind::Missing);
        const auto journal = storage.open(sub, "BRIXEL.FON-journal", OpenMode::CreateExclusive);
        EXPECT_EQ(code_of([&] { storage.open(sub, "BRIXEL.FON-journal", OpenMode::CreateExclusive); }),
                  ErrorCode::PathFileAccessError);
        const std::array<std::uint8_t, 3> bytes{'j', 'n', 'l'};
        storage.write_at(journal, 0, bytes);
        storage.flush(journal);
        const FileIdentity made = storage.identity(journal);
        storage.close(journal);
        storage.flush_folder(sub);
        const Entry found = storage.lookup(sub, "BRIXEL.FON-journal");
        EXPECT_EQ(found.kind, EntryKind::RegularFile);
        EXPECT_EQ(found.identity, made) << "a look-up tells where the file lies, as its handle does";
        const auto file = storage.open(sub, "BRIXEL.FON", OpenMode::ReadWriteOrCreate);
        EXPECT_EQ(storage.length(file), 3u);
        EXPECT_EQ(storage.identity(file).links, 1u);
        storage.close(file);
        storage.remove(sub, "BRIXEL.FON-journal", made);
        EXPECT_EQ(storage.lookup(sub, "BRIXEL.FON-journal").kind, EntryKind::Missing);
        EXPECT_FALSE(fs::exists("sub/BRIXEL.FON-journal"));
        fs::create_directory("sub/FOLDER.FON");
        EXPECT_EQ(storage.lookup(sub, "FOLDER.FON").kind, EntryKind::Other);
        EXPECT_EQ(code_of([&] { storage.open(sub, "FOLDER.FON", OpenMode::ReadWriteOrCreate); }),
                  ErrorCode::DiskMediaError);
        // Only a name in the held folder is reached through it, never a path past it.
        write_file("OUTSIDE.FON", "x");
        EXPECT_EQ(code_of([&] { storage.open(sub, "..\\OUTSIDE.FON", OpenMode::ReadExisting); }),
                  ErrorCode::DiskMediaError);
        EXPECT_EQ(code_of([&] { storage.lookup(sub, ".."); }), ErrorCode::DiskMediaError);
        storage.close(sub);
        EXPECT_TRUE(MoveFileW(L"sub", L"moved")) << "the folder is still held after its close";
    }
}

// A name with nothing behind it yet is made in the folder its name is in, which is held.
TEST_F(WindowsStorageTest, AMissingFileIsMadeInTheHeldFolder)
{
    fs::create_directory("empty");
    {
        WindowsStorage storage;
        const Storage::Place place = storage.find_place("empty\\BRIXEL.FON");
        EXPECT_EQ(place.name, "BRIXEL.FON");
        EXPECT_EQ(place.shown, "empty\\BRIXEL.FON");
        EXPECT_FALSE(MoveFileW(L"empty", L"moved"));
        const auto file = storage.open(place.folder, "BRIXEL.FON", OpenMode::ReadWriteOrCreate);
        storage.close(file);
    }
    EXPECT_TRUE(fs::exists("empty/BRIXEL.FON"));
    EXPECT_TRUE(MoveFileW(L"empty", L"moved")) << "the folder is still held after the storage is gone";
}

// A file with a second name says so: the directory is never rewritten through either name.
TEST_F(WindowsStorageTest, AHardLinkCountsAsASecondName)
{
    write_file("BRIXEL.FON", "x");
    ASSERT_TRUE(CreateHardLinkW(L"OTHER.FON", L"BRIXEL.FON", nullptr));
    WindowsStorage storage;
    const Storage::Place place = storage.find_place("BRIXEL.FON");
    EXPECT_EQ(place.name, "BRIXEL.FON");
    EXPECT_EQ(place.shown, "BRIXEL.FON") << "a hard link is no link to follow";
    const auto file = storage.open(place.folder, "BRIXEL.FON", OpenMode::ReadWriteOrCreate);
    EXPECT_EQ(storage.identity(file).links, 2u);
    EXPECT_EQ(storage.lookup(place.folder, "OTHER.FON").identity.links, 2u);
    storage.close(file);
    storage.close(place.folder);
}

// During a rewrite another program can neither delete, rename nor write the directory
// file, nor its journal while it is open: they fail as "being used by another process".
// Once the run lets go of them, they can.
TEST_F(WindowsStorageTest, TheFileAndItsJournalAreHeldDuringTheRewrite)
{
    write_file("BRIXEL.FON", std::string(9600, 'N'));
    WindowsStorage storage;
    DirectoryFile directory(storage);
    directory.open_directory_file();
    directory.begin_rewrite();
    directory.assign_record(std::vector<std::uint8_t>(48, 'S'));
    directory.write_record(1);
    SetLastError(0);
    EXPECT_FALSE(DeleteFileW(L"BRIXEL.FON"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileW(L"BRIXEL.FON", L"X.FON"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    const HANDLE writer = CreateFileW(L"BRIXEL.FON", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    // Another phonsort may open it, to find it locked; but its data is locked for the
    // rewrite, which Windows holds against every write (Wine only against other locks).
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const auto data_locked_elsewhere = [](HANDLE handle) {
        OVERLAPPED start{};
        if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &start)) {
            UnlockFileEx(handle, 0, 1, 0, &start);
            return false;
        }
        return GetLastError() == ERROR_LOCK_VIOLATION;
    };
    EXPECT_TRUE(data_locked_elsewhere(writer)) << "another program could write the file";
    DWORD written = 0;
    EXPECT_TRUE(fs::exists("BRIXEL.FON-journal"));
    directory.commit_rewrite();
    EXPECT_FALSE(fs::exists("BRIXEL.FON-journal"));
    const HANDLE later = CreateFileW(L"BRIXEL.FON", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(data_locked_elsewhere(writer)) << "the file is still locked after the commit";
    EXPECT_TRUE(WriteFile(later, "S", 1, &written, nullptr));
    CloseHandle(later);
    CloseHandle(writer);
    directory.close_all();
    EXPECT_TRUE(MoveFileW(L"BRIXEL.FON", L"X.FON"));
    EXPECT_TRUE(DeleteFileW(L"X.FON"));

    // A journal that is being read or emptied is held alike.
    write_file("BRIXEL.FON", "x");
    const Storage::Place place = storage_.find_place("BRIXEL.FON");
    const auto journal = storage_.open(place.folder, "BRIXEL.FON-journal", OpenMode::CreateExclusive);
    EXPECT_FALSE(DeleteFileW(L"BRIXEL.FON-journal"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(MoveFileW(L"BRIXEL.FON-journal", L"elsewhere"));
    storage_.close(journal);
    const auto file = storage_.open(place.folder, "BRIXEL.FON", OpenMode::ReadExisting);
    EXPECT_TRUE(storage_.may_change(file));
    storage_.close(file);
    storage_.close(place.folder);
    EXPECT_TRUE(DeleteFileW(L"BRIXEL.FON-journal"));
}

}
}
