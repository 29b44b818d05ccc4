#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace phonsort::host::windows {

// The disk-quota error, which mingw-w64's headers leave out.
inline constexpr DWORD kErrorDiskQuotaExceeded = 1295;

// The system's own words for a Windows error (GetLastError), in UTF-8, on one line, without
// the full stop and line break the system ends them with: "Access is denied". An error the
// system has no text for is named by its number: "Windows error 1234".
std::string system_message(DWORD error);

// Text from the Windows calls (UTF-16) as UTF-8, and back.
std::string utf8_from_wide(std::wstring_view text);
std::wstring wide_from_utf8(std::string_view text);

}
