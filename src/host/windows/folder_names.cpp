// The directory file and its journal found in any case, through the folder handle the
// storage holds. Windows finds a name in any case by itself, but a folder that keeps case
// (a Linux disk under Wine, a folder set case-sensitive) may hold brixel.fon and Brixel.Fon
// side by side, and the name to give a new journal is the one the file has.

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "host/shared/name_in_any_case.h"
#include "host/windows/system_message.h"
#include "host/windows/windows_storage.h"

namespace phonsort::host::windows {

std::string WindowsStorage::name_in_any_case(Handle folder, std::string_view name)
{
    const std::string given(name);
    const HANDLE held = folder_of(folder);
    if (held == INVALID_HANDLE_VALUE)
        return given;
    alignas(8) std::byte buffer[64 * 1024];
    std::vector<std::string> matches;
    bool exact = false;
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(held, request, buffer, sizeof buffer)) {
        request = FileIdBothDirectoryInfo;
        for (std::size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
            const std::string found =
                utf8_from_wide(std::wstring(entry->FileName, entry->FileNameLength / sizeof(wchar_t)));
            if (found == given)
                exact = true;
            else if (same_name_in_any_case(found, given))
                matches.push_back(found);
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    // A folder that cannot be listed hides its other names: the name is taken as written.
    if (exact || GetLastError() != ERROR_NO_MORE_FILES)
        return given;
    return choose_name_in_any_case(given, std::move(matches));
}

}
