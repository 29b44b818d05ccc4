#include "host/windows/windows_storage.h"

#include <winternl.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <iterator>
#include <string>
#include <utility>

#include "host/windows/system_message.h"
#include "host/windows/windows_storage_calls.h"

namespace phonsort::host::windows {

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

[[noreturn]] void fail_irregular()
{
    throw Failure(error_code_for(StorageCall::Other, ERROR_INVALID_PARAMETER), "not a regular file");
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The directory file and its journal, while this program has them open, are never shared
// for deleting, as Windows programs keep the files they rewrite: another program can
// neither delete nor rename them ("being used by another process"). The journal is not
// shared for writing either; the directory file is, so that another phonsort can open it
// and find it locked, and its data is locked for the length of a rewrite (hold_for_rewrite).
constexpr DWORD kShareReading = FILE_SHARE_READ;
constexpr DWORD kShareDirectory = FILE_SHARE_READ | FILE_SHARE_WRITE;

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

// A name opened relative to a folder's handle (NtCreateFile with a root): the folder is not
// looked for again by its path. A link there is opened as itself, never followed.
struct Opened {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
};

Opened open_in(HANDLE folder, const std::wstring& leaf, ACCESS_MASK access, ULONG disposition, ULONG options,
               ULONG share = kShareAll)
{
    UNICODE_STRING name{};
    name.Buffer = const_cast<wchar_t*>(leaf.c_str());
    name.Length = name.MaximumLength = static_cast<USHORT>(std::min<std::size_t>(leaf.size() * sizeof(wchar_t), 0xFFF0));
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = INVALID_HANDLE_VALUE;
    const NTSTATUS status = NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                         share, disposition,
                                         options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (status < 0) return {INVALID_HANDLE_VALUE, RtlNtStatusToDosError(status)};
    return {handle, ERROR_SUCCESS};
}

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// The folder part of a path (".", "C:\\", "\\\\server\\share\\d") and its last part.
std::wstring folder_part(const std::wstring& path)
{
    std::size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1]) && path[end - 1] != L':') --end;
    if (end == 0) return L".";
    std::wstring folder = path.substr(0, end);
    // "C:" alone is that drive's current folder; "C:\\" and "\\" are roots and keep their separator.
    if (folder.size() > 1 && is_separator(folder.back()) && folder[folder.size() - 2] != L':' &&
        !is_separator(folder[folder.size() - 2]))
        folder.pop_back();
    return folder;
}

std::wstring last_part(const std::wstring& path)
{
    std::size_t begin = path.size();
    while (begin > 0 && !is_separator(path[begin - 1]) && path[begin - 1] != L':') --begin;
    return path.substr(begin);
}

bool same_name(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The path the system gives an open file or folder, without the \\?\ it puts first where
// a shorter form names the same ("Z:\\tmp\\d\\BRIXEL.FON", "\\\\server\\share\\x").
std::wstring final_path(HANDLE handle)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) fail(StorageCall::OpenExisting);
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length + 1);
    }
    if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\" + path.substr(7);
    if (path.starts_with(L"\\\\?\\") && path.size() >= 6 && path[5] == L':' && path.size() < MAX_PATH + 4)
        return path.substr(4);
    return path;
}

// Where a file lies: its volume and its number there.
struct Spot {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const Spot&) const = default;
};

Spot spot_of(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) fail(StorageCall::OpenExisting);
    return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The file's volume and number there, asked for without its name.
std::optional<FILE_ID_INFO> file_id(HANDLE handle)
{
    FILE_ID_INFO id{};
    if (!GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) return std::nullopt;
    return id;
}

bool same_file_id(const FILE_ID_INFO& a, const FILE_ID_INFO& b)
{
    return a.VolumeSerialNumber == b.VolumeSerialNumber &&
           std::equal(std::begin(a.FileId.Identifier), std::end(a.FileId.Identifier), std::begin(b.FileId.Identifier));
}

// A folder held open: its names can be listed and opened, and no one may delete or rename it.
HANDLE open_folder(const std::wstring& path)
{
    const HANDLE folder = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) fail(StorageCall::OpenExisting);
    return folder;
}

