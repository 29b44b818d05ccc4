#pragma once

// Why a test cannot run on this machine, said the same way wherever it happens: make test
// groups its skipped tests by these words, and each names the cause and how to remove it.
// A tool is tried, not only looked for, so that a tool that is there but cannot work here
// (faketime with an unusable /dev/shm) is named with the error it gave.

#include <string>

namespace phonsort::skips {

inline constexpr const char* kNeedsRoot =
    "need root (files of other owners, runs as other users): run make test as root to include them";

inline constexpr const char* kLinuxHostOnly =
    "the portable POSIX host reads no access lists and no file marks: the Linux host's run of this test covers them";

// The reason for a skip when a tool tried as `tried` ended with `status` (127 or -1 with a
// spawn error: not installed) and said `output`; empty when it worked.
inline std::string tool_unusable(const std::string& tool, const std::string& tried, int status,
                                 const std::string& output, const std::string& package) {
    if (status == 0) {
        return {};
    }
    if (status == 127 || (status == -1 && output.find("No such file or directory") != std::string::npos)) {
        return "need " + tool + ", which is not installed: scripts/install-deps.sh test installs " + package;
    }
    std::string first = output.substr(0, output.find('\n'));
    if (first.empty()) {
        first = "no message";
    }
    return "need " + tool + ", which is installed but fails here: `" + tried + "` says: " + first;
}

}  // namespace phonsort::skips
