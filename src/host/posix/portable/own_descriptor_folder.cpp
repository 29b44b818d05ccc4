// Which folder is this process's table of descriptors, by POSIX's calls.

#include "host/posix/platform.h"

#include <sys/stat.h>

#include <string>

namespace phonsort::host::posix::platform {

// The folder /dev/fd leads to, by identity: a system that has it gives there what its
// own descriptors hold.
bool is_own_descriptor_folder(std::string_view folder)
{
    struct stat own {};
    struct stat given {};
    return ::stat("/dev/fd", &own) == 0 && ::stat(std::string(folder).c_str(), &given) == 0 &&
           own.st_dev == given.st_dev && own.st_ino == given.st_ino;
}

}
