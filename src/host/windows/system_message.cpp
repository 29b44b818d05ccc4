/*
 * Turns Windows error numbers into one-line UTF-8 text and converts strings between UTF-16 and
 * UTF-8. Both converters call the system twice, to measure and then to fill; system_message tidies
 * its wide text before utf8_from_wide converts it.
 */
#include "host/windows/system_message.h"

#include <algorithm>

namespace phonsort::host::windows {

std::string utf8_from_wide(std::wstring_view text)
{
    // The system call rejects a zero length, so empty text returns before it.
    if (text.empty()) return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    // A failed measurement gives 0 and so an empty string; with an explicit length, no terminating
    // null is counted.
    std::string result(static_cast<std::size_t>(std::max(length, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length, nullptr,
                        nullptr);
    return result;
}

std::wstring wide_from_utf8(std::string_view text)
{
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
    return result;
}

std::string system_message(DWORD error)
{
    wchar_t* text = nullptr;
    // The system allocates the buffer, so it goes back through LocalFree; inserts are ignored
    // because no arguments are passed.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words;
    if (length != 0 && text != nullptr) words.assign(text, length);
    if (text != nullptr) LocalFree(text);
    // One line: the line breaks inside a message become blanks, those at its end and the
    // closing full stop go.
    std::replace_if(words.begin(), words.end(), [](wchar_t c) { return c == L'\r' || c == L'\n'; }, L' ');
    while (!words.empty() && (words.back() == L' ' || words.back() == L'.' || words.back() == L'\t'))
        words.pop_back();
    // A message of blanks alone ends up empty and is named by its number.
    const std::size_t first = words.find_first_not_of(L" \t");
    words.erase(0, first == std::wstring::npos ? words.size() : first);
    if (words.empty()) return "Windows error " + std::to_string(error);
    return utf8_from_wide(words);
}

}