// Closes the handles on the way out of a failure.
struct Closer {
    HANDLE handle;
    ~Closer()
    {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    HANDLE release() { return std::exchange(handle, INVALID_HANDLE_VALUE); }
};

// What a name in a folder is, from a handle on it that follows no link.
Entry entry_of(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) return {EntryKind::Other, {}};
    FileIdentity identity;
    identity.links = info.nNumberOfLinks;
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    const bool regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    return {regular ? EntryKind::RegularFile : EntryKind::Other, identity};
}

}

WindowsStorage::~WindowsStorage()
{
    for (HANDLE handle : handles_)
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

namespace {
// Runs one step of following a name; its failure says the step ("cannot open its folder").
template <typename Step>
auto step(const char* what, Step&& call) -> decltype(call())
{
    try {
        return call();
    } catch (const Failure& failure) {
        throw Failure(failure.code(), std::string(what) + (failure.reason().empty() ? "" : ": " + failure.reason()));
    }
}
}

Storage::Place WindowsStorage::find_place(std::string_view name)
{
    const std::wstring path = wide_from_utf8(name);
    const std::string given(name);
    // Followed wherever it leads; only looked at, so that it stands in no one's way.
    Closer file{CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) step("cannot look it up", [&] { fail_with(StorageCall::OpenExisting, error); });
        // Nothing there yet (or a link that leads nowhere, which the open refuses): it is
        // made in the folder its name is in.
        const Handle held = keep(step("cannot open its folder", [&] { return open_folder(folder_part(path)); }));
        folders_.insert(held);
        return {held, utf8_from_wide(last_part(path)), given};
    }
    const std::wstring target = step("cannot follow the link", [&] { return final_path(file.handle); });
    const std::wstring target_leaf = last_part(target);
    Closer named_folder{step("cannot open its folder", [&] { return open_folder(folder_part(path)); })};
    const bool link = !same_name(final_path(named_folder.handle), folder_part(target)) ||
                      !same_name(last_part(path), target_leaf);
    Closer folder{link ? step("cannot follow the link", [&] { return open_folder(folder_part(target)); })
                       : named_folder.release()};
    // The folder now held has a name of this very file: nothing was swapped on the way.
    const Opened there = open_in(folder.handle, target_leaf, FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
    if (there.handle == INVALID_HANDLE_VALUE)
        step("cannot follow the link", [&] { fail_with(StorageCall::OpenExisting, there.error); });
    const bool same = spot_of(there.handle) == spot_of(file.handle);
    CloseHandle(there.handle);
    if (!same) throw Failure(ErrorCode::DiskMediaError, "cannot follow the link: it changed while it was followed");
    const Handle held = keep(folder.release());
    folders_.insert(held);
    if (!link) return {held, utf8_from_wide(last_part(path)), given};
    return {held, utf8_from_wide(target_leaf), utf8_from_wide(target)};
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

HANDLE WindowsStorage::folder_of(Handle folder) const
{
    if (!folders_.contains(folder)) fail_with(StorageCall::Other, ERROR_INVALID_HANDLE);
    return handle_of(folder);
}

std::wstring WindowsStorage::leaf_of(std::string_view name) const
{
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string_view::npos)
        fail_with(StorageCall::Other, ERROR_INVALID_NAME);
    return wide_from_utf8(name);
}

Storage::Handle WindowsStorage::open(Handle folder, std::string_view name, OpenMode mode)
{
    const HANDLE held = folder_of(folder);
    const std::wstring leaf = leaf_of(name);
    const ACCESS_MASK access = mode == OpenMode::ReadExisting ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    if (mode != OpenMode::CreateExclusive) {
        // A folder under this name is opened too, and refused as no plain file; a link is
        // opened as itself, and refused too.
        const DWORD share = mode == OpenMode::ReadWriteOrCreate ? kShareDirectory : kShareReading;
        const Opened existing = open_in(held, leaf, access, FILE_OPEN, 0, share);
        if (existing.handle != INVALID_HANDLE_VALUE) {
            require_regular(existing.handle);
            return keep(existing.handle);
        }
        if (mode != OpenMode::ReadWriteOrCreate || existing.error != ERROR_FILE_NOT_FOUND)
            fail_with(StorageCall::OpenExisting, existing.error);
    }
    // Made only where nothing is: a name that appears meanwhile is not opened instead.
    const Opened made = open_in(held, leaf, access, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                                mode == OpenMode::ReadWriteOrCreate ? kShareDirectory : kShareReading);
    // A name taken is said as CreateFileW says it ("The file exists.").
    if (made.handle == INVALID_HANDLE_VALUE)
        fail_with(StorageCall::Create, made.error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : made.error);
    return keep(made.handle);
}

Entry WindowsStorage::lookup(Handle folder, std::string_view name)
{
    const Opened found = open_in(folder_of(folder), leaf_of(name), FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
    if (found.handle == INVALID_HANDLE_VALUE) {
        if (found.error == ERROR_FILE_NOT_FOUND || found.error == ERROR_PATH_NOT_FOUND) return {};
        fail_with(StorageCall::Other, found.error);
    }
    const Entry entry = entry_of(found.handle);
    CloseHandle(found.handle);
    return entry;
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
    // The held folder itself, opened again for writing (an empty name relative to it).
    const Opened folder = open_in(folder_of(held), L"", GENERIC_READ | GENERIC_WRITE, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (folder.handle == INVALID_HANDLE_VALUE) {
        if (folder.error == ERROR_ACCESS_DENIED || folder.error == ERROR_SHARING_VIOLATION) return;
        fail_with(StorageCall::Flush, folder.error);
    }
    if (!FlushFileBuffers(folder.handle)) {
        const DWORD error = GetLastError();
        CloseHandle(folder.handle);
        if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER ||
            error == ERROR_INVALID_HANDLE)
            return;
        fail_with(StorageCall::Flush, error);
    }
    CloseHandle(folder.handle);
}

void WindowsStorage::remove(Handle folder, std::string_view name, const FileIdentity& expected)
{
    // Opened as itself (a link is not followed), checked to be the very file read, and its
    // deletion set through that handle: the name removed is the file that was judged.
    const Opened file = open_in(folder_of(folder), leaf_of(name), DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                FILE_NON_DIRECTORY_FILE);
    if (file.handle == INVALID_HANDLE_VALUE) fail_with(StorageCall::Remove, file.error);
    Closer held{file.handle};
    const Entry entry = entry_of(file.handle);
    if (entry.identity.device != expected.device || entry.identity.inode != expected.inode)
        throw Failure(ErrorCode::DiskMediaError, "it was replaced by another file");
    const std::optional<FILE_ID_INFO> removed_id = file_id(file.handle);
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(file.handle, FileDispositionInfo, &disposition, sizeof disposition))
        fail(StorageCall::Remove);
    // The name goes when the last handle on it is closed.
    if (!CloseHandle(held.release())) fail(StorageCall::Remove);
    // Wine removes a name by the path it was opened under, and only while that path still
    // leads to the same file: a folder moved meanwhile keeps the name, and the call says
    // nothing. So the name is looked at again, asking for it alone: a file someone else still
    // holds open goes when they close it, and refuses the request; one that is there and
    // held by no one was not removed.
    const Opened still = open_in(folder_of(folder), leaf_of(name), DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0);
    if (still.handle != INVALID_HANDLE_VALUE) {
        const std::optional<FILE_ID_INFO> now = file_id(still.handle);
        CloseHandle(still.handle);
        // A name made again meanwhile by someone else is another file; one that cannot be
        // told apart counts as the same.
        if (!now || !removed_id || same_file_id(*now, *removed_id))
            throw Failure(error_code_for(StorageCall::Remove, ERROR_ACCESS_DENIED),
                          "it is still there: its folder was moved during the run");
    }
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

bool WindowsStorage::may_change(Handle file)
{
    BY_HANDLE_FILE_INFORMATION info{};
    // A read-only file can be neither deleted nor opened for writing.
    return !GetFileInformationByHandle(handle_of(file), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
}

std::string WindowsStorage::path_of(Handle file)
{
    try {
        return utf8_from_wide(final_path(handle_of(file)));
    } catch (const Failure&) {
        return {};
    }
}

}
