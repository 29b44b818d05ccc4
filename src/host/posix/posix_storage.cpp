#include "host/posix/posix_storage.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

[[noreturn]] void fail(StorageCall call, const char* what, std::string_view name = {})
{
    const int error_number = errno;
    throw Failure(error_code_for(call, error_number),
                  std::string(what) + (name.empty() ? "" : " " + std::string(name)) + ": errno " +
                      std::to_string(error_number));
}

std::string path_of(std::string_view name)
{
    return std::string(name);
}

// Opens an existing name without waiting on a FIFO or a device, and refuses anything
// but a regular file.
int open_regular(std::string_view name, int flags, StorageCall call)
{
    int fd;
    do
        fd = ::open(path_of(name).c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EISDIR) {
            errno = EISDIR;
            fail(StorageCall::Other, "open", name);
        }
        fail(call, "open", name);
    }
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        fail(StorageCall::Other, "not a regular file", name);
    }
    const int file_flags = ::fcntl(fd, F_GETFL);
    if (file_flags >= 0)
        ::fcntl(fd, F_SETFL, file_flags & ~O_NONBLOCK);
    return fd;
}

}

Storage::Handle PosixStorage::open(std::string_view name, OpenMode mode)
{
    const std::string path = path_of(name);
    switch (mode) {
    case OpenMode::ReadWriteOrCreate: {
        struct stat status{};
        // An existing name is opened as it is, never created again or truncated.
        if (::lstat(path.c_str(), &status) == 0)
            return open_regular(name, O_RDWR, StorageCall::OpenExisting);
        if (errno != ENOENT)
            fail(StorageCall::OpenExisting, "look up", name);
        int fd;
        do
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // Someone made it between the look-up and the creation: open what is there.
            if (errno == EEXIST)
                return open_regular(name, O_RDWR, StorageCall::OpenExisting);
            fail(StorageCall::Create, "create", name);
        }
        return fd;
    }
    case OpenMode::ReadExisting:
        return open_regular(name, O_RDONLY | O_NOFOLLOW, StorageCall::OpenExisting);
    case OpenMode::CreateExclusive: {
        int fd;
        do
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            fail(StorageCall::Create, "create", name);
        return fd;
    }
    }
    errno = EINVAL;
    fail(StorageCall::Other, "open", name);
}

EntryKind PosixStorage::lookup(std::string_view name)
{
    struct stat status{};
    if (::lstat(path_of(name).c_str(), &status) != 0) {
        if (errno == ENOENT)
            return EntryKind::Missing;
        fail(StorageCall::Other, "look up", name);
    }
    return S_ISREG(status.st_mode) ? EntryKind::RegularFile : EntryKind::Other;
}

std::size_t PosixStorage::read_at(Handle file, std::uint64_t offset, std::span<std::uint8_t> buffer)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = ::pread(file, buffer.data() + done, buffer.size() - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(StorageCall::Read, "read");
        }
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
        const ssize_t put = ::pwrite(file, bytes.data() + done, bytes.size() - done,
                                     static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            fail(StorageCall::Write, "write");
        }
        if (put == 0) {
            errno = ENOSPC;
            fail(StorageCall::Write, "write");
        }
        done += static_cast<std::size_t>(put);
    }
}

std::uint64_t PosixStorage::length(Handle file)
{
    struct stat status{};
    if (::fstat(file, &status) != 0)
        fail(StorageCall::Other, "stat");
    return static_cast<std::uint64_t>(status.st_size);
}

void PosixStorage::set_length(Handle file, std::uint64_t length)
{
    int result;
    do
        result = ::ftruncate(file, static_cast<off_t>(length));
    while (result != 0 && errno == EINTR);
    if (result != 0)
        fail(StorageCall::Write, "truncate");
}

void PosixStorage::flush(Handle file)
{
    // Never retried: after a failed fsync the kernel may have dropped the dirty pages.
    if (::fsync(file) != 0)
        fail(StorageCall::Flush, "flush");
}

void PosixStorage::flush_folder()
{
    int fd;
    do
        fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        fail(StorageCall::Flush, "open folder");
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int error_number = errno;
        ::close(fd);
        errno = error_number;
        fail(StorageCall::Flush, "flush folder");
    }
    ::close(fd);
}

void PosixStorage::lock(Handle file)
{
    int result;
    do
        result = ::flock(file, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        fail(StorageCall::Lock, "lock");
}

void PosixStorage::remove(std::string_view name)
{
    if (::unlink(path_of(name).c_str()) != 0)
        fail(StorageCall::Remove, "remove", name);
}

FileIdentity PosixStorage::identity(Handle file)
{
    struct stat status{};
    if (::fstat(file, &status) != 0)
        fail(StorageCall::Other, "stat");
    return {status.st_uid, status.st_nlink};
}

void PosixStorage::close(Handle file)
{
    // Never retried: on Linux the descriptor is gone whatever close reports.
    if (::close(file) != 0 && errno != EINTR)
        fail(StorageCall::Close, "close");
}

}
