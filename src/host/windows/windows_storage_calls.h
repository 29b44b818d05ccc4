#pragma once

// What the Windows storage's files share: how a failed call is raised, where a position
// in a file is given, and where the lock lies.

#include <windows.h>

#include <cstdint>

#include "host/windows/system_message.h"
#include "host/windows/windows_storage.h"

namespace phonsort::host::windows {

// The reason is the system's own words, as the Linux host gives strerror's: the caller
// names the file and what it was doing ("BRIXEL.FON: cannot open: Access denied").
[[noreturn]] inline void fail_with(StorageCall call, DWORD error)
{
    throw Failure(error_code_for(call, error), system_message(error));
}

[[noreturn]] inline void fail(StorageCall call)
{
    fail_with(call, GetLastError());
}

inline OVERLAPPED at(std::uint64_t offset)
{
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

// The lock is one byte far past any data: Windows' locks are mandatory, and a lock over the
// data would refuse this program's own other handles (and readers) as well. Another phonsort
// asks for the same byte and is refused; a program locking the whole file covers it too.
inline constexpr std::uint64_t kLockOffset = 0x7FFF'FFFF'0000'0000ull;

}
