/*
 * Watches processes from outside through Linux's /proc, reads terminal modes by running stty, and
 * builds the pipes, pseudo-terminals and test users that end-to-end tests hand to the program. The
 * two descriptor-owning classes report no error from their constructors: a failed step leaves a
 * descriptor at -1, so ready() has to be checked before use. The process queries each take a fresh
 * look at a process that may end at any moment, so a vanished one gives a fallback value.
 */
#include "process_checks.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace phonsort::e2e {

UnreadPipe::UnreadPipe(const std::filesystem::path& path) : path_(path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    // O_NONBLOCK lets the read end open at once; without it, open would wait for a writer.
    reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ >= 0 && ::fcntl(reader_, F_SETPIPE_SZ, 4096) <= 0) {
        ::close(reader_);
        reader_ = -1;
    }
}

void UnreadPipe::close() {
    if (reader_ >= 0) ::close(reader_);
    // Forgetting the number makes a second call harmless: the destructor closes again after an
    // explicit close(), and the number may by then belong to another descriptor.
    reader_ = -1;
}

bool has_word(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        // Comparing whole words keeps a mode that is off, written "-echo", from matching "echo".
        if (w == word || w == word + ";") {
            return true;
        }
    }
    return false;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // timeout.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {

// The fields of /proc/PID/stat after the parenthesised command name (the state first),
// empty when the process is gone.
std::string stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    try {
        stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        // The process ended between the open and the read (ESRCH): no fields.
        return {};
    }
    // The command name may itself hold blanks and parentheses, so the last ')' is the one that
    // ends it: "7 (a) b) S 1" gives "S 1".
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 ? stat.substr(paren + 2) : std::string();
}

}  // namespace

char process_state(pid_t pid) {
    const std::string fields = stat_fields(pid);
    return fields.empty() ? '?' : fields[0];
}

bool process_ended(pid_t pid) {
    const char state = process_state(pid);
    // A zombie keeps its /proc entry until its parent reaps it, so a missing entry alone would not
    // be enough.
    return state == '?' || state == 'Z';
}

double cpu_seconds(pid_t pid) {
    // utime and stime are the 14th and 15th fields; the state is the 3rd.
    std::istringstream fields(stat_fields(pid));
    std::string field;
    double ticks = 0;
    // With utime 150, stime 50 and 100 ticks a second, this gives 2.0; a process that is gone has
    // no fields and gives 0.
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long peak_kilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // Skips the six characters of "VmHWM:"; atol passes over the blanks and stops before
            // the unit.
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

std::string program_tty(const TmuxSession& session) {
    const pid_t pid = session.program_pid();
    if (pid <= 0) {
        return {};
    }
    std::error_code error;
    const std::filesystem::path target =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0", error);
    return error ? std::string() : target.string();
}

std::string modes_of(const std::string& tty) { return trimmed(run_command({"stty", "-g", "-F", tty}).output); }

::testing::AssertionResult cooked(const std::string& tty) {
    const std::string modes = run_command({"stty", "-a", "-F", tty}).output;
    for (const char* mode : {"echo", "icanon", "isig", "icrnl", "iexten"}) {
        if (!has_word(modes, mode)) {
            return ::testing::AssertionFailure() << mode << " is off:\n" << modes;
        }
    }
    return ::testing::AssertionSuccess();
}

int spawn_program(const posix_spawn_file_actions_t& actions, std::vector<std::string> environment, pid_t& pid) {
    std::vector<char*> envp;
    // These pointers reach into the strings of `environment`, which must stay unchanged until
    // posix_spawn returns.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = PHONSORT_BINARY;
    char* argv[] = {program.data(), nullptr};
    return ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
}

PseudoTerminal::PseudoTerminal(int master_flags) {
    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal, and O_CLOEXEC
    // keeps this descriptor out of the programs it starts.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | master_flags);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        return;
    }
    const char* name = ::ptsname(master_);
    if (name == nullptr) {
        return;
    }
    // Copied at once, as ptsname may reuse its buffer on the next call.
    slave_name_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

std::string PseudoTerminal::drain() const {
    std::string text;
    char buffer[4096];
    pollfd ready_fd{master_, POLLIN, 0};
    // The zero timeout makes poll return immediately, so draining ends when nothing is waiting
    // instead of blocking in read.
    while (::poll(&ready_fd, 1, 0) > 0 && (ready_fd.revents & POLLIN) != 0) {
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::optional<TestUser> named_test_user(const std::string& name) {
    // Only root makes the user's files and runs as that user: a user that root's tests made
    // earlier is of no use to anyone else.
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    // Tests run side by side: another may be making the same user, or holding the lock on
    // the user database, just now.
    for (int attempt = 0; attempt < 50 && ::getpwnam(name.c_str()) == nullptr; ++attempt) {
        // One test at a time changes the database, so that no useradd is undone by another's.
        if (run_command({"flock", "/run/lock/phonsort-test-users", "useradd", "--no-create-home", "--shell",
                         "/usr/sbin/nologin", name}).status != 0) {
            // A failed useradd may mean another test has just made the user, which the next lookup
            // finds. The pauses add up to five seconds at most over 50 attempts.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const struct passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) {
        return std::nullopt;
    }
    // The entry lies in storage that a later getpwnam may overwrite, so its values are copied out.
    return TestUser{entry->pw_uid, entry->pw_gid, entry->pw_name};
}

std::vector<std::string> as_test_user(const TestUser& user, std::vector<std::string> argv) {
    std::vector<std::string> command{"setpriv", "--reuid=" + std::to_string(user.uid),
                                     "--regid=" + std::to_string(user.gid), "--init-groups"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

}  // namespace phonsort::e2e
