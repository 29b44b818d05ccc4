#include "host/posix/printer_refusals.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/posix/platform.h"
#include "host/posix/printer_path_walk.h"

namespace phonsort::host::posix {

namespace {

bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether a descriptor's pipe has a name in a folder (a FIFO): phonsort opens no FIFO but
// its printer, so a FIFO it holds is another side of that printer, not one of its own pipes.
// Where the system does not say, a pipe without a name can be reached only through the
// folder of phonsort's own descriptors, which is refused before the open: a FIFO is taken
// to have its name.
bool has_name(int fd)
{
    const std::string path = platform::descriptor_path(fd);
    return path.empty() || path.front() == '/';
}

}

// The number N when `path` names one of this process's own descriptors (/dev/stderr,
// /dev/fd/N, /proc/self/fd/N...), its links followed one at a time: opening such a name
// gives what the descriptor holds now, which for standard error during the run is not
// where it really goes.
std::optional<int> own_descriptor_named(std::string path)
{
    for (int hop = 0; hop < 40 && !path.empty(); ++hop) {
        const auto [folder, base] = split_path(path);
        if (char* real = ::realpath(folder.c_str(), nullptr)) {
            const bool own = platform::is_own_descriptor_folder(real);
            std::free(real);
            if (own && all_digits(base) && base.size() < 9)
                return std::stoi(base);
        }
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
            return std::nullopt;
        char target[4096];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0)
            return std::nullopt;
        std::string next(target, static_cast<std::size_t>(length));
        path = next.front() == '/' ? next : folder + "/" + next;
    }
    return std::nullopt;
}

// What a descriptor phonsort holds is, for the reason of a refusal.
std::string held_kind(int fd, const struct stat& info)
{
    if (::isatty(fd) == 1)
        return "is a terminal, not a printer";
    if (S_ISFIFO(info.st_mode))
        return "is a pipe phonsort holds open, not a printer";
    if (S_ISSOCK(info.st_mode))
        return "is a socket phonsort holds open, not a printer";
    return "is a file phonsort holds open, not a printer";
}

// Why the opened target is one of the descriptors phonsort holds (its terminal, where
// standard error really goes, its pipes and files), or nothing. A device matches one only
// when that one is a terminal: /dev/null stays a printer while standard error is there.
std::optional<std::string> held_identity(int target_fd, const struct stat& target)
{
    for (const int fd : platform::open_descriptors()) {
        struct stat held {};
        if (fd == target_fd || ::fstat(fd, &held) != 0)
            continue;
        if (S_ISCHR(target.st_mode)) {
            if (S_ISCHR(held.st_mode) && held.st_rdev == target.st_rdev && ::isatty(fd) == 1)
                return "is a terminal, not a printer";
        } else if (held.st_dev == target.st_dev && held.st_ino == target.st_ino &&
                   !(S_ISFIFO(held.st_mode) && has_name(fd))) {
            return held_kind(fd, held);
        }
    }
    return std::nullopt;
}

// A terminal emulator rather than a printer: phonsort's own terminal, /dev/tty, the
// console, a pseudo-terminal (either side) or a virtual console and its screen memory.
// A serial port stays a printer.
bool is_terminal_emulator(int fd, const struct stat& info)
{
    if (!S_ISCHR(info.st_mode))
        return false;
    const bool is_tty = ::isatty(fd) == 1;
    if (is_tty) {
        for (const int own : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            struct stat terminal {};
            if (::fstat(own, &terminal) == 0 && S_ISCHR(terminal.st_mode) && terminal.st_rdev == info.st_rdev)
                return true;
        }
    }
    return platform::is_terminal_emulator_device(info, is_tty);
}

}
