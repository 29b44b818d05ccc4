#pragma once

// The files a printer must never be. The core names them (the directory file, and the one
// rule that names a file's journal); the host only follows links and looks at what it finds.

#include <functional>
#include <string>

namespace phonsort::host {

struct GuardedFiles {
    // The directory file by the name the program opens, its links not followed.
    std::string directory_file;
    // The journal of a file of this name: beside it, named after it.
    std::function<std::string(const std::string&)> journal_of;
};

}
