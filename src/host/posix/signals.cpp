#include "host/posix/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "host/posix/platform.h"

namespace phonsort::host::posix {

std::atomic<bool> signal_flags::termination_requested{false};
std::atomic<bool> signal_flags::resized{false};
std::atomic<bool> signal_flags::continued{false};

namespace {

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_break_requested{false};
std::atomic<bool>& g_termination_requested = signal_flags::termination_requested;
std::atomic<bool>& g_resized = signal_flags::resized;
std::atomic<bool>& g_continued = signal_flags::continued;
std::atomic<bool> g_continue_signal_seen{false};
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
std::atomic<void (*)() noexcept> g_break_action{nullptr};
// For a library that gives up a wait when an int it polls becomes non-zero.
static_assert(std::is_same_v<std::sig_atomic_t, int>);
volatile std::sig_atomic_t g_wait_cancelled = 0;

// The emergency restore: written only while no signal handler can read it (the handlers
// that read it are blocked around each change).
struct EmergencyRestore {
    int fd = -1;
    termios modes{};
    std::array<char, 256> bytes{};
    std::size_t length = 0;
};
EmergencyRestore g_restore;

constexpr std::array<int, 5> kFlagSignals = {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGCONT};
constexpr std::array<int, 3> kStopSignals = {SIGTSTP, SIGTTIN, SIGTTOU};
// Every signal POSIX names whose default action ends the process and that the program does
// not take as a request (the system's own, some numbered only at run time, are added to these).
constexpr std::array<int, 15> kEndingSignals = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
                                                SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGSYS,    SIGTRAP};
constexpr std::size_t kAllCount = kFlagSignals.size() + kStopSignals.size() + kEndingSignals.size();

std::array<int, kAllCount> all_signals()
{
    std::array<int, kAllCount> all{};
    auto end = std::copy(kFlagSignals.begin(), kFlagSignals.end(), all.begin());
    end = std::copy(kStopSignals.begin(), kStopSignals.end(), end);
    std::copy(kEndingSignals.begin(), kEndingSignals.end(), end);
    return all;
}

std::array<struct sigaction, kAllCount> g_saved_actions{};
// The system's own ending signals, and what they did before.
std::array<int, platform::kMaxSystemSignals> g_system_signals{};
std::size_t g_system_signal_count = 0;
std::array<struct sigaction, platform::kMaxSystemSignals> g_saved_system_actions{};
struct sigaction g_saved_pipe_action {};
bool g_installed = false;

void wake() noexcept
{
    const int fd = g_wake_write.load();
    if (fd >= 0) {
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
}

// Async-signal-safe: write(2) and tcsetattr(3) on what was prepared. A job the shell has
// put in the background gave the terminal back when it was stopped; the terminal is the
// shell's now, in the shell's modes.
void give_terminal_back() noexcept
{
    const EmergencyRestore& r = g_restore;
    if (r.fd < 0 || terminal_in_background(r.fd)) return;
    const char* bytes = r.bytes.data();
    std::size_t left = r.length;
    // The terminal may not be reading: the bytes are offered once, without waiting.
    const int flags = ::fcntl(r.fd, F_GETFL);
    if (flags >= 0) ::fcntl(r.fd, F_SETFL, flags | O_NONBLOCK);
    while (left > 0) {
        const ssize_t written = ::write(r.fd, bytes, left);
        if (written <= 0) break;
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    if (flags >= 0) ::fcntl(r.fd, F_SETFL, flags);
    ::tcsetattr(r.fd, TCSANOW, &r.modes);
}

void on_flag_signal(int number)
{
    const int saved_errno = errno;
    switch (number) {
    case SIGINT:
        g_break_requested = true;
        g_wait_cancelled = 1;
        if (auto action = g_break_action.load()) action();
        break;
    case SIGTERM:
    case SIGHUP:
        g_termination_requested = true;
        g_wait_cancelled = 1;
        break;
    case SIGWINCH:
        g_resized = true;
        break;
    case SIGCONT:
        g_continued = true;
        g_resized = true;
        g_continue_signal_seen = true;
        break;
    default:
        break;
    }
    wake();
    errno = saved_errno;
}

void unblock_and_raise(int number)
{
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
}

void on_stop_signal(int number);

struct sigaction action_for(void (*handler)(int), int flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int number : kFlagSignals) sigaddset(&action.sa_mask, number);
    for (int number : kStopSignals) sigaddset(&action.sa_mask, number);
    action.sa_flags = flags;
    return action;
}

// Takes the signal's default action (stop or end) now, as if no handler had been set.
void raise_by_default(int number)
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(number, &default_action, nullptr);
    unblock_and_raise(number);
}

// The terminal is given back, the process stops by the default action, and once it is
// continued the handler is put back; SIGCONT's own handler asks for the terminal again.
void on_stop_signal(int number)
{
    const int saved_errno = errno;
    give_terminal_back();
    raise_by_default(number);
    // Here again after SIGCONT.
    const struct sigaction again = action_for(on_stop_signal, SA_RESTART);
    ::sigaction(number, &again, nullptr);
    g_continued = true;
    g_resized = true;
    wake();
    errno = saved_errno;
}

// The terminal is given back and the process ends by the same signal, so that the shell
// sees what happened. A crash raised again after SIG_DFL ends the process at once.
void on_ending_signal(int number)
{
    give_terminal_back();
    raise_by_default(number);
}

}

