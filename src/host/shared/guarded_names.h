#pragma once

// The names a printer guard refuses, from what the core names and the host's own way of
// following a name's links.

#include <functional>
#include <string>
#include <vector>

#include "host/guarded_files.h"

namespace phonsort::host {

// A name the printer may not have, and what a printer of that name would be.
struct GuardedName {
    std::string name;
    std::string what;  // "is the directory file NAME", "is the journal of NAME"
    bool is_journal = false;
};

// The directory file and its journal by the name the program opens, then the file its
// links lead to (by `resolve`, which gives the name back when there is nothing to follow)
// and the journal beside that one. Nothing when no directory file is named.
std::vector<GuardedName> guarded_names(const GuardedFiles& files,
                                       const std::function<std::string(const std::string&)>& resolve);

}
