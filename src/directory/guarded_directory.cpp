/*
 * Pairs the directory file's name with a callback that derives a journal name from whatever file
 * name it is given.
 */
#include "directory/guarded_directory.h"

#include <utility>

#include "directory/directory_file.h"
#include "directory/rollback_journal.h"

namespace phonsort {

host::GuardedFiles guarded_directory_file()
{
    return guarded_directory_file(std::string(DirectoryFile::kFileName));
}

host::GuardedFiles guarded_directory_file(std::string file)
{
    return {std::move(file), [](const std::string& name) { return journal_name_of(name); }};
}

}