namespace {

// The pipe a handler writes a byte to, so that a wait on the terminal wakes up. pipe2 is not
// on every POSIX system: the flags are set right after. The terminal host makes it before
// it starts a thread or a child.
void make_wake_pipe()
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        throw std::runtime_error(std::string("cannot make a pipe for signals: ") + std::strerror(errno));
    for (const int fd : pipe_fds) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            const int error = errno;
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
            throw std::runtime_error(std::string("cannot make a pipe for signals: ") + std::strerror(error));
        }
    }
    g_wake_read = pipe_fds[0];
    g_wake_write = pipe_fds[1];
}

// The stack the crash handlers run on.
void set_crash_stack()
{
    static std::array<char, 64 * 1024> crash_stack;
    stack_t stack{};
    stack.ss_sp = crash_stack.data();
    stack.ss_size = crash_stack.size();
    ::sigaltstack(&stack, nullptr);
}

// The handlers of the signals POSIX names, each set in one call that also gives the one it
// replaces.
void install_named_actions()
{
    const auto all = all_signals();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const int number = all[i];
        const bool is_flag = std::find(kFlagSignals.begin(), kFlagSignals.end(), number) != kFlagSignals.end();
        const bool is_stop = std::find(kStopSignals.begin(), kStopSignals.end(), number) != kStopSignals.end();
        struct sigaction action {};
        if (is_flag) {
            // A request to end interrupts a blocking call (a printer or a terminal that takes
            // no bytes) instead of letting it restart; the others let interrupted calls go on.
            action = action_for(on_flag_signal, number == SIGTERM || number == SIGHUP ? 0 : SA_RESTART);
        } else if (is_stop) {
            action = action_for(on_stop_signal, SA_RESTART);
        } else {
            // On its own stack, so that a crash from a stack overflow still gives the terminal back.
            action = action_for(on_ending_signal, SA_RESTART | SA_ONSTACK);
        }
        ::sigaction(number, &action, &g_saved_actions[i]);
        // A signal the caller ignores stays ignored (a job started with SIGQUIT ignored, say).
        if (!is_flag && g_saved_actions[i].sa_handler == SIG_IGN) ::sigaction(number, &g_saved_actions[i], nullptr);
    }
}

// The system's own ending signals, and SIGPIPE ignored.
void install_system_actions()
{
    const struct sigaction ending = action_for(on_ending_signal, SA_RESTART | SA_ONSTACK);
    g_system_signal_count = platform::system_ending_signals(g_system_signals);
    for (std::size_t i = 0; i < g_system_signal_count; ++i) {
        ::sigaction(g_system_signals[i], &ending, &g_saved_system_actions[i]);
        if (g_saved_system_actions[i].sa_handler == SIG_IGN)
            ::sigaction(g_system_signals[i], &g_saved_system_actions[i], nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &g_saved_pipe_action);
}

}

