// Runs a program in the console it shares and, after a pause, sets that console's size, as
// a user dragging the window's edge would: Wine's console does not follow its terminal's.
//   grow_console SECONDS COLUMNS ROWS PROGRAM   (exits with the program's exit status)

#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 5) return 2;
    const DWORD pause = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10) * 1000);
    const auto columns = static_cast<SHORT>(std::wcstol(argv[2], nullptr, 10));
    const auto rows = static_cast<SHORT>(std::wcstol(argv[3], nullptr, 10));
    std::wstring command = L"\"" + std::wstring(argv[4]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return 3;
    if (WaitForSingleObject(process.hProcess, pause) == WAIT_TIMEOUT) {
        const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        // The buffer first, then the window, which must always fit in it.
        SetConsoleScreenBufferSize(output, COORD{columns, rows});
        const SMALL_RECT window{0, 0, static_cast<SHORT>(columns - 1), static_cast<SHORT>(rows - 1)};
        SetConsoleWindowInfo(output, TRUE, &window);
        CloseHandle(output);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
