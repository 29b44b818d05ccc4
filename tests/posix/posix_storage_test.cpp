#include "host/posix/posix_storage.h"
#include "host/posix/user_database.h"
#include "posix_storage_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_folder.h"
#include "test_users.h"
#include "skip_reasons.h"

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


// The errno alone does not decide the code. ENOSPC is DiskFull on a write, DiskMediaError on a
// read and TooManyFiles on a create, so a case names the call as well.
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
        // Linux alone says that a drive has no medium.
        {StorageCall::Read, ENOMEDIUM, PHONSORT_LINUX_HOST ? ErrorCode::DiskNotReady : ErrorCode::DiskMediaError},
        {StorageCall::Write, ENXIO, ErrorCode::DiskNotReady},
        {StorageCall::OpenExisting, ENODEV, ErrorCode::DiskNotReady},
        {StorageCall::Flush, ENOMEDIUM, PHONSORT_LINUX_HOST ? ErrorCode::DiskNotReady : ErrorCode::DiskMediaError},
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
    for (const MappingCase& c : cases)
        EXPECT_EQ(error_code_for(c.call, c.error_number), c.expected)
            << "call " << static_cast<int>(c.call) << ", errno " << c.error_number;
}

TEST_F(PosixStorageTest, MissingFileIsCreatedEmptyAndAnExistingOneIsOpenedAsItIs)
{
    Storage::Handle file = storage.open(dir, kFileName, OpenMode::ReadWriteOrCreate);
    EXPECT_EQ(storage.length(file), 0u);
    // Writing at 48 in an empty file leaves a gap before it, and the length becomes 48 + 10 = 58.
    storage.write_at(file, 48, bytes_of("record two"));
    // Larger than what is left to read: from offset 40 of 58 bytes there are 18, so the count
    // returned has to be the shorter one.
    std::vector<std::uint8_t> buffer(100, 0xEE);
    // A read reaching past the end gives what there is.
    EXPECT_EQ(storage.read_at(file, 40, buffer), 18u);
    // The read began at 40 and the text at 48, so the text starts 8 bytes into the buffer.
    EXPECT_EQ(std::string(buffer.begin() + 8, buffer.begin() + 18), "record two");
    storage.flush(file);
    storage.close(file);
    EXPECT_TRUE(fs::is_regular_file(path(kFileName)));

    // The same mode as before, but now the file exists: it must be neither emptied nor replaced.
    file = storage.open(dir, kFileName, OpenMode::ReadWriteOrCreate);
    EXPECT_EQ(storage.length(file), 58u);
    storage.set_length(file, 9600);
    EXPECT_EQ(storage.length(file), 9600u);
    storage.close(file);
    // Growing the file must leave the earlier bytes where they were.
    EXPECT_EQ(read_file(path(kFileName))->substr(48, 10), "record two");
}

TEST_F(PosixStorageTest, SomethingOtherThanAFileUnderTheNameIsAMediaErrorAndStaysUntouched)
{
    fs::create_directory(path(kFileName));
    // A file inside shows whether the folder was emptied or replaced by the failed open.
    write_file(path(kFileName) + "/inside", "x");
    EXPECT_EQ(code_of([&] { storage.open(dir, kFileName, OpenMode::ReadWriteOrCreate); }), 72);
    EXPECT_TRUE(fs::is_directory(path(kFileName)));
    EXPECT_EQ(read_file(path(kFileName) + "/inside"), "x");
    fs::remove_all(path(kFileName));

    // Nothing writes to the FIFO's other end: an open that waited would never return.
    ASSERT_EQ(::mkfifo(path(kFileName).c_str(), 0600), 0);
    ::alarm(10);
    // The alarm set above would end the process after ten seconds, so an open that blocks shows up
    // as a failed run and not as a hang.
    EXPECT_EQ(code_of([&] { storage.open(dir, kFileName, OpenMode::ReadWriteOrCreate); }), 72);
    EXPECT_EQ(code_of([&] { storage.open(dir, kFileName, OpenMode::ReadExisting); }), 72);
    ::alarm(0);
    EXPECT_TRUE(fs::is_fifo(path(kFileName)));
    fs::remove(path(kFileName));

    // The link's target is a device, so following the link does not lead to a regular file either.
    fs::create_symlink("/dev/null", path(kFileName));
    EXPECT_EQ(code_of([&] { storage.open(dir, kFileName, OpenMode::ReadWriteOrCreate); }), 72);
    // lookup reports what is there as a kind and does not throw, unlike open.
    EXPECT_EQ(storage.lookup(dir, kFileName).kind, EntryKind::Other);
}

