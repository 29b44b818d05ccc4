// Stands for another phonsort caught looking at who holds a directory file's lock: holds the
// bytes that tell the holder's process id (shared, as a look does) for half a second, then
// lets them go. A phonsort that takes the lock meanwhile must still tell who it is.
//   look_at_lock FILE READY   (READY is made once the bytes are held)

#include <windows.h>

#include <cstdint>

namespace {

constexpr std::uint64_t kLockOffset = 0x7FFF'FFFF'0000'0000ull;
constexpr int kTellingBytes = 33;

OVERLAPPED at(std::uint64_t offset)
{
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) return 2;
    const HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    OVERLAPPED telling = at(kLockOffset + 1);
    if (!LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, kTellingBytes, 0, &telling)) return 4;
    CloseHandle(CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    Sleep(500);
    UnlockFileEx(file, 0, kTellingBytes, 0, &telling);
    return 0;
}
