// The POSIX host's questions answered with POSIX alone: what a build for a system without
// its own answers gets (PHONSORT_PORTABLE_POSIX), and where such a system's folder starts.

#include "host/posix/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace phonsort::host::posix::platform {

// No parallel port driver that POSIX knows of: a device takes bytes, and its trouble shows
// when a write fails.
int read_parallel_status(int /*fd*/, std::uint8_t& /*status*/)
{
    return ENOTTY;
}

// A serial port and a terminal cannot be told apart: no terminal is taken for a printer.
bool is_terminal_emulator_device(const struct stat& /*info*/, bool is_tty)
{
    return is_tty;
}

// Every descriptor number up to the limit is asked whether it is open.
std::vector<int> open_descriptors()
{
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const int last = static_cast<int>(std::clamp<long>(limit, 256, 65536));
    std::vector<int> descriptors;
    for (int fd = 0; fd < last; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            descriptors.push_back(fd);
    }
    return descriptors;
}

std::string descriptor_path(int /*fd*/)
{
    return {};
}

// The folder /dev/fd leads to, by identity: a system that has it gives there what its
// own descriptors hold.
bool is_own_descriptor_folder(std::string_view folder)
{
    struct stat own {};
    struct stat given {};
    return ::stat("/dev/fd", &own) == 0 && ::stat(std::string(folder).c_str(), &given) == 0 &&
           own.st_dev == given.st_dev && own.st_ino == given.st_ino;
}

int open_folder_handle(const char* path)
{
    return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// No access lists: the mode bits.
std::optional<std::vector<AccessEntry>> access_list(int /*fd*/, const struct stat& status)
{
    return mode_bits_access(status);
}

// POSIX names no table of locks.
std::string lock_holder(int /*fd*/)
{
    return {};
}

int status_through_links(const char* path, struct stat& status)
{
    return ::stat(path, &status) == 0 ? 0 : errno;
}

std::optional<std::uint64_t> birth_time(int /*fd*/)
{
    return std::nullopt;
}

std::size_t system_ending_signals(std::span<int, kMaxSystemSignals> /*signals*/)
{
    return 0;
}

clockid_t cheap_monotonic_clock()
{
    return CLOCK_MONOTONIC;
}

const char* library_file(Library /*library*/)
{
    return nullptr;
}

const char* own_executable()
{
    return nullptr;
}

}
