#include "host/windows/windows_storage.h"

#include <string>

#include "host/windows/system_message.h"

namespace phonsort::host::windows {

// The disk-quota error, which mingw-w64's headers leave out.
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

ErrorCode error_code_for(StorageCall call, DWORD error)
{
    // A name that cannot be made is one failure whatever stood in the way; a name that is
    // already taken is refused.
    if (call == StorageCall::Create)
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? ErrorCode::PathFileAccessError
                                                                           : ErrorCode::TooManyFiles;
    switch (error) {
    case ERROR_WRITE_PROTECT:
    case ERROR_ACCESS_DENIED:
        return ErrorCode::DiskWriteProtect;
    case ERROR_NOT_READY:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
        return ErrorCode::DiskNotReady;
    case ERROR_CRC:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
        return ErrorCode::DiskMediaError;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kErrorDiskQuotaExceeded:
    case ERROR_FILE_TOO_LARGE:
        if (call == StorageCall::Write)
            return ErrorCode::DiskFull;
        return ErrorCode::DiskMediaError;
    // Windows' byte-range locks are mandatory: a range locked elsewhere refuses reads and
    // writes too. Either way someone else holds the file.
    case ERROR_LOCK_VIOLATION:
    case ERROR_SHARING_VIOLATION:
        return ErrorCode::PathFileAccessError;
    default:
        return ErrorCode::DiskMediaError;
    }
}

namespace {

// The reason is the system's own words, as the Linux host gives strerror's: the caller
// names the file and what it was doing ("BRIXEL.FON: cannot open: Access denied").
[[noreturn]] void fail_with(StorageCall call, DWORD error)
{
    throw Failure(error_code_for(call, error), system_message(error));
}

[[noreturn]] void fail_irregular()
{
    throw Failure(error_code_for(StorageCall::Other, ERROR_INVALID_PARAMETER), "not a regular file");
}

[[noreturn]] void fail(StorageCall call)
{
    fail_with(call, GetLastError());
}

std::wstring wide(std::string_view name)
{
    return wide_from_utf8(name);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

OVERLAPPED at(std::uint64_t offset)
{
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

// The lock is one byte far past any data: Windows' locks are mandatory, and a lock over the
// data would refuse this program's own other handles (and readers) as well. Another phonsort
// asks for the same byte and is refused; a program locking the whole file covers it too.
constexpr std::uint64_t kLockOffset = 0x7FFF'FFFF'0000'0000ull;

// Refuses a folder, a device or a link: only a plain file is the directory or its journal.
void require_regular(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
                         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (!regular) {
        CloseHandle(handle);
        fail_irregular();
    }
}

}

WindowsStorage::~WindowsStorage()
{
    for (HANDLE handle : handles_)
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

Storage::Handle WindowsStorage::keep(HANDLE handle)
{
    for (std::size_t i = 0; i < handles_.size(); ++i) {
        if (handles_[i] == INVALID_HANDLE_VALUE) {
            handles_[i] = handle;
            return static_cast<Handle>(i);
        }
    }
    handles_.push_back(handle);
    return static_cast<Handle>(handles_.size() - 1);
}

HANDLE WindowsStorage::handle_of(Handle file) const
{
    if (file < 0 || static_cast<std::size_t>(file) >= handles_.size()) return INVALID_HANDLE_VALUE;
    return handles_[static_cast<std::size_t>(file)];
}

std::wstring WindowsStorage::path_in(Handle folder, std::string_view name) const
{
    const auto found = folders_.find(folder);
    return (found == folders_.end() ? std::wstring() : found->second) + wide(name);
}

Storage::Place WindowsStorage::find_place(std::string_view name)
{
    const HANDLE folder = CreateFileW(L".", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) fail(StorageCall::OpenExisting);
    const Handle held = keep(folder);
    folders_[held] = L"";
    return {held, std::string(name), std::string(name)};
}

Storage::Handle WindowsStorage::open(Handle folder, std::string_view name, OpenMode mode)
{
    const std::wstring path = path_in(folder, name);
    const DWORD link_flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    switch (mode) {
    case OpenMode::ReadWriteOrCreate: {
        // An existing name is opened as it is, never created again or truncated.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                fail_irregular();
            const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle == INVALID_HANDLE_VALUE) fail(StorageCall::OpenExisting);
            require_regular(handle);
            return keep(handle);
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) fail_with(StorageCall::OpenExisting, error);
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                          link_flags, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD create_error = GetLastError();
            // Someone made it between the look-up and the creation: open what is there.
            if (create_error == ERROR_FILE_EXISTS || create_error == ERROR_ALREADY_EXISTS)
                return open(folder, name, mode);
            fail_with(StorageCall::Create, create_error);
        }
        return keep(handle);
    }
    case OpenMode::ReadExisting:
    case OpenMode::WriteExisting: {
        const DWORD access = mode == OpenMode::ReadExisting ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
        const HANDLE handle =
            CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, link_flags, nullptr);
        if (handle == INVALID_HANDLE_VALUE) fail(StorageCall::OpenExisting);
        require_regular(handle);
        return keep(handle);
    }
    case OpenMode::CreateExclusive: {
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                          link_flags, nullptr);
        if (handle == INVALID_HANDLE_VALUE) fail(StorageCall::Create);
        return keep(handle);
    }
    }
    fail_with(StorageCall::Other, ERROR_INVALID_PARAMETER);
}

