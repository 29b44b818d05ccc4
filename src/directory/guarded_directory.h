#pragma once

// What the printer guard must keep the printer from being, as the core names it.

#include <string>

#include "host/guarded_files.h"

namespace phonsort {

// The directory file (BRIXEL.FON unless a test names another) and the rule that names its
// journal, for make_hosts().
host::GuardedFiles guarded_directory_file();
host::GuardedFiles guarded_directory_file(std::string file);

}
