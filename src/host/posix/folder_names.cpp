// The directory file and its journal found in any case, through the folder handle the
// storage holds: the folder is read as it is open, never by its path again.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/posix/posix_storage.h"
#include "host/shared/name_in_any_case.h"

namespace phonsort::host::posix {

std::string PosixStorage::name_in_any_case(Handle folder, std::string_view name)
{
    const std::string given(name);
    struct stat status{};
    if (::fstatat(folder, given.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return given;
    // A folder that cannot be read (search permission only) hides its other names: the
    // name is then taken as it is written, as it always was.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return given;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return given;
    }
    std::vector<std::string> matches;
    while (const dirent* entry = ::readdir(entries)) {
        if (same_name_in_any_case(entry->d_name, given) && given != entry->d_name)
            matches.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    return choose_name_in_any_case(given, std::move(matches));
}

}
