#pragma once

#include <windows.h>

#include <optional>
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
//
// The folder of the directory file is opened once, when its name is resolved, and held
// for the rest of the run without sharing deletion, so that no one can rename it or put
// another in its place. Every later name in it (the file, its journal) is opened, looked
// up, removed and flushed relative to that handle; no path to it is walked again.
class WindowsStorage final : public Storage {
public:
    ~WindowsStorage() override;
    // A symbolic link followed once (GetFinalPathNameByHandleW) to the full name of the
    // file it leads to; `name` itself when it is no link or names nothing yet.
    std::string resolve_link(std::string_view name) override;
    void flush_folder_of(std::string_view name) override;
    Handle open(std::string_view name, OpenMode mode) override;
    EntryKind lookup(std::string_view name) override;
    std::size_t read_at(Handle file, std::uint64_t offset, std::span<std::uint8_t> buffer) override;
    void write_at(Handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    std::uint64_t length(Handle file) override;
    void set_length(Handle file, std::uint64_t length) override;
    void flush(Handle file) override;
    void flush_folder() override;
    void lock(Handle file) override;
    void remove(std::string_view name) override;
    void close(Handle file) override;
    // Where the file lies (the volume's serial number and the file's number there) and how
    // many names it has. Windows has no owners here: every file counts as the user's own.
    FileIdentity identity(Handle file) override;

private:
    Handle keep(HANDLE handle);
    HANDLE handle_of(Handle file) const;
    // The name within the held folder, when `name` lies there.
    std::optional<std::wstring> held_leaf(std::string_view name) const;
    void hold_folder(HANDLE folder, std::string prefix);

    HANDLE folder_ = INVALID_HANDLE_VALUE;  // the held folder
    std::string folder_prefix_;             // how names in it begin ("" for the current folder)

    std::vector<HANDLE> handles_;  // indexed by Handle; INVALID_HANDLE_VALUE when closed
};

}
