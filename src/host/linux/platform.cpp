// The POSIX host's questions answered with what Linux has.

#include "host/posix/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/lp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "host/linux/lp_status.h"

namespace phonsort::host::posix::platform {

namespace {

// An empty text is refused, so a caller needs no length check of its own before reading the text
// as a number.
bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}

// Gives 0 or the errno of the failed request; on failure `status` keeps what the caller had in it.
int read_parallel_status(int fd, std::uint8_t& status)
{
    int lp_status = 0;
    int result;
    do
        result = ::ioctl(fd, LPGETSTATUS, &lp_status);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        return errno;
    status = linux_host::bios_status_from_lp_status(lp_status);
    return 0;
}

bool is_terminal_emulator_device(const struct stat& info, bool is_tty)
{
    const unsigned major_number = major(info.st_rdev);
    const unsigned minor_number = minor(info.st_rdev);
    // Tested before `is_tty`, because these screen memory devices are not terminals and would
    // otherwise be turned away below.
    if (major_number == 7)
        return true;  // vcs, vcsa: the text of a virtual console
    if (!is_tty)
        return false;
    return major_number == 5                                 // tty, console, ptmx
           || (major_number == 4 && minor_number < 64)       // tty0 to tty63
           || major_number == 2 || major_number == 3         // old-style pseudo-terminals
           || (major_number >= 136 && major_number <= 143);  // /dev/pts/N
}

std::vector<int> open_descriptors()
{
    std::vector<int> descriptors;
    DIR* table = ::opendir("/proc/self/fd");
    if (table == nullptr)
        return descriptors;
    while (const dirent* entry = ::readdir(table)) {
        if (!all_digits(entry->d_name))
            continue;
        const int fd = std::atoi(entry->d_name);
        // The listing holds the descriptor that reads it, which is closed before the caller sees
        // the result.
        if (fd != ::dirfd(table))
            descriptors.push_back(fd);
    }
    ::closedir(table);
    return descriptors;
}

std::string descriptor_path(int fd)
{
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, so the text is built from the returned length; a target
    // longer than 4095 bytes is cut there.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// /proc/PID/fd, or a thread's, /proc/PID/task/TID/fd: where /dev/fd, /proc/self/fd and
// /dev/stderr lead.
bool is_own_descriptor_folder(std::string_view folder)
{
    const std::string own = "/proc/" + std::to_string(::getpid());
    if (!folder.starts_with(own))
        return false;
    // For process 42, "/proc/42/task/43/fd" leaves "/task/43/fd" and finally "43". "/proc/421/fd"
    // passes the prefix test too, but leaves "1/fd", which matches neither form.
    folder.remove_prefix(own.size());
    if (folder == "/fd")
        return true;
    if (!folder.starts_with("/task/") || !folder.ends_with("/fd"))
        return false;
    folder.remove_prefix(6);
    folder.remove_suffix(3);
    return all_digits(folder);
}

int open_folder_handle(const char* path)
{
    // O_PATH needs no read permission on the folder itself; the handle serves as a base for openat
    // but cannot be read or flushed.
    return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::size_t system_ending_signals(std::span<int, kMaxSystemSignals> signals)
{
    std::size_t count = 0;
    signals[count++] = SIGPWR;
    signals[count++] = SIGSTKFLT;
    // The C library may settle SIGRTMIN at run time, so the range is walked here, and the span's
    // size bounds it. Only the first `count` entries are filled.
    for (int number = SIGRTMIN; number <= SIGRTMAX && count < signals.size(); ++number)
        signals[count++] = number;
    return count;
}

// The coarse clock is a plain memory read, a third of the precise one.
clockid_t cheap_monotonic_clock()
{
    return CLOCK_MONOTONIC_COARSE;
}

const char* library_file(Library library)
{
    switch (library) {
    case Library::Cups:
        return "libcups.so.2";
    case Library::PulseSimple:
        return "libpulse-simple.so.0";
    case Library::Alsa:
        return "libasound.so.2";
    }
    return nullptr;
}

const char* own_executable()
{
    return "/proc/self/exe";
}

}
