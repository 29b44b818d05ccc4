#pragma once

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/shared/storage_call.h"

namespace phonsort::host::windows {

// The failure a Windows error (GetLastError) stands for, for the kind of call that met it.
// The one place where the system's errors become the program's codes.
using host::StorageCall;
ErrorCode error_code_for(StorageCall call, DWORD error);

// File services through the Win32 and NT file calls: positioned reads and writes on
// handles that share reading only, so that no one deletes, renames or writes the
// directory file or its journal while this program has them open.
//
// The folder of the directory file is opened once, when its name is followed, and held
// until it is closed without sharing deletion, so that no one can rename it or put
// another in its place. Every later name in it (the file, its journal) is opened, looked
// up, removed and flushed relative to that handle; no path to it is walked again.
class WindowsStorage final : public Storage {
public:
    ~WindowsStorage() override;
    // A symbolic link followed once (GetFinalPathNameByHandleW) to the file it leads to,
    // and the folder that holds that file opened and held until it is closed, checked to
    // hold that very file (volume and file number); the folder `name` is in when it is no
    // link or names nothing yet.
    Place find_place(std::string_view name) override;
    Handle open(Handle folder, std::string_view name, OpenMode mode) override;
    Entry lookup(Handle folder, std::string_view name) override;
    std::string name_in_any_case(Handle folder, std::string_view name) override;  // folder_names.cpp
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
    // False for a file marked read-only, which can be neither removed nor emptied.
    bool may_change(Handle file) override;
    std::string path_of(Handle file) override;
    void hold_for_rewrite(Handle file, bool held) override;

private:
    Handle keep(HANDLE handle);
    HANDLE handle_of(Handle file) const;
    // The held folder `folder`, and `name` as a name in it (one part, no separator).
    HANDLE folder_of(Handle folder) const;
    std::wstring leaf_of(std::string_view name) const;

    std::vector<HANDLE> handles_;  // indexed by Handle; INVALID_HANDLE_VALUE when closed
    std::set<Handle> folders_;     // the handles that are held folders
};

}
