// The lock on the directory file, and who holds it: Windows names no holder of a lock, so
// the holder tells it by the bytes it locks after the lock byte.

#include <windows.h>

#include <cwctype>
#include <iterator>
#include <string>

#include "host/windows/system_message.h"
#include "host/windows/windows_storage.h"
#include "host/windows/windows_storage_calls.h"

namespace phonsort::host::windows {

namespace {

// The holder of the lock tells who it is by the bytes after the lock byte: one for each
// bit of its process id that is set, then one more once all are, locked for as long as it
// runs. Windows names no holder of a lock, and this reads the same under every version of
// it and under Wine.
constexpr int kProcessIdBits = 32;
constexpr std::uint64_t kToldOffset = kLockOffset + 1 + kProcessIdBits;
// Another phonsort looking at a byte holds it for a moment: the holder tries again for this
// long, and one looking waits this long for a holder still telling.
constexpr ULONGLONG kTellPatience = 1000;  // ms

bool lock_byte(HANDLE file, std::uint64_t offset, bool exclusive = true)
{
    OVERLAPPED position = at(offset);
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return LockFileEx(file, flags, 0, 1, 0, &position) != 0;
}

void unlock_byte(HANDLE file, std::uint64_t offset)
{
    OVERLAPPED position = at(offset);
    UnlockFileEx(file, 0, 1, 0, &position);
}

// Locked before the patience is over; false for a byte someone else keeps.
bool lock_byte_patiently(HANDLE file, std::uint64_t offset, ULONGLONG deadline)
{
    while (!lock_byte(file, offset)) {
        if (GetTickCount64() >= deadline) return false;
        Sleep(1);
    }
    return true;
}

void tell_holder(HANDLE file)
{
    const DWORD process = GetCurrentProcessId();
    const ULONGLONG deadline = GetTickCount64() + kTellPatience;
    bool told = true;
    for (int bit = 0; bit < kProcessIdBits; ++bit)
        if ((process >> bit & 1u) != 0)
            told = lock_byte_patiently(file, kLockOffset + 1 + static_cast<std::uint64_t>(bit), deadline) && told;
    if (told) lock_byte_patiently(file, kToldOffset, deadline);
}

// Held by someone else: a look with a shared lock, which other phonsorts looking at the same
// time do not take for a bit of the holder's.
bool held_elsewhere(HANDLE file, std::uint64_t offset)
{
    if (!lock_byte(file, offset, false)) return true;
    unlock_byte(file, offset);
    return false;
}

// The program whose process holds the lock, as "another phonsort (process 4242)", or
// "another program" when it cannot be told (one that locks the whole file, say).
std::string lock_holder(HANDLE file)
{
    // A holder that has just taken the lock may still be telling who it is.
    for (const ULONGLONG deadline = GetTickCount64() + kTellPatience; !held_elsewhere(file, kToldOffset);) {
        if (GetTickCount64() >= deadline) return "another program";
        Sleep(10);
    }
    DWORD process = 0;
    int held = 0;
    for (int bit = 0; bit < kProcessIdBits; ++bit) {
        if (held_elsewhere(file, kLockOffset + 1 + static_cast<std::uint64_t>(bit))) {
            process |= 1u << bit;
            ++held;
        }
    }
    if (process == 0 || held == kProcessIdBits || process == GetCurrentProcessId()) return "another program";
    const std::string number = "(process " + std::to_string(process) + ")";
    const HANDLE holder = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
    if (holder == nullptr) return "another program";
    wchar_t image[MAX_PATH * 4];
    DWORD length = static_cast<DWORD>(std::size(image));
    const bool named = QueryFullProcessImageNameW(holder, 0, image, &length) != 0;
    CloseHandle(holder);
    if (!named) return "another program " + number;
    std::wstring program(image, length);
    if (const std::size_t separator = program.find_last_of(L"\\/"); separator != std::wstring::npos)
        program.erase(0, separator + 1);
    std::wstring lower = program;
    for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
    if (lower.starts_with(L"phonsort")) return "another phonsort " + number;
    return "another program, " + utf8_from_wide(program) + " " + number;
}

}

void WindowsStorage::lock(Handle file)
{
    const HANDLE handle = handle_of(file);
    if (lock_byte(handle, kLockOffset)) {
        tell_holder(handle);
        return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION)
        throw Failure(error_code_for(StorageCall::Lock, error), "locked by " + lock_holder(handle));
    fail_with(StorageCall::Lock, error);
}

// The data is locked from its first byte to the lock byte: Windows' locks are mandatory,
// so another program's writes fail while this handle alone may write.
void WindowsStorage::hold_for_rewrite(Handle file, bool held)
{
    OVERLAPPED position = at(0);
    const DWORD low = static_cast<DWORD>(kLockOffset & 0xFFFFFFFFu);
    const DWORD high = static_cast<DWORD>(kLockOffset >> 32);
    if (!held) {
        UnlockFileEx(handle_of(file), 0, low, high, &position);
        return;
    }
    if (!LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, low, high, &position))
        fail(StorageCall::Lock);
}

}
