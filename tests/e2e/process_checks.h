#pragma once

// The program's process and the terminal it runs on, seen from outside, for the end-to-end
// tests: its state, its terminal's modes, and pseudo-terminals a test holds itself.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tmux_session.h"

namespace phonsort::e2e {

// A signal sent to the run, by its name.
struct SignalCase {
    const char* name;
    int number;
};
inline void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

// A pipe whose reader the test holds open, its buffer shrunk to one page, and never reads:
// a printer that takes no byte.
class UnreadPipe {
public:
    explicit UnreadPipe(const std::filesystem::path& path);
    ~UnreadPipe() { close(); }
    UnreadPipe(const UnreadPipe&) = delete;
    UnreadPipe& operator=(const UnreadPipe&) = delete;

    bool ready() const { return reader_ >= 0; }
    const std::filesystem::path& path() const { return path_; }
    void close();

private:
    std::filesystem::path path_;
    int reader_ = -1;
};

// Whether `word` stands in `text` as a whole word (as `stty -a` writes its modes, with or
// without the semicolon after it).
bool has_word(const std::string& text, const std::string& word);
// `text` without the line feeds and blanks at its end.
std::string trimmed(std::string text);
// Polls `condition` until it holds or `timeout` has passed; gives whether it held.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A process's state letter (R, S, T, Z...), or '?' when it is gone.
char process_state(pid_t pid);
// Whether the process has ended (gone, or a zombie).
bool process_ended(pid_t pid);
// The processor time the process has used so far, user and system, in seconds.
double cpu_seconds(pid_t pid);
// The most memory the process has held, in kilobytes (-1 when it cannot be read).
long peak_kilobytes(pid_t pid);

// The terminal the running program is on, from its standard input.
std::string program_tty(const TmuxSession& session);
// The modes of the terminal as `stty -g` gives them.
std::string modes_of(const std::string& tty);
// The modes a shell needs: a line at a time, echoed, with the break key.
::testing::AssertionResult cooked(const std::string& tty);

// Starts the program outside tmux, after `actions` (its descriptors and folder), with
// `environment` as its whole environment and no arguments. Gives posix_spawn's result,
// and sets `pid`.
int spawn_program(const posix_spawn_file_actions_t& actions, std::vector<std::string> environment, pid_t& pid);

// A pseudo-terminal pair; the slave stands for a terminal on one of the program's streams.
class PseudoTerminal {
public:
    explicit PseudoTerminal(int master_flags = 0);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ready() const { return master_ >= 0 && slave_ >= 0; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& slave_name() const { return slave_name_; }
    // What the program wrote to the terminal so far.
    std::string drain() const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
};

// A user of the user database made for the tests (no home, no login shell), made on first
// use; nothing where it cannot be made (not root, no useradd).
struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};
std::optional<TestUser> named_test_user(const std::string& name);
// `argv` run as that user, with the groups the user database gives it.
std::vector<std::string> as_test_user(const TestUser& user, std::vector<std::string> argv);

}  // namespace phonsort::e2e
