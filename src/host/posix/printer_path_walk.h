#pragma once

// The way to a printer named by a path, walked one part at a time, and the rules a link or
// a file on the way must keep (the kernel's guards on shared folders, whatever the system
// is set to).

#include <sys/stat.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host/shared/port_trouble.h"

namespace phonsort::host::posix {

// The folder part and the last part of a path.
std::pair<std::string, std::string> split_path(const std::string& path);

// A folder reached on the way to the printer: a handle on it, and its name as walked (its
// real parts from "/" or from "."), by which the next folder's handle is had.
struct WalkedFolder {
    WalkedFolder() = default;
    WalkedFolder(int handle, std::string walked) : fd(handle), name(std::move(walked)) {}
    ~WalkedFolder();
    WalkedFolder(WalkedFolder&& other) noexcept : fd(std::exchange(other.fd, -1)), name(std::move(other.name)) {}
    WalkedFolder& operator=(WalkedFolder&& other) noexcept;
    WalkedFolder(const WalkedFolder&) = delete;
    WalkedFolder& operator=(const WalkedFolder&) = delete;

    // The name of an entry of this folder, as a reason shows it.
    std::string entry(const std::string& part) const;

    int fd = -1;
    std::string name;
};

// Why a new file named `base` in the folder `folder` would be a file phonsort guards, or
// nothing.
using GuardedPlace = std::function<std::optional<std::string>(const struct stat& folder, const std::string& base)>;

// Opens the printer by its name one part at a time, each folder through a handle on the
// one before, so that no folder swapped on the way leads elsewhere. A link on the way is
// followed only where the kernel's guard on links in shared folders would follow it, and
// an existing file in a shared sticky folder is written only where its guard on such
// files would allow it, whatever the system is set to: a name another user put in /tmp
// never leads a run (root's above all) into someone else's file. A missing file is made,
// exclusively and under the name given only, never through a link, and never where
// `guarded_place` names a guarded file. The trouble met is noted in `trouble`.
class PathWalk {
public:
    PathWalk(const std::string& path, PortTrouble& trouble, GuardedPlace guarded_place)
        : path_(path), trouble_(trouble), guarded_place_(std::move(guarded_place))
    {
    }

    // Gives the descriptor, or -1 with the trouble noted.
    int open(int flags);

private:
    // One part of the name taken: nothing while the walk goes on, else what open gives.
    std::optional<int> take(const std::string& part, int flags);
    std::optional<int> missing(const std::string& part, bool last, const struct stat& folder_info, int error,
                               int flags);
    std::optional<int> follow(const std::string& part, bool last, const struct stat& folder_info,
                              const struct stat& entry);
    std::optional<int> descend(const std::string& part, const struct stat& entry);
    std::optional<int> open_last(const std::string& part, const struct stat& folder_info, const struct stat& entry,
                                 int flags);
    // The name looked at again: nothing, or -1 once it has changed too often.
    std::optional<int> again(const std::string& part);

    WalkedFolder start_folder(bool from_root);
    WalkedFolder enter(const WalkedFolder& folder, const std::string& part, const struct stat& entry);
    std::optional<std::string> link_target(int folder_fd, const std::string& part);
    int create_exclusively(const WalkedFolder& folder, const struct stat& folder_info, const std::string& part,
                           int flags);
    void note_open_error(int error, const struct stat* entry = nullptr);

    static constexpr int kMostLinks = 40;   // as many as the kernel follows in one name
    static constexpr int kMostRetries = 8;  // a name that keeps changing while it is opened

    const std::string& path_;
    PortTrouble& trouble_;
    GuardedPlace guarded_place_;
    std::deque<std::string> parts_;  // the parts still to walk
    WalkedFolder folder_;
    int links_ = 0;
    int retries_ = 0;
    bool last_through_link_ = false;  // the last part is a link's, not the name given
};

}
