// The runs of the journal's end-to-end tests: the real binary in tmux, as root or as
// another user (numeric ids taken with setpriv, or test users of the user database made
// with useradd), killed at a chosen write or held at a chosen call by strace.

#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "process_checks.h"
#include "scratch_folder.h"
#include "screen_checks.h"
#include "tmux_session.h"
#include "tool_checks.h"

#include "skip_reasons.h"

namespace phonsort::e2e {

namespace fs = std::filesystem;

constexpr int kOwner = 2000;     // owns the directory file
constexpr int kMember = 2001;    // a member of its group
constexpr int kStranger = 2002;  // neither
constexpr int kGroup = 3000;
constexpr std::string_view kJournal = "BRIXEL.FON-journal";

// Folders for one test, outside any one session: runs in several sessions share them.
class Area {
public:
    Area() { ::chmod(path_.c_str(), 0755); }
    Area(const Area&) = delete;
    Area& operator=(const Area&) = delete;

    // A folder of the area, owned by `owner` and `group` with `mode`.
    fs::path folder(const std::string& name, int owner = 0, int group = 0, mode_t mode = 0755) const {
        const fs::path path = path_ / name;
        fs::create_directory(path);
        own(path, owner, group, mode);
        return path;
    }
    static void own(const fs::path& path, int owner, int group, mode_t mode) {
        EXPECT_EQ(::lchown(path.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(group)), 0) << path;
        if (!fs::is_symlink(path)) {
            EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        }
    }

private:
    const testing::ScratchFolder scratch_{"phonsort-journal"};
    const fs::path path_{scratch_.path()};
};

// Who runs the program: root, one of the numeric users (in the file's group or not), or
// a test user of the user database with its groups from there.
struct User {
    int id = 0;
    bool in_group = false;
    int group = -1;  // a named user's own group
};
constexpr User kRoot{};

inline std::vector<std::string> as_user(const User& user) {
    if (user.id == 0) {
        return {};
    }
    const std::string id = std::to_string(user.id);
    if (user.group >= 0) {
        return {"setpriv", "--reuid=" + id, "--regid=" + std::to_string(user.group), "--init-groups"};
    }
    return {"setpriv", "--reuid=" + id, "--regid=" + id,
            user.in_group ? "--groups=" + std::to_string(kGroup) : "--clear-groups"};
}

// A user of the user database made for these tests (named with this suite's prefix), made
// on first use; nothing when useradd fails.
inline std::optional<User> test_user(const std::string& suffix) {
    const std::optional<TestUser> made = named_test_user("storage18" + suffix);
    if (!made) {
        return std::nullopt;
    }
    return User{static_cast<int>(made->uid), false, static_cast<int>(made->gid)};
}

// The reason line in whole: a reason longer than a row goes on in the rows below.
inline std::string whole_reason(const Screen& screen) {
    for (int row = 21; row <= Screen::kRows; ++row) {
        if (screen.row_text(row).rfind("phonsort: ", 0) != 0) {
            continue;
        }
        std::string text;
        for (int r = row; r <= Screen::kRows; ++r) {
            text += screen.row_text(r);
        }
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    return {};
}

// A run in `folder` by `user`, sorting by name; with `killed_at`, killed as it enters that
// write. Gives the last screen, or nothing when the run did not go as asked.
struct RunResult {
    int status = -1;
    Screen screen;
    std::string reason;
};

// What strace does to the run besides tracing it: kill it as it enters a write, hold it
// at a call (for a swap made meanwhile by `while_held`).
struct Interference {
    std::optional<int> killed_at;
    std::string held_at;  // system calls, held for kHold on the first entry ("fsync:3": the third)
    std::function<void()> while_held;
    std::vector<std::pair<std::string, std::string>> environment;  // added to the run's
};
constexpr auto kHold = std::chrono::seconds(3);

inline RunResult run_in(const fs::path& folder, const User& user, const Interference& interference) {
    TmuxSession session;
    // Other users must reach the folder and the terminal's scratch files.
    ::chmod(session.scratch_dir().c_str(), 0755);
    Launch launch;
    launch.environment = interference.environment;
    // "fsync:3" holds the third fsync; a call alone, its first.
    const std::size_t colon = interference.held_at.find(':');
    const std::string held_calls = interference.held_at.substr(0, colon);
    const std::string held_when = colon == std::string::npos ? "1" : interference.held_at.substr(colon + 1);
    std::vector<std::string> traced;
    if (interference.killed_at) {
        traced.push_back("pwrite64");
    }
    if (!interference.held_at.empty()) {
        traced.push_back(held_calls);
    }
    if (!traced.empty()) {
        std::string calls;
        for (const std::string& call : traced) {
            calls += (calls.empty() ? "" : ",") + call;
        }
        launch.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + calls};
        if (interference.killed_at) {
            launch.wrapper.insert(launch.wrapper.end(),
                                  {"-e", "inject=pwrite64:signal=SIGKILL:when=" + std::to_string(*interference.killed_at)});
        }
        if (!interference.held_at.empty()) {
            const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(kHold).count();
            launch.wrapper.insert(launch.wrapper.end(), {"-e", "inject=" + held_calls +
                                                                   ":delay_enter=" + std::to_string(micro) + ":when=" + held_when});
        }
    }
    launch.wrapper.insert(launch.wrapper.end(), {"env", "-C", folder.string()});
    for (const std::string& word : as_user(user)) {
        launch.wrapper.push_back(word);
    }
    RunResult run;
    if (!start_at_menu(session, launch)) {
        return run;
    }
    session.send_text("n");
    if (interference.while_held) {
        interference.while_held();
    }
    if (!interference.killed_at) {
        // A sorted run stops at the hardcopy question; a refused one ends by itself.
        session.wait_until([](const Screen& s) { return s.shows(17, 12, kHardcopyQuestion) || s.shows(20, 12, kFileTrouble); });
        if (session.capture().shows(17, 12, kHardcopyQuestion)) {
            session.send_text("n");
        }
    }
    run.status = session.wait_for_exit().value_or(-1);
    run.screen = session.capture();
    run.reason = whole_reason(run.screen);
    return run;
}

inline RunResult run_in(const fs::path& folder, const User& user, std::optional<int> killed_at = {}) {
    return run_in(folder, user, Interference{killed_at, {}, {}, {}});
}

// Starts a sort in `folder` and kills it as it enters the given write (the first write
// is the journal's, then records 1 to 200).
inline void kill_during_rewrite(const fs::path& folder, const User& user, int write) {
    const RunResult run = run_in(folder, user, write);
    ASSERT_EQ(run.status, 128 + 9) << "the run was not killed\n" << run.screen.dump();
}

inline bool sorted_ended(const RunResult& run) { return run.status == 0 && run.reason.empty() && restored_screen(run.screen); }

inline Bytes sample(const fs::path& path) { return make_sample(path, {"--order", "reverse-name"}); }

#define SKIP_UNLESS_ROOT_AND_STRACE()                                                      \
    do {                                                                                   \
        if (::geteuid() != 0) GTEST_SKIP() << phonsort::skips::kNeedsRoot;                \
        if (const std::string why = strace_unusable(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

// Runs a command as `user` (a test user); true when it succeeded.
inline bool as(const User& user, std::vector<std::string> command) {
    std::vector<std::string> words = as_user(user);
    words.insert(words.end(), command.begin(), command.end());
    return run_command(words).status == 0;
}

// Waits until `done` holds, for at most 10 s.
inline bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline bool holds_open(const fs::path& file) {
    // The run is the only phonsort in this test's folder: look through every process.
    std::error_code ignored;
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
            if (fs::read_symlink(fd.path(), ignored) == file) {
                return true;
            }
        }
    }
    return false;
}

#define SKIP_UNLESS_TEST_USERS(...)                                                   \
    SKIP_UNLESS_ROOT_AND_STRACE();                                                    \
    if (run_command({"setfacl", "--version"}).status != 0) GTEST_SKIP() << "no setfacl"; \
    __VA_ARGS__


// The line a run that played a journal back leaves after the screen is given back.
inline std::string playback_line(const std::string& journal, const std::string& file, const std::string& maker) {
    return "phonsort: " + journal + " was played back: " + file + " holds its old entries again, from before a run of user " +
           maker + " that was cut short.";
}

// A run that played back the journal of `maker` and then sorted: the one line that says so
// at the top of the screen given back, nothing else.
inline ::testing::AssertionResult played_back_and_sorted(const RunResult& run, const std::string& maker,
                                                         const std::string& journal = "BRIXEL.FON-journal",
                                                         const std::string& file = "BRIXEL.FON") {
    if (run.status != 0 || !run.reason.empty()) {
        return ::testing::AssertionFailure() << "status " << run.status << ", reason " << run.reason << "\n" << run.screen.dump();
    }
    const std::string said = joined_rows(run.screen, 2);
    if (said != playback_line(journal, file, maker)) {
        return ::testing::AssertionFailure() << "said: " << said << "\n" << run.screen.dump();
    }
    return ::testing::AssertionSuccess();
}

// A group of the user database made for these tests (with this suite's prefix); its id, or
// nothing when groupadd fails.
inline std::optional<int> test_group(const std::string& suffix) {
    const std::string name = "storage18" + suffix;
    for (int attempt = 0; attempt < 50 && ::getgrnam(name.c_str()) == nullptr; ++attempt) {
        if (run_command({"groupadd", "-f", name}).status != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const struct group* entry = ::getgrnam(name.c_str());
    return entry == nullptr ? std::nullopt : std::optional<int>(static_cast<int>(entry->gr_gid));
}

// Makes the test user a member of the test group, in the user database, or no more one.
inline bool set_membership(const std::string& user_suffix, const std::string& group_suffix, bool member) {
    const std::string user = "storage18" + user_suffix;
    const std::string group = "storage18" + group_suffix;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (run_command({"gpasswd", member ? "-a" : "-d", user, group}).status == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace phonsort::e2e
