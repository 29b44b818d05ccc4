#pragma once

// What the POSIX host asks of its system beyond POSIX, each behind one small function.
// src/host/linux answers them with what Linux has. src/host/posix/portable answers them
// with POSIX alone, one file an answer (a group where the answers go together), each
// linkable alone: a build with PHONSORT_PORTABLE_POSIX links them all, with the names
// only Linux has poisoned (portable/linux_only_names.h), so that what builds there builds
// elsewhere.
//
// A host for another system (macOS, a BSD) is a folder beside src/host/linux with its own
// answers where it has better ones (macOS: F_GETPATH for descriptor_path, its libraries'
// file names), and takes the rest from portable/ by name in its host.cmake, as
//     target_sources(phonsort_host PRIVATE
//       ${CMAKE_CURRENT_SOURCE_DIR}/src/host/posix/portable/parallel_status.cpp ...)
// Every function below is defined once in the build: in that folder or by one portable file.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace phonsort::host::posix::platform {

// Printers.

// Reads the status byte of a parallel printer port (the PC BIOS's bits) into `status`:
// 0, the errno of a failed read, or ENOTTY for a device that is no parallel port (every
// device, where the system has no such driver).
int read_parallel_status(int fd, std::uint8_t& status);

// Whether a terminal device (`is_tty`: it answers as one) is a terminal emulator (the
// console, a virtual console or its screen memory, a pseudo-terminal) rather than a serial
// port, which stays a printer. Where the two cannot be told apart, every terminal is one.
bool is_terminal_emulator_device(const struct stat& info, bool is_tty);

// Descriptors.

// The descriptors this process has open.
std::vector<int> open_descriptors();
// The name an open descriptor was opened by, as the system knows it now; empty when the
// system does not say (a pipe without a name gives a name that does not begin with '/').
std::string descriptor_path(int fd);
// Whether a folder, its links resolved, is this process's table of descriptors, where
// opening the entry N gives what descriptor N holds (/dev/fd, /proc/self/fd).
bool is_own_descriptor_folder(std::string_view folder);
// A handle on a folder that only names it (for the *at calls), never reads it: -1 and
// errno set when it cannot be had.
int open_folder_handle(const char* path);

// Files.

// One entry of a file's access list, as the kernel checks it.
struct AccessEntry {
    enum class Kind { Owner, User, OwningGroup, Group, Mask, Others };
    Kind kind;
    id_t id;  // the user or group of a named entry (User, Group)
    bool write;
};
// A file's access list: the file's mode bits alone (Owner, OwningGroup, Others) where the
// file system keeps no lists, or the system has none; nothing when the file has a list that
// this run cannot read.
std::optional<std::vector<AccessEntry>> access_list(int fd, const struct stat& status);
// Who holds the lock on the file open as `fd`, as "another phonsort (process 4242)", or
// empty when that cannot be found out.
std::string lock_holder(int fd);
// What `path` leads to, its links followed as an open would follow them (the system's
// guards on links in shared folders included): 0, or the errno.
int status_through_links(const char* path, struct stat& status);
// When the file open as `fd` was made, in nanoseconds, which tells it from a later file
// that got the same number; nothing where the system does not say.
std::optional<std::uint64_t> birth_time(int fd);

// Signals.

inline constexpr std::size_t kMaxSystemSignals = 72;
// The signals beyond POSIX's whose default action ends the process (Linux's power failure
// and stack fault, the real-time signals), written to `signals`; gives how many.
std::size_t system_ending_signals(std::span<int, kMaxSystemSignals> signals);

// Clocks.

// A monotonic clock that is cheap to read, a few milliseconds coarse at worst.
clockid_t cheap_monotonic_clock();

// Libraries loaded when present.

enum class Library { Cups, PulseSimple, Alsa };
// The file name to load the library by, or nullptr where the system has none of its kind.
const char* library_file(Library library);

// The running program's own file, by a name no one else can change, to start it again as
// its own helper; nullptr where the system cannot name it.
const char* own_executable();

}

namespace phonsort::host::posix::platform {

// The directory file's guards.

// The file's mode bits as an access list (Owner, OwningGroup, Others): the whole list of a
// file where the file system or the system keeps none. The one statement of that rule.
inline std::vector<AccessEntry> mode_bits_access(const struct stat& status)
{
    return {{AccessEntry::Kind::Owner, 0, (status.st_mode & S_IWUSR) != 0},
            {AccessEntry::Kind::OwningGroup, 0, (status.st_mode & S_IWGRP) != 0},
            {AccessEntry::Kind::Others, 0, (status.st_mode & S_IWOTH) != 0}};
}
// Whether an errno says that the drive holds no medium (Linux's ENOMEDIUM); false where
// the system has no such error.
bool means_no_medium(int error_number);
// Locks the byte that the Windows program locks far past a file's data, where Wine keeps
// such locks as the system's own record locks: 0 when it is locked or the system has no
// such locks, EWOULDBLOCK when someone else holds it.
int lock_windows_program_byte(int fd);
// Whether the file system keeps the file or folder open as `fd` as it is, marked
// immutable or append-only: its names cannot be removed, nor the file emptied. False
// where the system has no such marks, or they cannot be read.
bool is_immutable_or_append_only(int fd);
// Gives the file open as `copy` the access list of the one open as `original`, with its
// owner's entry read-write and, unless `same_group`, its owning group's entry empty: so
// that nothing a folder's default list gave the copy stays. 0, or the errno.
int copy_access_list(int copy, int original, bool same_group);

}
