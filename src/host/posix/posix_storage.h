#pragma once

#include <sys/types.h>

#include <string>

#include "host/host.h"
#include "host/shared/storage_call.h"

namespace phonsort::host::posix {

// The failure an errno stands for, for the kind of call that met it. The one place where
// the operating system's errors become the program's codes.
using host::StorageCall;
ErrorCode error_code_for(StorageCall call, int error_number);

// The system calls that move bytes or end a file's use, as one seam: the storage makes
// them through here, and tests put interrupted, short and failing calls in their place.
struct SystemCalls {
    ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    int (*ftruncate)(int fd, off_t length);
    int (*fsync)(int fd);
    int (*flock)(int fd, int operation);
    int (*close)(int fd);
};
const SystemCalls& real_system_calls();

// File services through plain system calls: no user-space buffering, EINTR and short
// transfers handled here once. Names are in a folder held open (find_place).
// Every failure's reason is the system's own text ("No space left on device"); the
// caller puts the file and the operation in front of it.
class PosixStorage final : public Storage {
public:
    explicit PosixStorage(const SystemCalls& calls = real_system_calls());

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
    void remove(Handle folder, std::string_view name, const FileIdentity& expected) override;
    bool may_remove(Handle folder, const FileIdentity& entry) override;
    void close(Handle file) override;
    FileIdentity identity(Handle file) override;
    WriteAccess could_have_written(Handle file, Handle made, Handle folder) override;
    WriteAccess may_write(Handle file, std::uint64_t user) override;
    bool may_change(Handle file) override;
    std::string path_of(Handle file) override;
    std::uint64_t running_user() override;
    bool runs_as_administrator() override;
    std::string user_name(std::uint64_t user) override;
    void share_ownership(Handle copy, Handle original) override;

private:
    const SystemCalls& calls_;
};

}
