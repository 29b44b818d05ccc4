#pragma once

#include <sys/types.h>

#include <string>

#include "host/host.h"

namespace phonsort::host::posix {

// The failure an errno stands for, for the kind of call that met it. The one place where
// the operating system's errors become the program's codes.
enum class StorageCall { OpenExisting, Create, Read, Write, Flush, Lock, Remove, Close, Other };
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

// Who holds the lock on the file open as `fd`, as "another phonsort (process 4242)", or
// empty when that cannot be found out.
std::string lock_holder(int fd);

// File services through plain system calls: no user-space buffering, EINTR and short
// transfers handled here once. Names are relative to the current folder or absolute.
// Every failure's reason is the system's own text ("No space left on device"); the
// caller puts the file and the operation in front of it.
class PosixStorage final : public Storage {
public:
    // `machine_folder` is where notes of hot journals are kept for every user.
    explicit PosixStorage(const SystemCalls& calls = real_system_calls(),
                          std::string machine_folder = "/var/tmp/phonsort-journals");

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
    FileIdentity identity(Handle file) override;
    bool could_have_written(Handle file, Handle made, std::string_view made_name) override;
    std::string user_name(std::uint64_t user) override;
    void share_ownership(Handle copy, Handle original) override;
    std::string resolve_link(std::string_view name) override;
    std::string full_name(std::string_view name) override;
    void flush_folder_of(std::string_view name) override;
    std::string machine_folder() override;

private:
    const SystemCalls& calls_;
    std::string machine_folder_;
};

}
