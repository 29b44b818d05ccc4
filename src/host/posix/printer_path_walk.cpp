#include "host/posix/printer_path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/posix/platform.h"
#include "host/posix/user_database.h"

namespace phonsort::host::posix {

// The folder part and the last part of a path.
std::pair<std::string, std::string> split_path(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

namespace {

// Where a folder handle really is; where the system does not say, where its name leads now.
std::string folder_of_handle(int folder_fd, const std::string& folder)
{
    std::string real = platform::descriptor_path(folder_fd);
    if (real.empty()) {
        if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
            real = resolved;
            std::free(resolved);
        }
    }
    return real;
}

// A missing device must not turn into a new plain file in the device folder.
bool is_device_folder(std::string_view real_folder)
{
    return real_folder == "/dev" || real_folder.starts_with("/dev/");
}

// A folder anyone may write to and only owners may remove from (the sticky bit), as /tmp:
// another user can put a name there that phonsort would otherwise follow or append to.
bool is_shared_sticky(const struct stat& folder)
{
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

// Whether a link in `folder` may be followed, as the kernel's guard on links in shared
// folders decides (fs.protected_symlinks), whatever the system is set to: a link in a
// shared sticky folder only when it is the running user's own or its folder's owner's.
bool link_may_be_followed(const struct stat& folder, const struct stat& link)
{
    return !is_shared_sticky(folder) || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// Whether an existing file or FIFO in `folder` may be written to, as the kernel's guard on
// files in shared folders decides for an open that could create (fs.protected_regular and
// fs.protected_fifos): in a shared sticky folder only the running user's own or the
// folder's owner's.
bool file_may_be_written(const struct stat& folder, const struct stat& file)
{
    if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode))
        return true;
    return !is_shared_sticky(folder) || file.st_uid == ::geteuid() || file.st_uid == folder.st_uid;
}

// The parts of a path between its slashes, without the empty ones and ".": a path that
// ends in a slash names a folder, so its last part is ".".
std::deque<std::string> parts_of(std::string_view path)
{
    std::deque<std::string> parts;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, slash - at);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        at = slash + 1;
    }
    if (path.empty() || path.back() == '/' || parts.empty() || path.ends_with("/.") || path == ".")
        parts.emplace_back(".");
    return parts;
}

// The name of the folder above one walked to by real folders only.
std::string parent_of(const std::string& walked)
{
    if (walked == "/")
        return walked;
    const std::size_t slash = walked.rfind('/');
    if (walked == "." || walked == ".." || walked.ends_with("/.."))
        return walked + "/..";
    return slash == 0 ? "/" : walked.substr(0, slash);
}

}

WalkedFolder::~WalkedFolder()
{
    if (fd >= 0)
        ::close(fd);
}

WalkedFolder& WalkedFolder::operator=(WalkedFolder&& other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        fd = std::exchange(other.fd, -1);
        name = std::move(other.name);
    }
    return *this;
}

std::string WalkedFolder::entry(const std::string& part) const
{
    if (name == ".")
        return part;
    return (name.starts_with("./") ? name.substr(2) : name) + (name == "/" ? "" : "/") + part;
}

int PathWalk::open(int flags)
{
    if (path_.empty()) {
        note_open_error(ENOENT);
        return -1;
    }
    parts_ = parts_of(path_);
    folder_ = start_folder(path_.front() == '/');
    if (folder_.fd < 0)
        return -1;
    while (!parts_.empty()) {
        const std::string part = std::move(parts_.front());
        parts_.pop_front();
        if (const std::optional<int> ended = take(part, flags))
            return *ended;
    }
    note_open_error(ENOENT);
    return -1;
}