void install_signal_handlers()
{
    make_wake_pipe();
    g_break_requested = false;
    g_termination_requested = false;
    g_resized = true;
    g_continued = false;
    set_crash_stack();

    // A signal the caller ignores gets its old action back at once, and no signal is
    // delivered meanwhile.
    sigset_t every{};
    sigset_t before{};
    sigfillset(&every);
    ::pthread_sigmask(SIG_BLOCK, &every, &before);
    install_named_actions();
    install_system_actions();
    g_installed = true;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void restore_signal_handlers() noexcept
{
    if (g_installed) {
        // The requests and the stops get their actions back. The endings and crashes keep
        // their handler, which now does what their default action does: with no terminal to
        // give back (the emergency restore is cleared before this) it ends the process by the
        // same signal. Their old actions were the defaults, or an ignore that was put back at
        // once; some fifty calls fewer on the way out.
        const auto all = all_signals();
        for (std::size_t i = 0; i < kFlagSignals.size() + kStopSignals.size(); ++i)
            ::sigaction(all[i], &g_saved_actions[i], nullptr);
        ::sigaction(SIGPIPE, &g_saved_pipe_action, nullptr);
        g_installed = false;
    }
    const int read_end = g_wake_read.exchange(-1);
    const int write_end = g_wake_write.exchange(-1);
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
}

namespace {

// Blocks every signal whose handler reads the emergency restore while it changes.
class RestoreGuard {
public:
    RestoreGuard()
    {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~RestoreGuard() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    RestoreGuard(const RestoreGuard&) = delete;
    RestoreGuard& operator=(const RestoreGuard&) = delete;

private:
    sigset_t saved_{};
};

}

void set_emergency_restore(int fd, const termios& modes, std::string_view bytes) noexcept
{
    const RestoreGuard guard;
    g_restore.fd = fd;
    g_restore.modes = modes;
    g_restore.length = std::min(bytes.size(), g_restore.bytes.size());
    std::copy_n(bytes.begin(), g_restore.length, g_restore.bytes.begin());
}

void clear_emergency_restore() noexcept
{
    const RestoreGuard guard;
    g_restore.fd = -1;
    g_restore.length = 0;
}

void set_break_action(void (*action)() noexcept) noexcept
{
    g_break_action = action;
}

bool terminal_in_background(int fd) noexcept
{
    // A terminal that is not this session's controlling one has no jobs: never.
    const pid_t owner = ::tcgetpgrp(fd);
    return owner > 0 && owner != ::getpgrp();
}

void wait_in_foreground(int fd) noexcept
{
    struct sigaction current {};
    // A caller that ignores SIGTTOU lets a background job take the terminal.
    if (::sigaction(SIGTTOU, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    while (terminal_in_background(fd) && !termination_signalled()) {
        g_continue_signal_seen = false;
        ::raise(SIGTTOU);
        // The kernel drops the stop of an orphaned process group (its shell is gone): no
        // SIGCONT follows, and the terminal will not be given to it; the caller goes on.
        if (!g_continue_signal_seen) return;
    }
}

int* wait_cancel_flag() noexcept
{
    // Cleared first, so that a signal after the look at the flags still sets it.
    g_wait_cancelled = 0;
    if (break_requested() || termination_signalled()) g_wait_cancelled = 1;
    return const_cast<int*>(&g_wait_cancelled);
}

int wake_fd() noexcept
{
    return g_wake_read.load();
}

void drain_wake() noexcept
{
    const int fd = g_wake_read.load();
    if (fd < 0) return;
    char drain[64];
    while (::read(fd, drain, sizeof drain) > 0) {
    }
}

bool break_requested() noexcept { return g_break_requested.load(); }
bool take_break_request() noexcept { return g_break_requested.exchange(false); }
void request_termination() noexcept { g_termination_requested = true; }

}