TEST_F(PosixStorageTest, ExclusiveCreationRefusesATakenNameAndNeverFollowsALink)
{
    write_file(path(kJournal), "someone else's");
    // A taken name is 75, the access error that EEXIST maps to for a create, and the content must
    // stay as it was.
    EXPECT_EQ(code_of([&] { storage.open(dir, kJournal, OpenMode::CreateExclusive); }), 75);
    EXPECT_EQ(read_file(path(kJournal)), "someone else's");
    fs::remove(path(kJournal));

    ScratchFolder elsewhere;
    write_file(elsewhere / "target", "precious");
    fs::create_symlink(elsewhere / "target", path(kJournal));
    // The same refusal when the name is a link to an existing file: the target must be neither
    // opened for writing nor emptied.
    EXPECT_EQ(code_of([&] { storage.open(dir, kJournal, OpenMode::CreateExclusive); }), 75);
    EXPECT_EQ(read_file(elsewhere / "target"), "precious");
    // Reading the journal never follows a link either.
    EXPECT_EQ(code_of([&] { storage.open(dir, kJournal, OpenMode::ReadExisting); }), 72);
    EXPECT_EQ(storage.lookup(dir, kJournal).kind, EntryKind::Other);
    fs::remove(path(kJournal));

    // A dangling link is not a way to make a file elsewhere.
    fs::create_symlink(elsewhere / "made", path(kJournal));
    // A plain create would follow the link and make the missing target. Exclusive creation counts
    // the link itself as a taken name.
    EXPECT_EQ(code_of([&] { storage.open(dir, kJournal, OpenMode::CreateExclusive); }), 75);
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
    // Goes through the program's own opening steps, not through a single storage call: the link
    // under the journal name must stop them even though the directory file itself is in order.
    DirectoryFile file(storage);
    EXPECT_EQ(code_of([&] { file.open_directory_file(); }), 75);
    // A failed open leaves the object closed, not half open.
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(read_file(elsewhere / "target"), "precious");
    EXPECT_TRUE(fs::is_symlink(path(kJournal)));
    EXPECT_EQ(read_file(path(kFileName)), directory);
}

