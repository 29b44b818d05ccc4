// A file's access list, where the system has none: its mode bits.

#include "host/posix/platform.h"

#include <sys/stat.h>

namespace phonsort::host::posix::platform {

// No access lists: the mode bits.
std::optional<std::vector<AccessEntry>> access_list(int /*fd*/, const struct stat& status)
{
    return std::vector<AccessEntry>{{AccessEntry::Kind::Owner, 0, (status.st_mode & S_IWUSR) != 0},
                                    {AccessEntry::Kind::OwningGroup, 0, (status.st_mode & S_IWGRP) != 0},
                                    {AccessEntry::Kind::Others, 0, (status.st_mode & S_IWOTH) != 0}};
}

}
