#pragma once

#include "host/host.h"

namespace phonsort::host::posix {

// The failure an errno stands for, for the kind of call that met it. The one place where
// the operating system's errors become the program's codes.
enum class StorageCall { OpenExisting, Create, Read, Write, Flush, Lock, Remove, Close, Other };
ErrorCode error_code_for(StorageCall call, int error_number);

// File services on the current directory through plain system calls: no user-space
// buffering, EINTR and short transfers handled here once.
class PosixStorage final : public Storage {
public:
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
};

}