TEST_F(PosixStorageTest, LockHeldByAnotherOpenFileIsAnAccessError)
{
    write_file(path(kFileName), "abc");
    // flock belongs to the open file and not to the process, so a second open in this same process
    // conflicts as another program would.
    const int other = ::open(kFileName.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    const Storage::Handle file = storage.open(dir, kFileName, OpenMode::ReadWriteOrCreate);
    // Opening succeeded although the lock is held elsewhere: the conflict appears at lock, and it
    // appears at once instead of waiting for the holder.
    EXPECT_EQ(code_of([&] { storage.lock(file); }), 75);
    storage.close(file);

    // A second run of the program on the same file changes nothing.
    DirectoryFile second(storage);
    EXPECT_EQ(code_of([&] { second.open_directory_file(); }), 75);
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(read_file(path(kFileName)), "abc");
    ::close(other);
    // Closing the other descriptor released its lock. The same object that failed before can now
    // be opened, so the failed attempt left nothing in the way.
    second.open_directory_file();
    EXPECT_TRUE(second.is_open());
    DirectoryFile third(storage);
    // Now second is the holder, which shows that open_directory_file takes the lock and keeps it.
    EXPECT_EQ(code_of([&] { third.open_directory_file(); }), 75);
    second.close_all();
}

TEST_F(PosixStorageTest, WritesToAFullDeviceAreDiskFull)
{
    // Opened with the plain system call: a storage handle is a file descriptor here, so the device
    // can be passed straight to write_at.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "need /dev/full (a device where every write fails for lack of room), which this machine lacks";
    EXPECT_EQ(code_of([&] { storage.write_at(full, 0, bytes_of(std::string(48, 'x'))); }), 61);
    storage.close(full);
}

TEST_F(PosixStorageTest, FailedCallsNameTheirCode)
{
    write_file(path(kFileName), "abc");
    const Storage::Handle file = storage.open(dir, kFileName, OpenMode::ReadExisting);
    // The handle was opened for reading, so the system refuses the write. That is neither a full
    // nor a protected disk and falls to the general media error.
    EXPECT_EQ(code_of([&] { storage.write_at(file, 0, bytes_of("x")); }), 72);
    storage.close(file);
    EXPECT_EQ(code_of([&] { storage.remove(dir, "NOT.THERE", {}); }), 72);
    // ReadExisting does not create: a missing file is an error here, while lookup below answers
    // Missing for the same name.
    EXPECT_EQ(code_of([&] { storage.open(dir, "NOT.THERE", OpenMode::ReadExisting); }), 72);
    EXPECT_EQ(storage.lookup(dir, "NOT.THERE").kind, EntryKind::Missing);
    // dir was opened with O_PATH, and a plain fsync on such a descriptor fails. flush_folder must
    // cope with this kind of handle all the same.
    EXPECT_NO_THROW(storage.flush_folder(dir));
}

TEST_F(PosixStorageTest, PermissionsThatForbidTheOpenLeaveEverythingAsItWas)
{
    // The folder must be usable by the ordinary user the checks may run as.
    fs::permissions(folder.path(), fs::perms::all);
    write_file(path(kFileName), "read only");
    fs::permissions(path(kFileName), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // As root the open would succeed whatever the mode bits say, hence the ordinary user. 70 is
    // the write protection code that EACCES maps to for an existing file.
    EXPECT_EQ(code_as_ordinary_user([&] { storage.open(dir, kFileName, OpenMode::ReadWriteOrCreate); }), 70);
    EXPECT_EQ(read_file(path(kFileName)), "read only");
    // The open must not try to help itself by changing the permissions.
    EXPECT_EQ(fs::status(path(kFileName)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // No file and a folder where none can be made.
    fs::remove(path(kFileName));
    // The file had to go first, since an ordinary user cannot remove a name once the folder's
    // write bits are gone. Reading and searching the folder stay allowed, so the missing file is
    // seen as missing and creating it is what fails.
    fs::permissions(folder.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // The same lack of permission gives 67 here and not 70, because the failing call is a create.
    EXPECT_EQ(code_as_ordinary_user([&] { storage.open(dir, kFileName, OpenMode::ReadWriteOrCreate); }), 67);
    EXPECT_FALSE(fs::exists(path(kFileName)));
}


TEST_F(PosixStorageTest, FailuresCarryTheSystemsOwnText)
{
    // Both returns must have the same type for the lambda's result to be deduced, hence the
    // explicit std::string below.
    auto reason = [](const std::function<void()>& operation) {
        try {
            operation();
        } catch (const Failure& failure) {
            return failure.reason();
        }
        return std::string("no failure");
    };
    EXPECT_EQ(reason([&] { storage.remove(dir, "NOT.THERE", {}); }), "No such file or directory");
    fs::create_directory(path("FOLDER"));
    EXPECT_EQ(reason([&] { storage.open(dir, "FOLDER", OpenMode::ReadWriteOrCreate); }), "Is a directory");
    ASSERT_EQ(::mkfifo(path("PIPE").c_str(), 0600), 0);
    // Opening a FIFO is no error to the system, so there is no system text and storage gives its
    // own.
    EXPECT_EQ(reason([&] { storage.open(dir, "PIPE", OpenMode::ReadExisting); }), "not a regular file");
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full >= 0) {
        EXPECT_EQ(reason([&] { storage.write_at(full, 0, bytes_of("x")); }), "No space left on device");
        storage.close(full);
    }
}

TEST_F(PosixStorageTest, LockHeldElsewhereNamesItsHolder)
{
    write_file(path(kFileName), "abc");
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(kFileName.c_str(), O_RDWR);
        ::flock(fd, LOCK_EX);
        ::pause();
        ::_exit(0);
    }
    // Wait until the child holds it.
    const Storage::Handle file = storage.open(dir, kFileName, OpenMode::ReadWriteOrCreate);
    for (int i = 0; i < 500 && ::flock(file, LOCK_EX | LOCK_NB) == 0; ++i) {
        ::flock(file, LOCK_UN);
        ::usleep(2000);
    }
    std::string reason;
    try {
        storage.lock(file);
    } catch (const Failure& failure) {
        reason = failure.reason();
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    storage.close(file);
#if PHONSORT_LINUX_HOST
    // The holder runs this very program file (a fork of the test): another run of it, by its user.
    EXPECT_EQ(reason, "locked by another phonsort (process " + std::to_string(holder) + " of " +
                          user_called(::geteuid()) + ")");
#else
    // POSIX names no table of locks: the holder is not known.
    EXPECT_EQ(reason, "locked by another program");
#endif
}

TEST_F(PosixStorageTest, LinkIsFollowedOnceToTheFolderThatHoldsTheFile)
{
    ScratchFolder elsewhere;
    write_file(elsewhere / "DIAL.DAT", "x");
    fs::create_symlink(elsewhere / "DIAL.DAT", path(kFileName));
    // The result carries an open handle to the folder that really holds the file, the name inside
    // it, and a path to show to the user.
    const Storage::Place place = storage.find_place(kFileName);
    EXPECT_EQ(place.shown, fs::canonical(elsewhere / "DIAL.DAT").string());
    EXPECT_EQ(place.name, "DIAL.DAT");
    EXPECT_EQ(storage.lookup(place.folder, "DIAL.DAT").kind, EntryKind::RegularFile);

    // The folder is held: renamed away and replaced by another, names still go to it.
    const std::string moved = elsewhere.path() + ".moved";
    fs::rename(elsewhere.path(), moved);
    // The old path now leads to an empty folder. Names looked up by path would land there, names
    // looked up through the handle must not.
    fs::create_directory(elsewhere.path());
    const Storage::Handle made = storage.open(place.folder, "DIAL.DAT-journal", OpenMode::CreateExclusive);
    storage.flush_folder(place.folder);
    EXPECT_TRUE(fs::exists(moved + "/DIAL.DAT-journal"));
    EXPECT_FALSE(fs::exists(elsewhere / "DIAL.DAT-journal"));
    // Removal takes the identity of the file that is meant, here read from the handle that is
    // still open.
    storage.remove(place.folder, "DIAL.DAT-journal", storage.identity(made));
    EXPECT_FALSE(fs::exists(moved + "/DIAL.DAT-journal"));
    storage.close(made);
    // The caller owns the folder handle in a Place and has to close it.
    storage.close(place.folder);
    fs::remove_all(elsewhere.path());
    // Puts the folder back under the path that its ScratchFolder object knows.
    fs::rename(moved, elsewhere.path());

    // A name that does not exist is no error: it is passed back unchanged, with a folder handle in
    // which the file can be made.
    const Storage::Place plain = storage.find_place("NOT.THERE");
    EXPECT_EQ(plain.name, "NOT.THERE");
    EXPECT_EQ(plain.shown, "NOT.THERE");
    storage.close(plain.folder);
    // Takes away the target, so the link in the current folder now leads nowhere.
    fs::remove(elsewhere / "DIAL.DAT");
    // A link that leads nowhere is not followed into a new file.
    EXPECT_EQ(code_of([&] { storage.find_place(kFileName); }), 72);
}

TEST_F(PosixStorageTest, ANameThatIsAnotherFileNowIsNotRemoved)
{
    write_file(path(kJournal), "ours");
    const Storage::Handle ours = storage.open(dir, kJournal, OpenMode::ReadExisting);
    // The identity is a value that stays usable after the handle is closed.
    const FileIdentity read = storage.identity(ours);
    storage.close(ours);
    // Renaming keeps the file and changes its name, so the journal's name is free for a different
    // file.
    fs::rename(path(kJournal), path("kept"));
    write_file(path(kJournal), "someone else's");
    EXPECT_EQ(code_of([&] { storage.remove(dir, kJournal, read); }), 72);
    EXPECT_EQ(read_file(path(kJournal)), "someone else's");
    // The same file under its new name still matches the identity, which shows that the file is
    // compared and not its name.
    storage.remove(dir, "kept", read);
    EXPECT_FALSE(fs::exists(path("kept")));
}

// Who may write a file now, as the kernel would let them, by the user database: owner,
// group and mode bits, and the access list's named users and groups within its mask. The
// journal's own group proves nothing (a former member's file keeps it, a set-group folder
// gives it), and a user the database does not know is let only by name in the list.
TEST_F(PosixStorageTest, WhoMayWriteTheFileByTheUserDatabase)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << phonsort::skips::kNeedsRoot;
    if (run_command_status({"setfacl", "--version"}) != 0)
        GTEST_SKIP() << "no setfacl";
    const auto member = testing::database_user("phonsortcm", "phonsortcm");
    const auto stranger = testing::database_user("phonsortst", "phonsortst");
    ASSERT_TRUE(member && stranger) << "useradd failed";
    const gid_t team = member->group;
    const std::string team_entry = "g:" + std::to_string(team) + ":rw";
    struct Case {
        const char* what;
        uid_t maker;
        gid_t maker_group;  // the journal's group
        gid_t file_group;
        mode_t file_mode;
        std::string access_list;  // for setfacl -m, or empty
        WriteAccess may;
    };
    // The file belongs to 2000; 2002 is a user the database does not know.
    const Case cases[] = {
        {"its owner, who may give itself writing", 2000, 2000, team, 0444, "", WriteAccess::Yes},
        {"root", 0, 0, team, 0444, "", WriteAccess::Yes},
        {"a member of a group that may write", member->user, team, team, 0664, "", WriteAccess::Yes},
        {"a member of a group that may not, where others may", member->user, team, team, 0646, "", WriteAccess::No},
        {"a user in no group of the file, where others may", stranger->user, team, team, 0646, "", WriteAccess::Yes},
        {"a user the database does not know, where others may", 2002, 2002, team, 0646, "", WriteAccess::No},
        {"someone else, in the file's group by the journal only", stranger->user, team, team, 0664, "", WriteAccess::No},
        {"an unknown user, in the file's group by the journal only", 2002, team, team, 0664, "", WriteAccess::No},
        {"a user the list lets write", 2002, 2002, 3000, 0644, "u:2002:rw", WriteAccess::Yes},
        {"a user the list lets write, but not its mask", 2002, 2002, 3000, 0644, "u:2002:rw,m::r", WriteAccess::No},
        {"a user the list lets only read", 2002, 2002, 3000, 0666, "u:2002:r", WriteAccess::No},
        {"a member of a group the list lets write", member->user, 3000, 3000, 0644, team_entry, WriteAccess::Yes},
        {"an unknown user, in a group the list lets write by the journal only", 2002, team, 3000, 0644, team_entry,
         WriteAccess::No},
        {"a member of the file's group, not within the mask", member->user, team, team, 0664, "u:2005:r,m::r",
         WriteAccess::No},
    };
    int left_out = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The portable host reads no access lists: the mode bits alone.
        if (!PHONSORT_LINUX_HOST && !c.access_list.empty()) {
            ++left_out;
            continue;
        }
        fs::remove(path(kFileName));
        write_file(path(kFileName), "f");
        ASSERT_EQ(::chown(path(kFileName).c_str(), 2000, c.file_group), 0);
        ::chmod(path(kFileName).c_str(), c.file_mode);
        if (!c.access_list.empty()) {
            ASSERT_EQ(run_command_status({"setfacl", "-m", c.access_list, path(kFileName)}), 0);
        }
        write_file(path(kJournal), "j");
        ASSERT_EQ(::chown(path(kJournal).c_str(), c.maker, c.maker_group), 0);
        const Storage::Handle file = storage.open(dir, kFileName, OpenMode::ReadExisting);
        const Storage::Handle made = storage.open(dir, kJournal, OpenMode::ReadExisting);
        EXPECT_EQ(storage.could_have_written(file, made, dir), c.may);
        EXPECT_EQ(storage.may_write(file, c.maker), c.may);
        storage.close(made);
        storage.close(file);
    }
    EXPECT_EQ(storage.user_name(2002), "2002");
    EXPECT_EQ(storage.user_name(0), "root");
    if (left_out > 0)
        GTEST_SKIP() << left_out << " cases with access lists left out: " << phonsort::skips::kLinuxHostOnly;
}

// Whether a name may be removed from the folder, as the kernel decides it.
TEST_F(PosixStorageTest, MayRemoveOnlyWhereTheFolderAllowsIt)
{
    write_file(path(kJournal), "j");
    const FileIdentity own{.owner = ::geteuid()};
    const FileIdentity others{.owner = 2002};
    EXPECT_TRUE(storage.may_remove(dir, own));
    ::chmod(folder.path().c_str(), 01777);
    EXPECT_TRUE(storage.may_remove(dir, own));
    // The folder's owner (this user) may remove any name in a sticky folder of theirs.
    EXPECT_TRUE(storage.may_remove(dir, others));
    if (::geteuid() != 0) {
        // A shared sticky folder of another's, as /tmp is: only one's own names.
        const int shared = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat status{};
        if (shared >= 0 && ::fstat(shared, &status) == 0 && (status.st_mode & 01002) == 01002 &&
            status.st_uid != ::geteuid()) {
            EXPECT_TRUE(storage.may_remove(shared, own));
            EXPECT_FALSE(storage.may_remove(shared, others));
        }
        if (shared >= 0)
            ::close(shared);
        return;
    }
    // As an ordinary user: a shared folder of another's lets each remove only their own
    // names, and a folder that is not theirs none.
    const int shared = code_as_ordinary_user([&] { if (storage.may_remove(dir, others)) throw Failure(ErrorCode::DiskMediaError); });
    EXPECT_EQ(shared, 0);
    ::chmod(folder.path().c_str(), 0755);
    EXPECT_EQ(code_as_ordinary_user([&] { if (storage.may_remove(dir, {.owner = 65534})) throw Failure(ErrorCode::DiskMediaError); }), 0);
    ::chmod(folder.path().c_str(), 0700);
}

TEST_F(PosixStorageTest, CopyGetsTheFilesOwnerGroupAndPermissions)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << phonsort::skips::kNeedsRoot;
    write_file(path(kFileName), "f");
    ASSERT_EQ(::chown(path(kFileName).c_str(), 2000, 3000), 0);
    ::chmod(path(kFileName).c_str(), 0640);
    const Storage::Handle file = storage.open(dir, kFileName, OpenMode::ReadWriteOrCreate);
    const Storage::Handle copy = storage.open(dir, kJournal, OpenMode::CreateExclusive);
    // The first handle is changed and the second is the model. The copy was made by root, so the
    // owner 2000 seen below can only come from this call.
    storage.share_ownership(copy, file);
    // The word struct is needed because a function has the same name.
    struct stat status{};
    ::fstat(copy, &status);
    EXPECT_EQ(status.st_uid, 2000u);
    EXPECT_EQ(status.st_gid, 3000u);
    // The mask drops the file type, which st_mode holds as well.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    storage.close(copy);
    storage.close(file);
}

// A folder's default list gives the copy nothing: it gets the file's own list, its group's
// entry only when it is in the file's group.
TEST_F(PosixStorageTest, CopyGetsTheFilesAccessListNotTheFoldersDefault)
{
    if (!PHONSORT_LINUX_HOST)
        GTEST_SKIP() << phonsort::skips::kLinuxHostOnly;
    if (::geteuid() != 0)
        GTEST_SKIP() << phonsort::skips::kNeedsRoot;
    if (run_command_status({"setfacl", "--version"}) != 0)
        GTEST_SKIP() << "no setfacl";
    ASSERT_EQ(run_command_status({"setfacl", "-d", "-m", "u:2002:rw", folder.path()}), 0);
    write_file(path(kFileName), "f");
    ASSERT_EQ(::chown(path(kFileName).c_str(), 2000, 3000), 0);
    ::chmod(path(kFileName).c_str(), 0660);
    ASSERT_EQ(run_command_status({"setfacl", "-b", "-m", "u:2003:r", path(kFileName)}), 0);
    const Storage::Handle file = storage.open(dir, kFileName, OpenMode::ReadWriteOrCreate);
    const Storage::Handle copy = storage.open(dir, kJournal, OpenMode::CreateExclusive);
    storage.share_ownership(copy, file);
    storage.close(copy);
    storage.close(file);
    const auto list = [&](const std::string& name) {
        const std::string out = path("list");
        run_command_status({"sh", "-c", "getfacl --omit-header --absolute-names " + path(name) + " > " + out});
        return read_file(out).value_or("");
    };
    // The lists, but for the names they are printed under.
    const auto entries = [&](const std::string& name) { return list(name).substr(list(name).find('\n')); };
    EXPECT_EQ(entries(kJournal), entries(kFileName));
    EXPECT_EQ(list(kJournal).find("2002"), std::string::npos);
}

// Marks that keep a file as it is are found before anything is done: a journal marked
// immutable or append-only cannot change, and a folder marked append-only keeps its names.
TEST_F(PosixStorageTest, MarksThatKeepAFileAsItIsAreFoundBeforehand)
{
    if (!PHONSORT_LINUX_HOST)
        GTEST_SKIP() << phonsort::skips::kLinuxHostOnly;
    if (::geteuid() != 0)
        GTEST_SKIP() << phonsort::skips::kNeedsRoot;
    write_file(path(kJournal), "j");
    const FileIdentity own{.owner = ::geteuid()};
    for (const char* mark : {"+i", "+a"}) {
        SCOPED_TRACE(mark);
        if (run_command_status({"chattr", mark, path(kJournal)}) != 0)
            GTEST_SKIP() << "this file system has no such marks";
        const Storage::Handle journal = storage.open(dir, kJournal, OpenMode::ReadExisting);
        EXPECT_FALSE(storage.may_change(journal));
        run_command_status({"chattr", "-i", "-a", path(kJournal)});
        EXPECT_TRUE(storage.may_change(journal));
        storage.close(journal);
    }
    EXPECT_TRUE(storage.may_remove(dir, own));
    ASSERT_EQ(run_command_status({"chattr", "+a", folder.path()}), 0);
    EXPECT_FALSE(storage.may_remove(dir, own));
    run_command_status({"chattr", "-a", folder.path()});
    EXPECT_TRUE(storage.may_remove(dir, own));
}

// In a sticky folder anyone may write, a link is followed only for its owner or where the
// folder's owner owns it, whatever fs.protected_symlinks says; and a device is refused by
// its look-up.
TEST_F(PosixStorageTest, ALinkInASharedFolderIsFollowedByTheKernelsRuleAlways)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << phonsort::skips::kNeedsRoot;
    write_file(path("target"), "t");
    ASSERT_EQ(::chown(folder.path().c_str(), 2001, 2001), 0);
    ::chmod(folder.path().c_str(), 01777);
    const auto reason_of = [&](const std::string& name) {
        try {
            const Storage::Place place = storage.find_place(name);
            storage.close(place.folder);
        } catch (const Failure& failure) {
            return failure.reason();
        }
        return std::string("followed");
    };
    fs::create_symlink(path("target"), path("stranger"));
    ASSERT_EQ(::lchown(path("stranger").c_str(), 2002, 2002), 0);
    EXPECT_EQ(reason_of("stranger"), "cannot follow the link: Permission denied");
    fs::create_symlink(path("target"), path("folders"));
    ASSERT_EQ(::lchown(path("folders").c_str(), 2001, 2001), 0);
    EXPECT_EQ(reason_of("folders"), "followed");
    fs::create_symlink("/dev/null", path("device"));
    ASSERT_EQ(::lchown(path("device").c_str(), 2001, 2001), 0);
    EXPECT_EQ(reason_of("device"), "cannot follow the link: it leads to something that is not a regular file");
    ::chmod(folder.path().c_str(), 0755);
    EXPECT_EQ(reason_of("stranger"), "followed");
}

}
}