Entry WindowsStorage::lookup(Handle folder, std::string_view name)
{
    const DWORD attributes = GetFileAttributesW(path_in(folder, name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        fail_with(StorageCall::Other, error);
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
        return {EntryKind::Other, {}};
    return {EntryKind::RegularFile, {}};
}

std::size_t WindowsStorage::read_at(Handle file, std::uint64_t offset, std::span<std::uint8_t> buffer)
{
    const HANDLE handle = handle_of(file);
    std::size_t done = 0;
    while (done < buffer.size()) {
        OVERLAPPED position = at(offset + done);
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(handle, buffer.data() + done, wanted, &got, &position)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            fail_with(StorageCall::Read, error);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

void WindowsStorage::write_at(Handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    const HANDLE handle = handle_of(file);
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED position = at(offset + done);
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(handle, bytes.data() + done, wanted, &put, &position)) fail(StorageCall::Write);
        if (put == 0) fail_with(StorageCall::Write, ERROR_DISK_FULL);
        done += put;
    }
}

std::uint64_t WindowsStorage::length(Handle file)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(file), &size)) fail(StorageCall::Other);
    return static_cast<std::uint64_t>(size.QuadPart);
}

void WindowsStorage::set_length(Handle file, std::uint64_t length)
{
    // Leaves the file pointer alone, which the positioned reads and writes never use anyway.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end))
        fail(StorageCall::Write);
}

void WindowsStorage::flush(Handle file)
{
    // Never retried: a failed flush may have lost the data it was flushing.
    if (!FlushFileBuffers(handle_of(file))) fail(StorageCall::Flush);
}

// The folder's own flush. NTFS writes its metadata (names made and removed) through its
// own journal, so a created or removed name lasts without this; a folder handle with write
// access is flushed all the same where the file system allows it (Wine makes it an fsync
// of the folder). A file system that refuses to flush a folder has nothing to flush there.
void WindowsStorage::flush_folder(Handle held)
{
    const auto found = folders_.find(held);
    const std::wstring path = found == folders_.end() || found->second.empty() ? L"." : found->second;
    const HANDLE folder = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) return;
        fail_with(StorageCall::Flush, error);
    }
    if (!FlushFileBuffers(folder)) {
        const DWORD error = GetLastError();
        CloseHandle(folder);
        if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER ||
            error == ERROR_INVALID_HANDLE)
            return;
        fail_with(StorageCall::Flush, error);
    }
    CloseHandle(folder);
}

void WindowsStorage::lock(Handle file)
{
    OVERLAPPED position = at(kLockOffset);
    if (!LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &position))
        fail(StorageCall::Lock);
}

void WindowsStorage::remove(Handle folder, std::string_view name, const FileIdentity& expected)
{
    const HANDLE handle = CreateFileW(path_in(folder, name).c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) fail(StorageCall::Remove);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        fail_with(StorageCall::Remove, error);
    }
    const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (info.dwVolumeSerialNumber != expected.device || index != expected.inode) {
        CloseHandle(handle);
        throw Failure(ErrorCode::DiskMediaError, "it was replaced by another file");
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        fail_with(StorageCall::Remove, error);
    }
    if (!CloseHandle(handle)) fail(StorageCall::Remove);
}

void WindowsStorage::close(Handle file)
{
    const HANDLE handle = handle_of(file);
    if (handle == INVALID_HANDLE_VALUE) return;
    handles_[static_cast<std::size_t>(file)] = INVALID_HANDLE_VALUE;
    folders_.erase(file);
    // Never retried: the handle is gone whatever CloseHandle reports.
    if (!CloseHandle(handle)) fail(StorageCall::Close);
}

FileIdentity WindowsStorage::identity(Handle file)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_of(file), &info)) fail(StorageCall::Other);
    FileIdentity identity;
    identity.links = info.nNumberOfLinks;
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return identity;
}

}
