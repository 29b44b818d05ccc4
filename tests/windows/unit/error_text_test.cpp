// The reason lines' way out: a file or a pipe gets UTF-8 with CR LF, whatever the code page.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "host/windows/console.h"

namespace phonsort::host::windows {
namespace {

// What write_error_text puts into a pipe standing in for standard error.
std::string written_to_pipe(const std::string& text)
{
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 1 << 16)) return "no pipe";
    const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, write_end);
    write_error_text(text);
    SetStdHandle(STD_ERROR_HANDLE, saved);
    CloseHandle(write_end);
    std::string bytes;
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    CloseHandle(read_end);
    return bytes;
}

TEST(ErrorText, IsUtf8WithCrLfInAPipe)
{
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"phonsort: printer caf\xC3\xA9.txt: cannot open\n", "phonsort: printer caf\xC3\xA9.txt: cannot open\r\n"},
        {"spool:\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1\n", "spool:\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1\r\n"},
        {"\xF0\x9F\x98\x80 one\ntwo\n", "\xF0\x9F\x98\x80 one\r\ntwo\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(written_to_pipe(c.text), c.bytes);
}

}
}
