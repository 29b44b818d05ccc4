/*
 * Lists up to four names, the directory file and its journal as opened, then the same pair under
 * the name the links resolve to.
 */
#include "host/shared/guarded_names.h"

namespace phonsort::host {

std::vector<GuardedName> guarded_names(const GuardedFiles& files,
                                       const std::function<std::string(const std::string&)>& resolve)
{
    std::vector<GuardedName> names;
    const std::string& file = files.directory_file;
    if (file.empty() || !files.journal_of)
        return names;
    const std::string as_file = "is the directory file " + file;
    const std::string as_journal = "is the journal of " + file;
    names.push_back({file, as_file, false});
    names.push_back({files.journal_of(file), as_journal, true});
    const std::string target = resolve(file);
    // A file without links resolves to itself, and adding it again would only repeat the first two
    // entries.
    if (target != file) {
        names.push_back({target, as_file, false});
        names.push_back({files.journal_of(target), as_journal, true});
    }
    return names;
}

}
