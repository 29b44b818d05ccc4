#pragma once

// The tools some end-to-end tests need, tried on this machine: each gives the reason to skip
// (what is missing, or the error the tool gave), or nothing when it works.

#include <string>
#include <vector>

#include "../shared/skip_reasons.h"
#include "tmux_session.h"

namespace phonsort::e2e {

inline std::string unusable(const std::vector<std::string>& tried, const std::string& package) {
    std::string line;
    for (const auto& word : tried) {
        line += (line.empty() ? "" : " ") + word;
    }
    const CommandResult result = run_command(tried);
    return skips::tool_unusable(tried.front(), line, result.status, result.output, package);
}

// faketime's wrapper shares its clock through a POSIX semaphore, which lives in /dev/shm.
inline std::string faketime_unusable() {
    std::string why = unusable({"faketime", "2000-01-01 00:00:00", "true"}, "faketime");
    if (why.find("sem_open") != std::string::npos) {
        why += " (POSIX semaphores need a writable tmpfs on /dev/shm)";
    }
    return why;
}
inline std::string strace_unusable() { return unusable({"strace", "-o", "/dev/null", "true"}, "strace"); }
inline std::string shell_unusable(const char* shell) { return unusable({shell, "-c", "true"}, shell); }

}  // namespace phonsort::e2e
