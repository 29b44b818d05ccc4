// The POSIX host's questions about files answered with what Linux has: access lists
// (libacl), the kernel's table of locks, O_PATH and statx.

#include "host/posix/platform.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

}

std::vector<AccessEntry> access_list(int fd, const struct stat& status)
{
    acl_t list = ::acl_get_fd(fd);
    if (list == nullptr)
        return {{AccessEntry::Kind::Owner, 0, (status.st_mode & S_IWUSR) != 0},
                {AccessEntry::Kind::OwningGroup, 0, (status.st_mode & S_IWGRP) != 0},
                {AccessEntry::Kind::Others, 0, (status.st_mode & S_IWOTH) != 0}};
    std::vector<AccessEntry> entries;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(list, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permissions) != 0)
            continue;
        AccessEntry view{AccessEntry::Kind::Others, 0, ::acl_get_perm(permissions, ACL_WRITE) == 1};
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
            void* qualifier = ::acl_get_qualifier(entry);
            if (qualifier == nullptr)
                continue;
            view.id = tag == ACL_USER ? *static_cast<uid_t*>(qualifier) : *static_cast<gid_t*>(qualifier);
            ::acl_free(qualifier);
        }
        entries.push_back(view);
    }
    ::acl_free(list);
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
        std::string program = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
        program.erase(std::min(program.find('\n'), program.size()));
        const std::string process = "(process " + std::to_string(pid) + ")";
        if (program.starts_with("phonsort"))
            return "another phonsort " + process;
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

}
