#include "host/posix/posix_storage.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <limits>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/posix/platform.h"

namespace phonsort::host::posix {

ErrorCode error_code_for(StorageCall call, int error_number)
{
    // A name that cannot be made is one failure whatever stood in the way (a read-only
    // folder too); a name already taken, a planted link included, is refused.
    if (call == StorageCall::Create)
        return error_number == EEXIST || error_number == ELOOP ? ErrorCode::PathFileAccessError
                                                               : ErrorCode::TooManyFiles;
    if (platform::means_no_medium(error_number))
        return ErrorCode::DiskNotReady;
    switch (error_number) {
    case EROFS:
        return ErrorCode::DiskWriteProtect;
    case EACCES:
    case EPERM:
        // Only an existing file that may not be opened is a write-protected disk; a call
        // refused on an open file means the file system misbehaved.
        if (call == StorageCall::OpenExisting)
            return ErrorCode::DiskWriteProtect;
        return ErrorCode::DiskMediaError;
    case ENXIO:
    case ENODEV:
        return ErrorCode::DiskNotReady;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        if (call == StorageCall::Write)
            return ErrorCode::DiskFull;
        return ErrorCode::DiskMediaError;
    case EWOULDBLOCK:
        if (call == StorageCall::Lock)
            return ErrorCode::PathFileAccessError;
        return ErrorCode::DiskMediaError;
    default:
        return ErrorCode::DiskMediaError;
    }
}

const SystemCalls& real_system_calls()
{
    static const SystemCalls calls{::pread, ::pwrite, ::ftruncate, ::fsync, ::flock, ::close};
    return calls;
}

namespace {

[[noreturn]] void fail_with(StorageCall call, int error_number)
{
    throw Failure(error_code_for(call, error_number), std::strerror(error_number));
}

[[noreturn]] void fail(StorageCall call)
{
    fail_with(call, errno);
}

// Makes a system call again for as long as a signal interrupts it before it did anything.
// Never used for close or fsync: see there.
template <typename Call>
auto retry_interrupted(Call call)
{
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

std::string folder_of(std::string_view name)
{
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    return slash == 0 ? "/" : std::string(name.substr(0, slash));
}

std::string leaf_of(std::string_view name)
{
    const std::size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Opens an existing name in `folder` without waiting on a FIFO or a device, and refuses
// anything but a regular file.
int open_regular(int folder, const std::string& name, int flags, StorageCall call)
{
    const int fd =
        retry_interrupted([&] { return ::openat(folder, name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0)
        fail(call);
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw Failure(ErrorCode::DiskMediaError, "not a regular file");
    }
    const int file_flags = ::fcntl(fd, F_GETFL);
    if (file_flags >= 0)
        ::fcntl(fd, F_SETFL, file_flags & ~O_NONBLOCK);
    return fd;
}

struct stat status_of(int fd)
{
    struct stat status{};
    if (::fstat(fd, &status) != 0)
        fail(StorageCall::Other);
    return status;
}

// A user's groups by the user database, the user's own group first; nothing for a user
// the database does not know. getgrouplist takes gid_t on glibc and int on macOS and the
// BSDs; this takes either.
template <typename Group>
std::optional<std::vector<gid_t>> groups_in_database(int (*list)(const char*, Group, Group*, int*), uid_t user)
{
    std::vector<char> buffer(16384);
    struct passwd entry{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    int room = 64;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<Group> groups(static_cast<std::size_t>(room));
        int count = room;
        if (list(entry.pw_name, static_cast<Group>(entry.pw_gid), groups.data(), &count) >= 0) {
            std::vector<gid_t> member_of;
            for (int i = 0; i < count; ++i)
                member_of.push_back(static_cast<gid_t>(groups[static_cast<std::size_t>(i)]));
            return member_of;
        }
        // glibc says how many there are; others only that there are more.
        room = std::max(count, room * 2);
    }
    return std::nullopt;
}

// Whether the access list lets `user` write, as the kernel checks it: a named user's entry
// within the mask, then every group entry of a group the user database gives the user (one
// that grants writing within the mask suffices; any entry of theirs that does not stops
// the check), then the others' entry. A user the database does not know is not let.
WriteAccess write_by_list(const std::vector<platform::AccessEntry>& entries, gid_t file_group, uid_t user)
{
    using Kind = platform::AccessEntry::Kind;
    bool masked_write = true;
    for (const platform::AccessEntry& entry : entries)
        if (entry.kind == Kind::Mask)
            masked_write = entry.write;
    for (const platform::AccessEntry& entry : entries)
        if (entry.kind == Kind::User && entry.id == user)
            return entry.write && masked_write ? WriteAccess::Yes : WriteAccess::No;
    const std::optional<std::vector<gid_t>> groups = groups_in_database(::getgrouplist, user);
    if (!groups)
        return WriteAccess::No;
    bool member_of_any = false;
    for (const platform::AccessEntry& entry : entries) {
        if (entry.kind != Kind::OwningGroup && entry.kind != Kind::Group)
            continue;
        const gid_t group = entry.kind == Kind::OwningGroup ? file_group : static_cast<gid_t>(entry.id);
        if (std::find(groups->begin(), groups->end(), group) == groups->end())
            continue;
        if (entry.write && masked_write)
            return WriteAccess::Yes;
        member_of_any = true;
    }
    if (member_of_any)
        return WriteAccess::No;
    for (const platform::AccessEntry& entry : entries)
        if (entry.kind == Kind::Others)
            return entry.write ? WriteAccess::Yes : WriteAccess::No;
    return WriteAccess::No;
}

// The kernel's rule for links in shared folders (fs.protected_symlinks), kept whatever the
// system is set to: in a sticky folder anyone may write, a link is followed only for its
// owner, or where the folder's owner owns the link too.
bool may_follow_link(const struct stat& link, const std::string& folder)
{
    struct stat place{};
    if (::stat(folder.c_str(), &place) != 0)
        return false;
    if ((place.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return true;
    return link.st_uid == ::geteuid() || link.st_uid == place.st_uid;
}

// The failure of a step of following a name, which says the step.
[[noreturn]] void fail_step(const char* step, int error_number)
{
    throw Failure(error_code_for(StorageCall::OpenExisting, error_number), std::string(step) + ": " + std::strerror(error_number));
}

}


PosixStorage::PosixStorage(const SystemCalls& calls) : calls_(calls) {}

Storage::Place PosixStorage::find_place(std::string_view name)
{
    const std::string path(name);
    auto place_at = [&](const std::string& file) {
        const std::string folder = folder_of(file);
        const int fd = retry_interrupted([&] { return platform::open_folder_handle(folder.c_str()); });
        if (fd < 0)
            fail_step("cannot open its folder", errno);
        return fd;
    };
    struct stat status{};
    const bool exists = ::lstat(path.c_str(), &status) == 0;
    if (!exists && errno != ENOENT)
        fail_step("cannot look it up", errno);
    if (!exists || !S_ISLNK(status.st_mode))
        return {place_at(path), leaf_of(path), path};
    if (!may_follow_link(status, folder_of(path)))
        fail_step("cannot follow the link", EACCES);
    // The system follows the link first, so that its own guard holds here as for any other
    // program. The folder found must hold that very file.
    struct stat found{};
    if (const int found_error = platform::status_through_links(path.c_str(), found); found_error != 0)
        fail_step("cannot follow the link", found_error);
    // A device is refused by what the look-up says, never opened (a serial port would
    // answer an open).
    if (!S_ISREG(found.st_mode))
        throw Failure(ErrorCode::DiskMediaError, "cannot follow the link: it leads to something that is not a regular file");
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        fail_step("cannot follow the link", errno);
    const std::string target(resolved);
    std::free(resolved);
    const int folder = place_at(target);
    struct stat named{};
    if (::fstatat(folder, leaf_of(target).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != found.st_dev ||
        named.st_ino != found.st_ino) {
        ::close(folder);
        throw Failure(ErrorCode::DiskMediaError, "cannot follow the link: it changed while it was followed");
    }
    return {folder, leaf_of(target), target};
}

Storage::Handle PosixStorage::open(Handle folder, std::string_view name, OpenMode mode)
{
    const std::string path(name);
    switch (mode) {
    case OpenMode::ReadWriteOrCreate: {
        struct stat status{};
        // An existing name is opened as it is, never created again or truncated. A link was
        // resolved before: one that appears now is not followed.
        if (::fstatat(folder, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            // What is no regular file is refused by its look-up, never opened.
            if (S_ISDIR(status.st_mode))
                fail_with(StorageCall::OpenExisting, EISDIR);
            if (!S_ISREG(status.st_mode))
                throw Failure(ErrorCode::DiskMediaError, "not a regular file");
            return open_regular(folder, path, O_RDWR | O_NOFOLLOW, StorageCall::OpenExisting);
        }
        if (errno != ENOENT)
            fail(StorageCall::OpenExisting);
        const int fd = retry_interrupted([&] {
            return ::openat(folder, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        });
        if (fd < 0) {
            // Someone made it between the look-up and the creation: open what is there.
            if (errno == EEXIST)
                return open_regular(folder, path, O_RDWR | O_NOFOLLOW, StorageCall::OpenExisting);
            fail(StorageCall::Create);
        }
        return fd;
    }
    case OpenMode::ReadExisting:
        return open_regular(folder, path, O_RDONLY | O_NOFOLLOW, StorageCall::OpenExisting);
    case OpenMode::WriteExisting:
        return open_regular(folder, path, O_RDWR | O_NOFOLLOW, StorageCall::OpenExisting);
    case OpenMode::CreateExclusive: {
        const int fd = retry_interrupted([&] {
            return ::openat(folder, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        });
        if (fd < 0)
            fail(StorageCall::Create);
        return fd;
    }
    }
    fail_with(StorageCall::Other, EINVAL);
}

Entry PosixStorage::lookup(Handle folder, std::string_view name)
{
    struct stat status{};
    if (::fstatat(folder, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        fail(StorageCall::Other);
    }
    return {S_ISREG(status.st_mode) ? EntryKind::RegularFile : EntryKind::Other,
            {status.st_uid, status.st_nlink, status.st_dev, status.st_ino, 0}};
}

std::size_t PosixStorage::read_at(Handle file, std::uint64_t offset, std::span<std::uint8_t> buffer)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = retry_interrupted([&] {
            return calls_.pread(file, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        });
        if (got < 0)
            fail(StorageCall::Read);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void PosixStorage::write_at(Handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = retry_interrupted([&] {
            return calls_.pwrite(file, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        });
        if (put < 0)
            fail(StorageCall::Write);
        // A write that takes nothing and names no error leaves no room to go on.
        if (put == 0)
            fail_with(StorageCall::Write, ENOSPC);
        done += static_cast<std::size_t>(put);
    }
}

std::uint64_t PosixStorage::length(Handle file)
{
    return static_cast<std::uint64_t>(status_of(file).st_size);
}

void PosixStorage::set_length(Handle file, std::uint64_t length)
{
    if (retry_interrupted([&] { return calls_.ftruncate(file, static_cast<off_t>(length)); }) != 0)
        fail(StorageCall::Write);
}

void PosixStorage::flush(Handle file)
{
    // Never retried: after a failed fsync the kernel may have dropped the dirty pages.
    if (calls_.fsync(file) != 0)
        fail(StorageCall::Flush);
}

void PosixStorage::flush_folder(Handle folder)
{
    // The folder is held as a path handle, which cannot be flushed: it is opened again
    // through that handle, never by its path.
    const int fd = retry_interrupted([&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0)
        fail(StorageCall::Flush);
    // Some file systems cannot flush a folder and say EINVAL; their names last anyway.
    if (calls_.fsync(fd) != 0 && errno != EINVAL) {
        const int error_number = errno;
        calls_.close(fd);
        fail_with(StorageCall::Flush, error_number);
    }
    calls_.close(fd);
}

void PosixStorage::lock(Handle file)
{
    int locked = retry_interrupted([&] { return calls_.flock(file, LOCK_EX | LOCK_NB); }) == 0 ? 0 : errno;
    if (locked == 0)
        locked = platform::lock_windows_program_byte(file);
    if (locked == 0)
        return;
    const int error_number = locked;
    if (error_number == EWOULDBLOCK) {
        const std::string holder = platform::lock_holder(file);
        throw Failure(error_code_for(StorageCall::Lock, error_number),
                      "locked by " + (holder.empty() ? std::string("another program") : holder));
    }
    fail_with(StorageCall::Lock, error_number);
}

void PosixStorage::remove(Handle folder, std::string_view name, const FileIdentity& expected)
{
    const std::string path(name);
    // Whoever may change the folder may have put another file under the name since it was
    // read: that one stays.
    struct stat status{};
    if (::fstatat(folder, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        fail(StorageCall::Remove);
    if (status.st_dev != expected.device || status.st_ino != expected.inode)
        throw Failure(ErrorCode::DiskMediaError, "it was replaced by another file");
    if (::unlinkat(folder, path.c_str(), 0) != 0)
        fail(StorageCall::Remove);
}

bool PosixStorage::may_remove(Handle folder, const FileIdentity& entry)
{
    // The kernel's own answer for the folder: its mode, access list, an immutable folder
    // or a read-only file system.
    if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return errno != EACCES && errno != EPERM && errno != EROFS;
    // A folder marked append-only keeps its names (the held handle names the folder only:
    // its marks are read through a handle opened from it).
    const int opened = retry_interrupted([&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (opened >= 0) {
        const bool kept = platform::is_immutable_or_append_only(opened);
        ::close(opened);
        if (kept)
            return false;
    }
    struct stat status{};
    if (::fstat(folder, &status) != 0)
        return true;
    // In a sticky folder only a name's owner, the folder's owner and root may remove it.
    const uid_t self = ::geteuid();
    return (status.st_mode & S_ISVTX) == 0 || self == 0 || status.st_uid == self || entry.owner == self;
}

FileIdentity PosixStorage::identity(Handle file)
{
    const struct stat status = status_of(file);
    FileIdentity identity{status.st_uid, status.st_nlink, status.st_dev, status.st_ino, 0};
    // The birth time tells a file from a later one that got the same inode.
    if (const auto born = platform::birth_time(file))
        identity.born = *born;
    return identity;
}

WriteAccess PosixStorage::could_have_written(Handle file, Handle made, Handle /*folder*/)
{
    return may_write(file, status_of(made).st_uid);
}

WriteAccess PosixStorage::may_write(Handle file, std::uint64_t user)
{
    const struct stat target = status_of(file);
    // Root writes everything; the owner may give itself writing; this run's user has the
    // file open for writing now.
    if (user == 0 || user == target.st_uid || user == ::geteuid())
        return WriteAccess::Yes;
    if (user > std::numeric_limits<uid_t>::max())
        return WriteAccess::No;
    // A list that cannot be read is not guessed at: the journal is neither trusted nor
    // called another's, and the run stops with the reason, the file and journal untouched.
    const std::optional<std::vector<platform::AccessEntry>> list = platform::access_list(file, target);
    if (!list)
        throw Failure(ErrorCode::PathFileAccessError,
                      "its access list cannot be read (libacl.so.1 could not be loaded); install libacl1");
    return write_by_list(*list, target.st_gid, static_cast<uid_t>(user));
}

bool PosixStorage::may_change(Handle file)
{
    return !platform::is_immutable_or_append_only(file);
}

std::string PosixStorage::path_of(Handle file)
{
    return platform::descriptor_path(file);
}

std::uint64_t PosixStorage::running_user()
{
    return ::geteuid();
}

bool PosixStorage::runs_as_administrator()
{
    return ::geteuid() == 0;
}

std::string PosixStorage::user_name(std::uint64_t user)
{
    std::vector<char> buffer(16384);
    struct passwd entry{};
    struct passwd* found = nullptr;
    if (user <= UINT_MAX && ::getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr)
        return entry.pw_name;
    return std::to_string(user);
}

void PosixStorage::share_ownership(Handle copy, Handle original)
{
    const struct stat status = status_of(original);
    const struct stat made = status_of(copy);
    // Root may give the file's owner; anyone may give a group they belong to.
    const uid_t owner = ::geteuid() == 0 ? status.st_uid : made.st_uid;
    bool same_group = made.st_gid == status.st_gid;
    if (owner != made.st_uid || !same_group)
        same_group = ::fchown(copy, owner, status.st_gid) == 0 || same_group;
    // Read and write for whoever may read and write the file; the group's bits only when
    // the copy is in the file's group, so that no other group learns the contents.
    const mode_t mode = S_IRUSR | S_IWUSR | (status.st_mode & (S_IROTH | S_IWOTH)) |
                        (same_group ? status.st_mode & (S_IRGRP | S_IWGRP) : 0);
    if ((made.st_mode & 07777) != mode)
        ::fchmod(copy, mode);
    // A folder's default list may have given the copy entries of its own, which fchmod
    // leaves: the copy gets the file's list instead.
    if (const int error = platform::copy_access_list(copy, original, same_group); error != 0)
        fail_with(StorageCall::Write, error);
}

void PosixStorage::close(Handle file)
{
    // Never retried: on Linux the descriptor is gone whatever close reports, and a retry
    // could close a descriptor another thread has just been given.
    if (calls_.close(file) != 0 && errno != EINTR)
        fail(StorageCall::Close);
}

}
