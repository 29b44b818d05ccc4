// The POSIX host's questions about files answered with what Linux has: access lists
// (libacl), the kernel's table of locks, O_PATH and statx, open file description locks and
// the file systems' immutable and append-only marks.

#include "host/posix/platform.h"

#include <acl/libacl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/posix/user_database.h"

namespace phonsort::host::posix::platform {

namespace {

// A small file of the kernel's (under /proc) whole, or what could be read of it. Plain
// reads: the program has no use for the stream library, nor for its start-up work.
std::string read_proc_file(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    while (true) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
        words.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return words;
}

// The parts of libacl that reading a list needs. The library is loaded at the first list
// read, which only a journal of another user asks for, so that no run pays for loading
// it at its start. The package depends on it all the same.
struct AclLibrary {
    decltype(&::acl_get_fd) get_fd = nullptr;
    decltype(&::acl_get_entry) get_entry = nullptr;
    decltype(&::acl_get_tag_type) get_tag_type = nullptr;
    decltype(&::acl_get_permset) get_permset = nullptr;
    decltype(&::acl_get_perm) get_perm = nullptr;
    decltype(&::acl_get_qualifier) get_qualifier = nullptr;
    decltype(&::acl_free) free = nullptr;
    decltype(&::acl_set_fd) set_fd = nullptr;
    decltype(&::acl_clear_perms) clear_perms = nullptr;
    decltype(&::acl_add_perm) add_perm = nullptr;
    decltype(&::acl_set_permset) set_permset = nullptr;
};

template <typename Function>
bool bind_symbol(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

const AclLibrary* acl_library()
{
    static const std::optional<AclLibrary> loaded = []() -> std::optional<AclLibrary> {
        // Kept loaded for the rest of the run.
        void* library = ::dlopen("libacl.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return std::nullopt;
        AclLibrary acl;
        if (!bind_symbol(library, "acl_get_fd", acl.get_fd) || !bind_symbol(library, "acl_get_entry", acl.get_entry) ||
            !bind_symbol(library, "acl_get_tag_type", acl.get_tag_type) ||
            !bind_symbol(library, "acl_get_permset", acl.get_permset) ||
            !bind_symbol(library, "acl_get_perm", acl.get_perm) ||
            !bind_symbol(library, "acl_get_qualifier", acl.get_qualifier) || !bind_symbol(library, "acl_free", acl.free) ||
            !bind_symbol(library, "acl_set_fd", acl.set_fd) || !bind_symbol(library, "acl_clear_perms", acl.clear_perms) ||
            !bind_symbol(library, "acl_add_perm", acl.add_perm) || !bind_symbol(library, "acl_set_permset", acl.set_permset))
            return std::nullopt;
        return acl;
    }();
    return loaded ? &*loaded : nullptr;
}

}

std::optional<std::vector<AccessEntry>> access_list(int fd, const struct stat& status)
{
    const std::vector<AccessEntry> mode_bits = mode_bits_access(status);
    const AclLibrary* acl = acl_library();
    if (acl == nullptr) {
        // Without the library a file without a list is still described by its mode bits.
        if (::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP))
            return mode_bits;
        return std::nullopt;
    }
    acl_t list = acl->get_fd(fd);
    if (list == nullptr)
        return mode_bits;
    std::vector<AccessEntry> entries;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl->get_entry(list, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl->get_tag_type(entry, &tag) != 0 || acl->get_permset(entry, &permissions) != 0)
            continue;
        AccessEntry view{AccessEntry::Kind::Others, 0, acl->get_perm(permissions, ACL_WRITE) == 1};
        switch (tag) {
        case ACL_USER_OBJ: view.kind = AccessEntry::Kind::Owner; break;
        case ACL_USER: view.kind = AccessEntry::Kind::User; break;
        case ACL_GROUP_OBJ: view.kind = AccessEntry::Kind::OwningGroup; break;
        case ACL_GROUP: view.kind = AccessEntry::Kind::Group; break;
        case ACL_MASK: view.kind = AccessEntry::Kind::Mask; break;
        case ACL_OTHER: view.kind = AccessEntry::Kind::Others; break;
        default: continue;
        }
        if (tag == ACL_USER || tag == ACL_GROUP) {
            void* qualifier = acl->get_qualifier(entry);
            if (qualifier == nullptr)
                continue;
            view.id = tag == ACL_USER ? *static_cast<uid_t*>(qualifier) : *static_cast<gid_t*>(qualifier);
            acl->free(qualifier);
        }
        entries.push_back(view);
    }
    acl->free(list);
    return entries;
}

std::string lock_holder(int fd)
{
    struct stat status{};
    if (::fstat(fd, &status) != 0)
        return {};
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    // The kernel's table of locks names the process that took each one (flock included).
    const std::string locks = read_proc_file("/proc/locks");
    std::string_view rest(locks);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::vector<std::string_view> word = words_of(line);
        // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; waiters have "->" after the number.
        if (word.size() < 6 || word[1] == "->" || word[5] != device)
            continue;
        const long pid = std::strtol(std::string(word[4]).c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid())
            continue;
        const std::string process_folder = "/proc/" + std::to_string(pid);
        std::string process = "(process " + std::to_string(pid);
        // Who started it: the first number of its Uid line.
        const std::string process_status = read_proc_file(process_folder + "/status");
        if (const std::size_t uid_line = process_status.find("\nUid:"); uid_line != std::string::npos) {
            const std::vector<std::string_view> ids =
                words_of(std::string_view(process_status).substr(uid_line + 5, 64));
            char* number_end = nullptr;
            const std::string real_user = ids.empty() ? std::string() : std::string(ids.front());
            const unsigned long user = std::strtoul(real_user.c_str(), &number_end, 10);
            if (!real_user.empty() && *number_end == '\0')
                process += " of " + user_called(static_cast<uid_t>(user));
        }
        process += ")";
        // Anyone can give a process any name: it is phonsort only when it runs this very
        // program file. A process of another user may not be looked into; it stays a program.
        struct stat holder_program{};
        struct stat own_program{};
        if (::stat((process_folder + "/exe").c_str(), &holder_program) == 0 && ::stat("/proc/self/exe", &own_program) == 0 &&
            holder_program.st_dev == own_program.st_dev && holder_program.st_ino == own_program.st_ino)
            return "another phonsort " + process;
        std::string program = read_proc_file(process_folder + "/comm");
        program.erase(std::min(program.find('\n'), program.size()));
        return program.empty() ? "another program " + process : "another program, " + program + " " + process;
    }
    return {};
}

