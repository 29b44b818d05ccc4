#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "host/host.h"

namespace phonsort::host::windows {

// The failure a Windows error (GetLastError) stands for, for the kind of call that met it.
// The one place where the system's errors become the program's codes.
enum class StorageCall { OpenExisting, Create, Read, Write, Flush, Lock, Remove, Close, Other };
ErrorCode error_code_for(StorageCall call, DWORD error);

// File services on the current folder through the Win32 file calls: positioned reads and
// writes on handles that share reading, writing and deleting, as Linux files do.
class WindowsStorage final : public Storage {
public:
    ~WindowsStorage() override;
    // The current folder, held open for the run without sharing its deletion, so that it
    // cannot be renamed or removed while the file and its journal are used.
    Place find_place(std::string_view name) override;
    Handle open(Handle folder, std::string_view name, OpenMode mode) override;
    Entry lookup(Handle folder, std::string_view name) override;
    std::size_t read_at(Handle file, std::uint64_t offset, std::span<std::uint8_t> buffer) override;
    void write_at(Handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    std::uint64_t length(Handle file) override;
    void set_length(Handle file, std::uint64_t length) override;
    void flush(Handle file) override;
    void flush_folder(Handle folder) override;
    void lock(Handle file) override;
    // Removes the very file opened under the name (its deletion set through its handle).
    void remove(Handle folder, std::string_view name, const FileIdentity& expected) override;
    void close(Handle file) override;
    // Where the file lies (the volume's serial number and the file's number there) and how
    // many names it has. Windows has no owners here: every file counts as the user's own.
    FileIdentity identity(Handle file) override;

private:
    Handle keep(HANDLE handle);
    HANDLE handle_of(Handle file) const;
    std::wstring path_in(Handle folder, std::string_view name) const;

    std::vector<HANDLE> handles_;  // indexed by Handle; INVALID_HANDLE_VALUE when closed
    std::map<Handle, std::wstring> folders_;  // a held folder's path, ending in a separator
};

}