std::optional<int> PathWalk::take(const std::string& part, int flags)
{
    const bool last = parts_.empty();
    struct stat folder_info {};
    struct stat entry {};
    if (::fstat(folder_.fd, &folder_info) != 0) {
        trouble_.note(std::string("cannot look at the folder ") + folder_.name + ": " + std::strerror(errno));
        return -1;
    }
    if (::fstatat(folder_.fd, part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        return missing(part, last, folder_info, error, flags);
    }
    if (S_ISLNK(entry.st_mode))
        return follow(part, last, folder_info, entry);
    if (!last)
        return descend(part, entry);
    return open_last(part, folder_info, entry, flags);
}

// A part that is not there: made when it is the name given, else the trouble.
std::optional<int> PathWalk::missing(const std::string& part, bool last, const struct stat& folder_info, int error,
                                     int flags)
{
    if (last && error == ENOENT && !last_through_link_) {
        const int made = create_exclusively(folder_, folder_info, part, flags);
        if (made != -2)
            return made;
        // Made by someone else meanwhile: looked at again as it is.
        return again(part);
    }
    note_open_error(error);
    return -1;
}

// A link on the way: its target's parts walked in its place.
std::optional<int> PathWalk::follow(const std::string& part, bool last, const struct stat& folder_info,
                                    const struct stat& entry)
{
    if (!link_may_be_followed(folder_info, entry)) {
        trouble_.refuse("the link " + folder_.entry(part) + " is " + user_called(entry.st_uid) +
                        "'s, in a sticky folder anyone may write to: phonsort follows no other "
                        "user's link there");
        return -1;
    }
    if (++links_ > kMostLinks) {
        note_open_error(ELOOP);
        return -1;
    }
    const std::optional<std::string> target = link_target(folder_.fd, part);
    if (!target)
        return -1;
    if (target->front() == '/') {
        folder_ = start_folder(true);
        if (folder_.fd < 0)
            return -1;
    }
    std::deque<std::string> followed = parts_of(*target);
    parts_.insert(parts_.begin(), followed.begin(), followed.end());
    last_through_link_ = last_through_link_ || last;
    return std::nullopt;
}

// A folder on the way, entered.
std::optional<int> PathWalk::descend(const std::string& part, const struct stat& entry)
{
    if (!S_ISDIR(entry.st_mode)) {
        note_open_error(ENOTDIR);
        return -1;
    }
    WalkedFolder next = enter(folder_, part, entry);
    if (next.fd < 0)
        return -1;
    folder_ = std::move(next);
    return std::nullopt;
}

// The printer itself, there already: opened where the guards allow, and only when it is
// still what was looked at.
std::optional<int> PathWalk::open_last(const std::string& part, const struct stat& folder_info,
                                       const struct stat& entry, int flags)
{
    if (!file_may_be_written(folder_info, entry)) {
        trouble_.refuse("is a file of " + user_called(entry.st_uid) +
                        " in a sticky folder anyone may write to: phonsort writes to no other user's "
                        "file there");
        return -1;
    }
    // A second name for any file, the running user's own too, can be made there by
    // anyone where the kernel does not guard hard links (fs.protected_hardlinks).
    if (S_ISREG(entry.st_mode) && entry.st_nlink > 1 && is_shared_sticky(folder_info)) {
        trouble_.refuse("is a file of " + std::to_string(entry.st_nlink) +
                        " names in a sticky folder anyone may write to: phonsort writes to no file "
                        "there that has another name");
        return -1;
    }
    int fd;
    do
        fd = ::openat(folder_.fd, part.c_str(), flags | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        // Made into a link or removed since it was looked at: looked at again.
        if ((error == ELOOP || error == ENOENT) && ++retries_ <= kMostRetries) {
            parts_.push_front(part);
            return std::nullopt;
        }
        note_open_error(error, &entry);
        return -1;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && (opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino)) {
        // Another file put under the name meanwhile: judged again.
        ::close(fd);
        return again(part);
    }
    return fd;
}

std::optional<int> PathWalk::again(const std::string& part)
{
    if (++retries_ > kMostRetries) {
        note_open_error(EAGAIN);
        return -1;
    }
    parts_.push_front(part);
    return std::nullopt;
}

// The handle the walk starts from: the root folder or the current one.
WalkedFolder PathWalk::start_folder(bool from_root)
{
    const char* name = from_root ? "/" : ".";
    WalkedFolder folder(platform::open_folder_handle(name), name);
    if (folder.fd < 0)
        trouble_.note(std::string("cannot open: ") + std::strerror(errno));
    return folder;
}

// The handle on the folder `part` of `folder`, which the walk looked at as `entry`: had
// by its walked name, and taken only when it is that very folder.
WalkedFolder PathWalk::enter(const WalkedFolder& folder, const std::string& part, const struct stat& entry)
{
    std::string name = part == ".." ? parent_of(folder.name) : (folder.name == "/" ? "/" : folder.name + "/") + part;
    WalkedFolder next(platform::open_folder_handle(name.c_str()), name);
    struct stat info {};
    if (next.fd < 0) {
        note_open_error(errno);
    } else if (::fstat(next.fd, &info) != 0 || info.st_dev != entry.st_dev || info.st_ino != entry.st_ino) {
        trouble_.note("cannot open: the folder " + folder.entry(part) + " changed while it was opened");
        next = WalkedFolder();
    }
    return next;
}

// What the link `part` of the folder holds, or nothing with the trouble noted.
std::optional<std::string> PathWalk::link_target(int folder_fd, const std::string& part)
{
    char target[4096];
    const ssize_t length = ::readlinkat(folder_fd, part.c_str(), target, sizeof target);
    if (length < 0) {
        note_open_error(errno);
        return std::nullopt;
    }
    if (length == 0 || static_cast<std::size_t>(length) == sizeof target) {
        note_open_error(length == 0 ? ENOENT : ENAMETOOLONG);
        return std::nullopt;
    }
    return std::string(target, static_cast<std::size_t>(length));
}

// Makes the missing printer file `part` in the walked folder, exclusively and beside
// nothing it follows, so that no link can make it the journal. Gives the descriptor, -1
// with the trouble noted, or -2 when the name was taken meanwhile.
int PathWalk::create_exclusively(const WalkedFolder& folder, const struct stat& folder_info, const std::string& part,
                                 int flags)
{
    if (const auto what = guarded_place_(folder_info, part)) {
        trouble_.refuse(*what + ", not a printer");
        return -1;
    }
    if (is_device_folder(folder_of_handle(folder.fd, folder.name))) {
        note_open_error(ENOENT);
        return -1;
    }
    int fd;
    do
        fd = ::openat(folder.fd, part.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST)
        return -2;
    if (fd < 0)
        note_open_error(errno);
    return fd;
}

// `entry`: what the name was when it was looked at, where it was.
void PathWalk::note_open_error(int error, const struct stat* entry)
{
    if (error == ENXIO && entry != nullptr && S_ISSOCK(entry->st_mode))
        trouble_.refuse("is a UNIX socket, not a printer");
    else if (error == ENXIO && entry != nullptr && S_ISFIFO(entry->st_mode))
        trouble_.note("no reader (a pipe nobody reads)");
    else if (error == ENXIO)
        trouble_.note("no reader (a device that is not there)");
    else
        trouble_.note(std::string("cannot open: ") + std::strerror(error));
}

}