// The kernel follows the link first, so that its guard holds here as for any other
// program: a link planted in a folder shared as /tmp is, by someone else, is not followed
// (fs.protected_symlinks).
int status_through_links(const char* path, struct stat& status)
{
    int followed;
    do
        followed = ::open(path, O_PATH | O_CLOEXEC);
    while (followed < 0 && errno == EINTR);
    if (followed < 0)
        return errno;
    const int error = ::fstat(followed, &status) == 0 ? 0 : errno;
    ::close(followed);
    return error;
}

std::optional<std::uint64_t> birth_time(int fd)
{
    struct statx extended {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) != 0 || (extended.stx_mask & STATX_BTIME) == 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(extended.stx_btime.tv_sec) * 1'000'000'000u + extended.stx_btime.tv_nsec;
}

bool means_no_medium(int error_number)
{
    return error_number == ENOMEDIUM;
}

// The byte the Windows program locks (LockFileEx, far past any data). Wine keeps such locks
// as POSIX record locks, which flock does not see: an open file description lock on the
// same byte makes the two programs refuse each other under Wine.
int lock_windows_program_byte(int fd)
{
    static_assert(sizeof(off_t) >= 8, "the Windows program's lock byte lies past 4 GiB");
    constexpr off_t kWindowsLockOffset = static_cast<off_t>(0x7FFF'FFFF'0000'0000ull);
    struct flock range{};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = kWindowsLockOffset;
    range.l_len = 1;
    int locked;
    do
        locked = ::fcntl(fd, F_OFD_SETLK, &range);
    while (locked != 0 && errno == EINTR);
    if (locked == 0)
        return 0;
    return errno == EAGAIN || errno == EACCES ? EWOULDBLOCK : 0;
}

bool is_immutable_or_append_only(int fd)
{
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

int copy_access_list(int copy, int original, bool same_group)
{
    // Where neither has a list, the mode bits are all there is, and the library need not
    // be loaded (most runs).
    const auto listed = [](int fd) {
        return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
    };
    if (!listed(copy) && !listed(original))
        return 0;
    const AclLibrary* acl = acl_library();
    if (acl == nullptr) {
        // Without the library only the copy's own list can go: its mode bits are then all
        // it grants, and they are no more than the file's.
        if (::fremovexattr(copy, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
            return errno;
        struct stat status{};
        // A list that cannot be read may grant its group less than the mode's group bits show.
        if (listed(original) && (::fstat(copy, &status) != 0 || ::fchmod(copy, status.st_mode & S_IRWXU) != 0))
            return errno;
        return 0;
    }
    acl_t list = acl->get_fd(original);
    if (list == nullptr)
        return errno == ENOTSUP ? 0 : errno;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl->get_entry(list, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl->get_tag_type(entry, &tag) != 0 || acl->get_permset(entry, &permissions) != 0)
            continue;
        if (tag == ACL_USER_OBJ) {
            acl->add_perm(permissions, ACL_READ);
            acl->add_perm(permissions, ACL_WRITE);
        } else if (tag == ACL_GROUP_OBJ && !same_group) {
            acl->clear_perms(permissions);
        } else {
            continue;
        }
        acl->set_permset(entry, permissions);
    }
    const int error = acl->set_fd(copy, list) == 0 || errno == ENOTSUP ? 0 : errno;
    acl->free(list);
    return error;
}

}
