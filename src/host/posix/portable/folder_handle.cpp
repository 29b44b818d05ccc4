// A handle on a folder, opened for reading where the system has none that only names it.

#include "host/posix/platform.h"

#include <fcntl.h>

namespace phonsort::host::posix::platform {

int open_folder_handle(const char* path)
{
    return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}
