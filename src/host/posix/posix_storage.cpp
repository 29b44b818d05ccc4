#include "host/posix/posix_storage.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace phonsort::host::posix {

ErrorCode error_code_for(StorageCall call, int error_number)
{
    // A name that cannot be made is one failure whatever stood in the way (a read-only
    // folder too); a name already taken, a planted link included, is refused.
    if (call == StorageCall::Create)
        return error_number == EEXIST || error_number == ELOOP ? ErrorCode::PathFileAccessError
                                                               : ErrorCode::TooManyFiles;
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
    case ENOMEDIUM:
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

// Opens an existing name without waiting on a FIFO or a device, and refuses anything
// but a regular file.
int open_regular(const std::string& name, int flags, StorageCall call)
{
    const int fd = retry_interrupted([&] { return ::open(name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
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

bool in_group_by_user_database(uid_t user, gid_t group)
{
    std::vector<char> buffer(16384);
    struct passwd entry{};
    struct passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    if (entry.pw_gid == group)
        return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    for (const gid_t member_of : groups)
        if (member_of == group)
            return true;
    return false;
}

}

namespace {

// A small file of the kernel's (under /proc) whole, or what could be read of it. Plain
// reads: the program has no use for the stream library, nor for its start-up work.
std::string read_proc_file(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    while (true) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
        words.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return words;
}

}

std::string lock_holder(int fd)
{
    struct stat status{};
    if (::fstat(fd, &status) != 0)
        return {};
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    // The kernel's table of locks names the process that took each one (flock included).
    const std::string locks = read_proc_file("/proc/locks");
    std::string_view rest(locks);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::vector<std::string_view> word = words_of(line);
        // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; waiters have "->" after the number.
        if (word.size() < 6 || word[1] == "->" || word[5] != device)
            continue;
        const long pid = std::strtol(std::string(word[4]).c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid())
            continue;
        std::string program = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
        program.erase(std::min(program.find('\n'), program.size()));
        const std::string process = "(process " + std::to_string(pid) + ")";
        if (program.starts_with("phonsort"))
            return "another phonsort " + process;
        return program.empty() ? "another program " + process : "another program, " + program + " " + process;
    }
    return {};
}

PosixStorage::PosixStorage(const SystemCalls& calls, std::string machine_folder)
    : calls_(calls), machine_folder_(std::move(machine_folder))
{
}

Storage::Handle PosixStorage::open(std::string_view name, OpenMode mode)
{
    const std::string path(name);
    switch (mode) {
    case OpenMode::ReadWriteOrCreate: {
        struct stat status{};
        // An existing name is opened as it is, never created again or truncated. A link was
        // resolved before: one that appears now is not followed.
        if (::lstat(path.c_str(), &status) == 0)
            return open_regular(path, O_RDWR | O_NOFOLLOW, StorageCall::OpenExisting);
        if (errno != ENOENT)
            fail(StorageCall::OpenExisting);
        const int fd = retry_interrupted([&] {
            return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        });
        if (fd < 0) {
            // Someone made it between the look-up and the creation: open what is there.
            if (errno == EEXIST)
                return open_regular(path, O_RDWR | O_NOFOLLOW, StorageCall::OpenExisting);
            fail(StorageCall::Create);
        }
        return fd;
    }
    case OpenMode::ReadExisting:
        return open_regular(path, O_RDONLY | O_NOFOLLOW, StorageCall::OpenExisting);
    case OpenMode::CreateExclusive: {
        const int fd = retry_interrupted([&] {
            return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        });
        if (fd < 0)
            fail(StorageCall::Create);
        return fd;
    }
    }
    fail_with(StorageCall::Other, EINVAL);
}

EntryKind PosixStorage::lookup(std::string_view name)
{
    struct stat status{};
    if (::lstat(std::string(name).c_str(), &status) != 0) {
        if (errno == ENOENT)
            return EntryKind::Missing;
        fail(StorageCall::Other);
    }
    return S_ISREG(status.st_mode) ? EntryKind::RegularFile : EntryKind::Other;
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

void PosixStorage::flush_folder()
{
    flush_folder_of(".");
}

void PosixStorage::flush_folder_of(std::string_view name)
{
    const std::string folder = folder_of(name);
    const int fd = retry_interrupted([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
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
    if (retry_interrupted([&] { return calls_.flock(file, LOCK_EX | LOCK_NB); }) == 0)
        return;
    const int error_number = errno;
    if (error_number == EWOULDBLOCK) {
        const std::string holder = lock_holder(file);
        throw Failure(error_code_for(StorageCall::Lock, error_number),
                      "locked by " + (holder.empty() ? std::string("another program") : holder));
    }
    fail_with(StorageCall::Lock, error_number);
}

void PosixStorage::remove(std::string_view name)
{
    if (::unlink(std::string(name).c_str()) != 0)
        fail(StorageCall::Remove);
}

FileIdentity PosixStorage::identity(Handle file)
{
    const struct stat status = status_of(file);
    FileIdentity identity{status.st_uid, status.st_nlink, status.st_dev, status.st_ino, 0};
    // The birth time tells a file from a later one that got the same inode.
    struct statx extended{};
    if (::statx(file, "", AT_EMPTY_PATH, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME) != 0)
        identity.born = static_cast<std::uint64_t>(extended.stx_btime.tv_sec) * 1'000'000'000u +
                        extended.stx_btime.tv_nsec;
    return identity;
}

bool PosixStorage::could_have_written(Handle file, Handle made, std::string_view made_name)
{
    const struct stat target = status_of(file);
    const struct stat maker = status_of(made);
    if (maker.st_uid == 0 || maker.st_uid == target.st_uid)
        return true;
    // A member of the file's group: by the user database, or by the made file carrying
    // that group, which only a member can give it (unless a set-group folder did).
    bool member = in_group_by_user_database(maker.st_uid, target.st_gid);
    if (!member && maker.st_gid == target.st_gid) {
        struct stat folder{};
        const bool inherited = ::stat(folder_of(made_name).c_str(), &folder) == 0 &&
                               (folder.st_mode & S_ISGID) != 0 && folder.st_gid == maker.st_gid;
        member = !inherited;
    }
    return (target.st_mode & (member ? S_IWGRP : S_IWOTH)) != 0;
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
}

std::string PosixStorage::resolve_link(std::string_view name)
{
    const std::string path(name);
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return path;
        fail(StorageCall::OpenExisting);
    }
    if (!S_ISLNK(status.st_mode))
        return path;
    // The kernel follows the link first, so that its guard holds here as for any other
    // program: a link planted in a folder shared as /tmp is, by someone else, is not
    // followed (fs.protected_symlinks). The name found must still lead to that file.
    const int followed = retry_interrupted([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); });
    if (followed < 0)
        fail(StorageCall::OpenExisting);
    struct stat found{};
    const int found_error = ::fstat(followed, &found) == 0 ? 0 : errno;
    ::close(followed);
    if (found_error != 0)
        fail_with(StorageCall::OpenExisting, found_error);
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        fail(StorageCall::OpenExisting);
    std::string target(resolved);
    std::free(resolved);
    struct stat named{};
    if (::stat(target.c_str(), &named) != 0 || named.st_dev != found.st_dev || named.st_ino != found.st_ino)
        throw Failure(ErrorCode::DiskMediaError, "the link changed while it was followed");
    return target;
}

std::string PosixStorage::full_name(std::string_view name)
{
    if (name.starts_with('/'))
        return std::string(name);
    char* here = ::getcwd(nullptr, 0);
    if (here == nullptr)
        fail(StorageCall::Other);
    std::string full = std::string(here) + "/" + std::string(name);
    std::free(here);
    return full;
}

std::string PosixStorage::machine_folder()
{
    if (machine_folder_.empty())
        return {};
    struct stat status{};
    if (::lstat(machine_folder_.c_str(), &status) != 0) {
        if (errno != ENOENT)
            fail(StorageCall::Other);
        // Made for every user, as /tmp is: anyone may add a note, only its owner remove it.
        if (::mkdir(machine_folder_.c_str(), 0700) == 0)
            ::chmod(machine_folder_.c_str(), 01777);
        else if (errno != EEXIST)
            fail(StorageCall::Create);
        if (::lstat(machine_folder_.c_str(), &status) != 0)
            fail(StorageCall::Other);
    }
    if (!S_ISDIR(status.st_mode))
        throw Failure(ErrorCode::PathFileAccessError, machine_folder_ + " is not a folder");
    // Where others may write, only the sticky bit keeps them from removing or replacing a
    // note; and the folder's owner may remove any note, so it must be root or this user.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0)
        throw Failure(ErrorCode::PathFileAccessError,
                      machine_folder_ + " may be changed by others and is not sticky (chmod 1777 it)");
    if (status.st_uid != 0 && status.st_uid != ::geteuid())
        throw Failure(ErrorCode::PathFileAccessError,
                      machine_folder_ + " belongs to user " + user_name(status.st_uid) +
                          "; have it made by root with mode 1777");
    return machine_folder_ + "/";
}

void PosixStorage::close(Handle file)
{
    // Never retried: on Linux the descriptor is gone whatever close reports, and a retry
    // could close a descriptor another thread has just been given.
    if (calls_.close(file) != 0 && errno != EINTR)
        fail(StorageCall::Close);
}

}
