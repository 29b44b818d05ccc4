#pragma once

// What a printer may not be: one of the descriptors phonsort holds, or a terminal.

#include <sys/stat.h>

#include <optional>
#include <string>

namespace phonsort::host::posix {

// The number N when `path` names one of this process's own descriptors (/dev/stderr,
// /dev/fd/N, /proc/self/fd/N...), its links followed one at a time.
std::optional<int> own_descriptor_named(std::string path);

// What a descriptor phonsort holds is, for the reason of a refusal.
std::string held_kind(int fd, const struct stat& info);

// Why the opened target is one of the descriptors phonsort holds, or nothing.
std::optional<std::string> held_identity(int target_fd, const struct stat& target);

// A terminal emulator rather than a printer (a serial port stays a printer).
bool is_terminal_emulator(int fd, const struct stat& info);

}
