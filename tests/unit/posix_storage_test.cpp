/*
 * Checks the storage layer against real files, links, FIFOs and locks on the host system instead
 * of a fake. A table first pins how a failing call and its errno become a program error code. The
 * fixture then makes a scratch folder current, so that storage works on bare names there while the
 * checks look at the same files by full path. Expected failures are run through a helper that
 * turns a thrown Failure into its number, with 0 for success. Two of the tests go through
 * DirectoryFile, to show that it passes on the storage's refusals.
 */
#include "host/posix/posix_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_folder.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "directory/directory_file.h"
#include "directory/rollback_journal.h"

namespace phonsort::host::posix {
namespace {

namespace fs = std::filesystem;

const std::string kFileName(DirectoryFile::kFileName);
const std::string kJournal(kJournalName);

// One row of the table. The call is part of the key because one errno can mean different things:
// ENOSPC gives DiskFull on Write, DiskMediaError on Read and TooManyFiles on Create.
struct MappingCase {
    StorageCall call;
    int error_number;
    ErrorCode expected;
};

TEST(ErrorCodeFor, ErrnoOfEachCallBecomesTheProgramsCode)
{
    const MappingCase cases[] = {
        // An existing file that cannot be opened for reading and writing.
        {StorageCall::OpenExisting, EACCES, ErrorCode::DiskWriteProtect},
        {StorageCall::OpenExisting, EPERM, ErrorCode::DiskWriteProtect},
        {StorageCall::OpenExisting, EROFS, ErrorCode::DiskWriteProtect},
        {StorageCall::Read, EROFS, ErrorCode::DiskWriteProtect},
        {StorageCall::Write, EROFS, ErrorCode::DiskWriteProtect},
        // No medium.
        {StorageCall::Read, ENOMEDIUM, ErrorCode::DiskNotReady},
        {StorageCall::Write, ENXIO, ErrorCode::DiskNotReady},
        {StorageCall::OpenExisting, ENODEV, ErrorCode::DiskNotReady},
        {StorageCall::Flush, ENOMEDIUM, ErrorCode::DiskNotReady},
        // A full medium, on a write only.
        {StorageCall::Write, ENOSPC, ErrorCode::DiskFull},
        {StorageCall::Write, EDQUOT, ErrorCode::DiskFull},
        {StorageCall::Write, EFBIG, ErrorCode::DiskFull},
        {StorageCall::Read, ENOSPC, ErrorCode::DiskMediaError},
        // Everything else.
        {StorageCall::Read, EIO, ErrorCode::DiskMediaError},
        {StorageCall::Write, EIO, ErrorCode::DiskMediaError},
        {StorageCall::Flush, EIO, ErrorCode::DiskMediaError},
        {StorageCall::Close, EIO, ErrorCode::DiskMediaError},
        {StorageCall::Remove, ENOENT, ErrorCode::DiskMediaError},
        {StorageCall::Read, EACCES, ErrorCode::DiskMediaError},
        {StorageCall::Other, EINVAL, ErrorCode::DiskMediaError},
        {StorageCall::OpenExisting, ELOOP, ErrorCode::DiskMediaError},
        // A missing file that cannot be made, whatever the reason.
        {StorageCall::Create, ENOSPC, ErrorCode::TooManyFiles},
        {StorageCall::Create, EDQUOT, ErrorCode::TooManyFiles},
        {StorageCall::Create, EACCES, ErrorCode::TooManyFiles},
        {StorageCall::Create, EPERM, ErrorCode::TooManyFiles},
        {StorageCall::Create, EROFS, ErrorCode::TooManyFiles},
        {StorageCall::Create, EMFILE, ErrorCode::TooManyFiles},
        {StorageCall::Create, ENOMEDIUM, ErrorCode::TooManyFiles},
        {StorageCall::Create, EIO, ErrorCode::TooManyFiles},
        // A name already taken, a planted link, a lock held elsewhere.
        {StorageCall::Create, EEXIST, ErrorCode::PathFileAccessError},
        {StorageCall::Create, ELOOP, ErrorCode::PathFileAccessError},
        {StorageCall::Lock, EWOULDBLOCK, ErrorCode::PathFileAccessError},
        {StorageCall::Lock, ENOLCK, ErrorCode::DiskMediaError},
    };
    // EXPECT rather than ASSERT lets the later rows run after a mismatch; the message names the
    // row that failed.
    for (const MappingCase& c : cases)
        EXPECT_EQ(error_code_for(c.call, c.error_number), c.expected)
            << "call " << static_cast<int>(c.call) << ", errno " << c.error_number;
}

using testing::ScratchFolder;

// Makes `folder` the current one for the test's length; PosixStorage works there.
class InFolder {
public:
    // The old folder is held as an open descriptor, not as a path, and must be opened before the
    // constructor's body changes folder, since "." would then mean the new one.
    explicit InFolder(const std::string& folder) : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        EXPECT_EQ(::chdir(folder.c_str()), 0);
    }
    ~InFolder()
    {
        // A negative value means the old folder could not be opened, so there is nothing to go
        // back to or close.
        if (saved_ >= 0) {
            // The result is taken and left unused because fchdir may be declared to warn when it
            // is ignored.
            [[maybe_unused]] const int result = ::fchdir(saved_);
            ::close(saved_);
        }
    }
    // A copy would close the same descriptor twice and change folder a second time.
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    int saved_;
};

using testing::read_file;
using testing::write_file;

// The code `operation` fails with, or 0.
int code_of(const std::function<void()>& operation)
{
    // Exceptions other than Failure pass through, so an unexpected one fails the test instead of
    // looking like a code.
    try {
        operation();
    } catch (const Failure& failure) {
        return static_cast<int>(failure.code());
    }
    return 0;
}

// The span points into `text` without copying it, so the text must outlive the span. A temporary
// string passed in lasts until the end of the full expression that makes the call.
std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs `operation` as an ordinary user: when the tests run as root, in a child process
// that has given up root, since root opens files whatever their permissions say.
int code_as_ordinary_user(const std::function<void()>& operation)
{
    if (::geteuid() != 0)
        return code_of(operation);
    // Giving up root cannot be undone, so it happens in a child. Changes the operation makes in
    // memory are lost with it; what reaches the parent is the exit status and whatever changed on
    // disk.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // 100 reports that root could not be given up, which keeps it apart from the codes the
        // tests expect.
        int code = 100;
        // The group goes first: once the user id has been changed, the process may no longer
        // change its group.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0)
            code = code_of(operation);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit status keeps eight bits, so codes must stay below 256. A child ended by a signal
    // gives 101.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

class PosixStorageTest : public ::testing::Test {
protected:
    // The full path of a name in the scratch folder, for checks that do not go through the
    // storage.
    std::string path(const std::string& name) const { return folder / name; }

    ScratchFolder folder;
    // Must stay declared after `folder`, whose path it uses. Members are destroyed in reverse
    // order, so the old folder is current again before the scratch folder goes.
    InFolder here{folder.path()};
    PosixStorage storage;
};

TEST_F(PosixStorageTest, MissingFileIsCreatedEmptyAndAnExistingOneIsOpenedAsItIs)
{
    Storage::Handle file = storage.open(kFileName, OpenMode::ReadWriteOrCreate);
    EXPECT_EQ(storage.length(file), 0u);
    // Writing ten bytes at 48 in an empty file leaves a gap before them and makes the length 58.
    // The read at 40 below therefore gets 58 - 40 = 18 bytes, and the text starts 48 - 40 = 8
    // bytes into the buffer.
    storage.write_at(file, 48, bytes_of("record two"));
    std::vector<std::uint8_t> buffer(100, 0xEE);
    // A read reaching past the end gives what there is.
    EXPECT_EQ(storage.read_at(file, 40, buffer), 18u);
    EXPECT_EQ(std::string(buffer.begin() + 8, buffer.begin() + 18), "record two");
    storage.flush(file);
    storage.close(file);
    EXPECT_TRUE(fs::is_regular_file(path(kFileName)));

    // The mode that created the file must not cut it short the second time: the length is still
    // 58.
    file = storage.open(kFileName, OpenMode::ReadWriteOrCreate);
    EXPECT_EQ(storage.length(file), 58u);
    storage.set_length(file, 9600);
    EXPECT_EQ(storage.length(file), 9600u);
    storage.close(file);
    EXPECT_EQ(read_file(path(kFileName))->substr(48, 10), "record two");
}

TEST_F(PosixStorageTest, SomethingOtherThanAFileUnderTheNameIsAMediaErrorAndStaysUntouched)
{
    fs::create_directory(path(kFileName));
    // The inner file would be lost if the open replaced or emptied the directory.
    write_file(path(kFileName) + "/inside", "x");
    EXPECT_EQ(code_of([&] { storage.open(kFileName, OpenMode::ReadWriteOrCreate); }), 72);
    EXPECT_TRUE(fs::is_directory(path(kFileName)));
    EXPECT_EQ(read_file(path(kFileName) + "/inside"), "x");
    fs::remove_all(path(kFileName));

    // Nothing writes to the FIFO's other end: an open that waited would never return.
    ASSERT_EQ(::mkfifo(path(kFileName).c_str(), 0600), 0);
    ::alarm(10);
    // Should an open hang, the alarm's signal ends the process after ten seconds, as its default
    // action is to do so.
    EXPECT_EQ(code_of([&] { storage.open(kFileName, OpenMode::ReadWriteOrCreate); }), 72);
    EXPECT_EQ(code_of([&] { storage.open(kFileName, OpenMode::ReadExisting); }), 72);
    ::alarm(0);
    EXPECT_TRUE(fs::is_fifo(path(kFileName)));
    fs::remove(path(kFileName));

    // The link leads to a device that can be opened, so a successful open alone does not prove
    // that a regular file was found.
    fs::create_symlink("/dev/null", path(kFileName));
    EXPECT_EQ(code_of([&] { storage.open(kFileName, OpenMode::ReadWriteOrCreate); }), 72);
    EXPECT_EQ(storage.lookup(kFileName), EntryKind::Other);
}

TEST_F(PosixStorageTest, ExclusiveCreationRefusesATakenNameAndNeverFollowsALink)
{
    write_file(path(kJournal), "someone else's");
    // 75 is the code of PathFileAccessError, which the table gives for Create with EEXIST.
    EXPECT_EQ(code_of([&] { storage.open(kJournal, OpenMode::CreateExclusive); }), 75);
    EXPECT_EQ(read_file(path(kJournal)), "someone else's");
    fs::remove(path(kJournal));

    ScratchFolder elsewhere;
    write_file(elsewhere / "target", "precious");
    fs::create_symlink(elsewhere / "target", path(kJournal));
    EXPECT_EQ(code_of([&] { storage.open(kJournal, OpenMode::CreateExclusive); }), 75);
    EXPECT_EQ(read_file(elsewhere / "target"), "precious");
    // Reading the journal never follows a link either.
    EXPECT_EQ(code_of([&] { storage.open(kJournal, OpenMode::ReadExisting); }), 72);
    // The link's target is a regular file, yet the lookup must not report the journal name as one.
    EXPECT_EQ(storage.lookup(kJournal), EntryKind::Other);
    fs::remove(path(kJournal));

    // A dangling link is not a way to make a file elsewhere.
    fs::create_symlink(elsewhere / "made", path(kJournal));
    EXPECT_EQ(code_of([&] { storage.open(kJournal, OpenMode::CreateExclusive); }), 75);
    EXPECT_FALSE(fs::exists(elsewhere / "made"));
    EXPECT_TRUE(fs::is_symlink(path(kJournal)));
}

TEST_F(PosixStorageTest, PlantedLinkUnderTheJournalNameStopsTheOpenAndTouchesNothing)
{
    const std::string directory(9600, 'D');
    write_file(path(kFileName), directory);
    ScratchFolder elsewhere;
    write_file(elsewhere / "target", "precious");
    fs::create_symlink(elsewhere / "target", path(kJournal));
    DirectoryFile file(storage);
    // The link is neither taken for a journal nor replaced by a new one; the open fails with the
    // same 75 as an exclusive creation.
    EXPECT_EQ(code_of([&] { file.open_directory_file(); }), 75);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(read_file(elsewhere / "target"), "precious");
    EXPECT_TRUE(fs::is_symlink(path(kJournal)));
    EXPECT_EQ(read_file(path(kFileName)), directory);
}

TEST_F(PosixStorageTest, LockHeldByAnotherOpenFileIsAnAccessError)
{
    write_file(path(kFileName), "abc");
    // A flock lock belongs to the open file, not to the process, so a second open here conflicts
    // just as another program's would.
    const int other = ::open(kFileName.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    // Opening succeeds in spite of the lock; it is lock() that reports the conflict.
    const Storage::Handle file = storage.open(kFileName, OpenMode::ReadWriteOrCreate);
    EXPECT_EQ(code_of([&] { storage.lock(file); }), 75);
    storage.close(file);

    // A second run of the program on the same file changes nothing.
    DirectoryFile second(storage);
    EXPECT_EQ(code_of([&] { second.open_directory_file(); }), 75);
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(read_file(path(kFileName)), "abc");
    ::close(other);
    // Closing `other` has released its lock, and an object whose first open failed can be opened
    // again. It now holds the lock itself, which is what stops `third`.
    second.open_directory_file();
    EXPECT_TRUE(second.is_open());
    DirectoryFile third(storage);
    EXPECT_EQ(code_of([&] { third.open_directory_file(); }), 75);
    second.close_all();
}

TEST_F(PosixStorageTest, WritesToAFullDeviceAreDiskFull)
{
    // Writes to this device fail with ENOSPC, which gives a full disk without filling one. The raw
    // descriptor serves as a storage handle, and storage.close closes it.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(code_of([&] { storage.write_at(full, 0, bytes_of(std::string(48, 'x'))); }), 61);
    storage.close(full);
}

TEST_F(PosixStorageTest, FailedCallsNameTheirCode)
{
    write_file(path(kFileName), "abc");
    const Storage::Handle file = storage.open(kFileName, OpenMode::ReadExisting);
    // Writing through a handle opened for reading is a media error, 72, not the write-protect code
    // 70 that a forbidden open gives.
    EXPECT_EQ(code_of([&] { storage.write_at(file, 0, bytes_of("x")); }), 72);
    storage.close(file);
    EXPECT_EQ(code_of([&] { storage.remove("NOT.THERE"); }), 72);
    EXPECT_EQ(code_of([&] { storage.open("NOT.THERE", OpenMode::ReadExisting); }), 72);
    // A missing name is an ordinary answer for lookup, whereas opening or removing it throws.
    EXPECT_EQ(storage.lookup("NOT.THERE"), EntryKind::Missing);
    EXPECT_NO_THROW(storage.flush_folder());
}

TEST_F(PosixStorageTest, PermissionsThatForbidTheOpenLeaveEverythingAsItWas)
{
    // The folder must be usable by the ordinary user the checks may run as.
    fs::permissions(folder.path(), fs::perms::all);
    write_file(path(kFileName), "read only");
    fs::permissions(path(kFileName), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The existing file may be read but not written, and the open must report 70 instead of
    // settling for read access.
    EXPECT_EQ(code_as_ordinary_user([&] { storage.open(kFileName, OpenMode::ReadWriteOrCreate); }), 70);
    EXPECT_EQ(read_file(path(kFileName)), "read only");
    EXPECT_EQ(fs::status(path(kFileName)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // No file and a folder where none can be made.
    fs::remove(path(kFileName));
    // Taking away just the write bits leaves the folder searchable, so the name can be found
    // missing and it is the creation that fails, with 67 instead of 70.
    fs::permissions(folder.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_EQ(code_as_ordinary_user([&] { storage.open(kFileName, OpenMode::ReadWriteOrCreate); }), 67);
    EXPECT_FALSE(fs::exists(path(kFileName)));
}

}
}
