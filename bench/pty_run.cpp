/*
 * Runs a command in a pseudo-terminal of fixed size and records what it shows and costs.
 * spawn_in_pty starts the child and hands its process id, terminal master and pidfd to drive,
 * which types keys, feeds the output to a screen model and waits for the exit. Times in the
 * observation count from the instant just before the fork. The screen comparisons tell drive when
 * the menu or the key wait has appeared, and the /proc readers supply the figures for the idle
 * window. drive closes both descriptors, so a spawned run can be driven once.
 */
#include "pty_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace phonsort::bench {

namespace {

// Length of the idle measurement; the CPU figure is scaled to exactly this span.
constexpr auto kIdleWindow = std::chrono::seconds(5);
// A key wait is measured once the beep before it has surely stopped sounding.
constexpr auto kIdleSettle = std::chrono::milliseconds(300);
constexpr auto kRunTimeout = std::chrono::seconds(60);

// The model keeps ANSI colour numbers; the screens are written in PC colours (the
// mapping of the eight is its own inverse), the terminal's default counting as black.
int pc_background(const testing::VtScreen::Cell& cell)
{
    constexpr std::array<int, 8> kPcOfAnsi = {0, 4, 2, 6, 1, 5, 3, 7};
    // Bright colours fold onto the basic eight: 12 becomes 4 and so PC colour 1. Negative values
    // and those from 16 up count as black.
    return cell.background >= 0 && cell.background < 16 ? kPcOfAnsi[static_cast<std::size_t>(cell.background % 8)] : 0;
}

}

// The file holds kRows lines of text, kRows lines of background digits, then the cursor's row,
// column and visibility. shows indexes every line up to kColumns, so each must be at least that
// long.
ExpectedScreen read_screen(const fs::path& path)
{
    ExpectedScreen screen;
    std::ifstream in(path);
    std::string line;
    for (int i = 0; i < kRows && std::getline(in, line); ++i)
        screen.text.push_back(line);
    for (int i = 0; i < kRows && std::getline(in, line); ++i)
        screen.background.push_back(line);
    int visible = 0;
    in >> screen.cursor_row >> screen.cursor_column >> visible;
    screen.cursor_visible = visible != 0;
    if (screen.text.size() != kRows || screen.background.size() != kRows)
        throw std::runtime_error("bad screen file " + path.string());
    return screen;
}

// Backgrounds must match over the whole screen, but characters only up to last_row and last_column
// in reading order. With 9 and 75, as the menu uses, the text from row 9, column 76 onward may be
// anything.
bool shows(const testing::VtScreen& model, const ExpectedScreen& screen, int last_row, int last_column)
{
    for (int row = 1; row <= kRows; ++row) {
        for (int column = 1; column <= kColumns; ++column) {
            const auto& cell = model.at(row, column);
            const std::size_t r = static_cast<std::size_t>(row - 1), c = static_cast<std::size_t>(column - 1);
            if (pc_background(cell) != screen.background[r][c] - '0')
                return false;
            if (row > last_row || (row == last_row && column > last_column))
                continue;
            const char expected = screen.text[r][c];
            // A question mark in the expected text matches any character. Going through unsigned
            // char keeps bytes above 127 from turning negative before the comparison.
            if (expected != '?' && cell.glyph != static_cast<char32_t>(static_cast<unsigned char>(expected)))
                return false;
        }
    }
    return true;
}

bool shows_menu(const testing::VtScreen& model, const ExpectedScreen& menu)
{
    return shows(model, menu, 9, 75);
}

// A hidden cursor may be anywhere; its position is compared only when the screen expects it
// visible.
bool shows_exactly(const testing::VtScreen& model, const ExpectedScreen& screen)
{
    return shows(model, screen) && model.cursor_visible() == screen.cursor_visible &&
           (!screen.cursor_visible ||
            (model.row() == screen.cursor_row && model.column() == screen.cursor_column));
}

// Drops inherited variables that would change the terminal, the locale, the preloading or the
// program's own settings, so that the run does not depend on the shell it was started from. The
// fixed values and the caller's settings are added afterwards.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& settings)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('='));
        if (name == "TERM" || name == "LANG" || name.rfind("LC_", 0) == 0 || name.rfind("PHONSORT_", 0) == 0 ||
            name == "LD_PRELOAD" || name == "COLUMNS" || name == "LINES" || name == "TMUX")
            continue;
        environment.push_back(variable);
    }
    environment.push_back("TERM=xterm-256color");
    environment.push_back("LC_ALL=C.UTF-8");
    for (const auto& [name, value] : settings)
        environment.push_back(name + "=" + value);
    return environment;
}

// Everything the child needs is built before the fork, leaving it only chdir and execve. argv and
// envp point into command and environment, which must stay unchanged until then. execve does not
// search PATH, and a relative program path would be resolved in the new directory.
Spawned spawn_in_pty(const std::vector<std::string>& command, const std::map<std::string, std::string>& settings,
                     const fs::path& directory)
{
    // The meter's report file is made here, before the clock starts, and handed down open:
    // making a file is no part of the run being measured.
    std::map<std::string, std::string> with_report = settings;
    int report = -1;
    if (const auto path = settings.find("PHONSORT_BENCH_METER"); path != settings.end()) {
        // Opened without O_CLOEXEC, so the descriptor survives execve and its number, passed in
        // the environment, stays valid in the child. The parent closes its own copy after the
        // fork.
        report = ::open(path->second.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (report < 0)
            throw std::runtime_error("cannot create " + path->second);
        with_report["PHONSORT_BENCH_METER_FD"] = std::to_string(report);
    }
    const std::vector<std::string> environment = child_environment(with_report);
    std::vector<char*> argv, envp;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    for (const std::string& variable : environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    // Keys typed ahead wait in a terminal that neither echoes nor waits for a line.
    termios modes{};
    modes.c_iflag = ICRNL | IXON;
    modes.c_oflag = OPOST | ONLCR;
    modes.c_cflag = CS8 | CREAD | CLOCAL;
    modes.c_lflag = ISIG;
    // With ISIG set, a typed byte 3 (Ctrl-C) raises an interrupt instead of being read as a key.
    modes.c_cc[VINTR] = 3;
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    cfsetispeed(&modes, B38400);
    cfsetospeed(&modes, B38400);
    winsize size{};
    size.ws_row = kRows;
    size.ws_col = kColumns;

    Spawned spawned;
    // Taken just before the fork, so every time measured from it includes process creation and
    // program loading.
    spawned.start = Clock::now();
    spawned.pid = ::forkpty(&spawned.master, nullptr, &modes, &size);
    if (spawned.pid < 0)
        throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (spawned.pid == 0) {
        // A failed chdir shows up as exit status 126 and a failed execve as 127.
        if (::chdir(directory.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (report >= 0)
        ::close(report);
    ::fcntl(spawned.master, F_SETFL, ::fcntl(spawned.master, F_GETFL) | O_NONBLOCK);
    // A pidfd turns readable when the process ends, which lets drive wait for output and exit in
    // one poll.
    spawned.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0));
    if (spawned.pidfd < 0)
        throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
    return spawned;
}

// The keys must go in with a single write; a partial one counts as failure, since nothing here
// would send the rest.
void write_keys(int master, const std::string& keys)
{
    if (!keys.empty() && ::write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error("cannot type the keys");
}

// Adds up the first schedstat field, nanoseconds on the CPU, over the threads alive now. A process
// that has gone gives 0, so a useful figure is the difference of two calls while it lives.
long long task_cpu_ns(pid_t pid)
{
    long long total = 0;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "schedstat");
        long long on_cpu = 0;
        if (in >> on_cpu)
            total += on_cpu;
    }
    return total;
}

// Voluntary and involuntary context switches are counted together, over the threads alive now.
long long task_wakeups(pid_t pid)
{
    long long total = 0;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
    return total;
}

// A header starts with an address range such as 7f12a000-7f12b000. The field lines of smaps start
// with words like Rss:, which fail the test.
bool is_mapping_header(const std::string& line)
{
    const std::string range = line.substr(0, line.find(' '));
    return range.find('-') != std::string::npos &&
           range.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

// Each Rss line belongs to the last header before it. Mappings with the same name are summed, so
// the separate segments of one library come out as one part, and the largest part is listed first.
std::vector<MemoryPart> resident_memory(pid_t pid)
{
    std::map<std::string, long> by_name;
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "smaps");
    std::string line, current = "[anonymous]";
    while (std::getline(in, line)) {
        if (is_mapping_header(line)) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields, path);
            // What follows the inode is padding and then the path. If only blanks remain, the
            // search returns npos and min turns that into the full length, leaving an empty path
            // that counts as anonymous.
            path.erase(0, std::min(path.size(), path.find_first_not_of(' ')));
            if (path.empty())
                current = "[anonymous]";
            else if (path[0] == '[')
                current = path;
            else
                current = fs::path(path).filename().string();
        } else if (line.rfind("Rss:", 0) == 0) {
            by_name[current] += std::atol(line.substr(4).c_str());
        }
    }
    std::vector<MemoryPart> parts;
    for (const auto& [what, kib] : by_name)
        parts.push_back({what, kib});
    std::sort(parts.begin(), parts.end(), [](const MemoryPart& a, const MemoryPart& b) { return a.kib > b.kib; });
    return parts;
}

namespace {

// One run being driven, and what has been seen of it so far.
struct Driver {
    // Keeps references only, so the run, the plan and the observation must outlive the driver.
    Driver(const Spawned& spawned_run, const Plan& run_plan, Observation& observation)
        : spawned(spawned_run), plan(run_plan), seen(observation)
    {
    }

    const Spawned& spawned;
    const Plan& plan;
    Observation& seen;
    bool menu_seen = false, exited = false, master_open = true;
    bool idle_seen = false, idle_started = false;
    Clock::time_point idle_seen_at{}, idle_started_at{};
    long long idle_cpu_start = 0, idle_wakeups_start = 0;
    // With no idle screen in the plan the measurement counts as done from the start, and plan.idle
    // is then never dereferenced. This reads plan, which must therefore be declared above it.
    bool idle_done = plan.idle == nullptr;
    long long bytes_read = 0;
    std::vector<char> buffer = std::vector<char>(65536);

    // keys_done ends up as the time of the last typing; empty keys leave the earlier time alone.
    void type(const std::string& keys)
    {
        if (keys.empty())
            return;
        write_keys(spawned.master, keys);
        seen.keys_done = seconds_between(spawned.start, Clock::now());
    }

    // How much may be read now: all the buffer holds, or what a slow link has carried so far.
    std::size_t allowed(Clock::time_point now) const
    {
        if (plan.throttle_bytes_per_second <= 0)
            return buffer.size();
        // At 1000 bytes per second, half a second earns 500 bytes; with 450 already read, 50 may
        // be read now.
        const double earned = seconds_between(spawned.start, now) * static_cast<double>(plan.throttle_bytes_per_second);
        return static_cast<std::size_t>(std::max(0.0, earned - static_cast<double>(bytes_read)));
    }

    void read_output(std::size_t allowed_now)
    {
        const ssize_t got = ::read(spawned.master, buffer.data(), std::min(allowed_now, buffer.size()));
        if (got < 0 && errno != EAGAIN && errno != EINTR)
            master_open = false;  // EIO: the last holder of the terminal has gone
        if (got <= 0)
            return;
        const Clock::time_point at = Clock::now();
        bytes_read += got;
        seen.model.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        seen.last_byte = seconds_between(spawned.start, at);
        // Tested after every chunk until the menu first matches, so the time recorded is that of
        // the chunk that completed it. The keys that follow are typed at once.
        if (!menu_seen && plan.menu && shows_menu(seen.model, *plan.menu)) {
            menu_seen = true;
            seen.menu = seconds_between(spawned.start, at);
            type(plan.keys_after_menu);
        }
        if (!idle_done && !idle_seen && shows(seen.model, *plan.idle)) {
            idle_seen = true;
            idle_seen_at = at;
        }
    }

    // Once the key wait has settled: CPU and wake-ups over the idle window, then the keys after it.
    void follow_idle()
    {
        // Called repeatedly by drive once the idle screen has been seen. The first call after the
        // settling time takes the starting counts and the memory; the first one after the window
        // takes the differences and types the next keys.
        const Clock::time_point at = Clock::now();
        if (!idle_started && at >= idle_seen_at + kIdleSettle) {
            idle_started = true;
            idle_started_at = at;
            idle_cpu_start = task_cpu_ns(spawned.pid);
            idle_wakeups_start = task_wakeups(spawned.pid);
            seen.memory = resident_memory(spawned.pid);
        } else if (idle_started && at >= idle_started_at + kIdleWindow) {
            const long long cpu = task_cpu_ns(spawned.pid) - idle_cpu_start;
            seen.idle_wakeups = task_wakeups(spawned.pid) - idle_wakeups_start;
            // The window always runs slightly over, so CPU time is scaled back: 3 ms used in 6 s
            // is reported as 2.5 ms for 5 s. Wake-ups are left unscaled.
            seen.idle_cpu = static_cast<double>(cpu) * 1e-9 *
                            (std::chrono::duration<double>(kIdleWindow).count() / seconds_between(idle_started_at, at));
            idle_done = true;
            type(plan.keys_after_idle);
        }
    }

    void reap()
    {
        // The time is taken before wait4, which does not block here because the pidfd has already
        // reported the exit.
        const Clock::time_point at = Clock::now();
        rusage usage{};
        int status = 0;
        if (::wait4(spawned.pid, &status, 0, &usage) != spawned.pid)
            return;
        exited = true;
        seen.wall = seconds_between(spawned.start, at);
        seen.status = status;
        seen.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        seen.max_rss_kib = usage.ru_maxrss;
    }
};

}

Observation drive(Spawned spawned, const Plan& plan)
{
    Observation seen;
    seen.start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(spawned.start.time_since_epoch()).count();
    Driver run(spawned, plan, seen);
    run.type(plan.typed_ahead);
    const Clock::time_point deadline = spawned.start + kRunTimeout;
    // Both conditions are needed: output may still be waiting after the exit, and the terminal may
    // close before the process has ended.
    while (run.master_open || !run.exited) {
        const Clock::time_point now = Clock::now();
        if (now > deadline) {
            ::kill(spawned.pid, SIGKILL);
            throw std::runtime_error("a run took longer than a minute");
        }
        const std::size_t allowed = run.allowed(now);
        // A throttled allowance grows with time and no descriptor signals it, so poll returns
        // every millisecond. The idle measurement likewise depends on the clock, hence the 5 ms
        // below.
        int timeout = plan.throttle_bytes_per_second > 0 ? 1 : 200;
        if (run.idle_seen && !run.idle_done)
            timeout = 5;
        pollfd fds[2] = {{spawned.master, static_cast<short>(run.master_open && allowed > 0 ? POLLIN : 0), 0},
                         {spawned.pidfd, static_cast<short>(run.exited ? 0 : POLLIN), 0}};
        ::poll(fds, 2, timeout);
        // poll reports a hang-up even when no events were asked for, so the allowance is tested
        // again here; otherwise the end of the child would let the reader run ahead of the slow
        // link.
        if (run.master_open && allowed > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            run.read_output(allowed);
        if (run.idle_seen && !run.idle_done)
            run.follow_idle();
        if (!run.exited && (fds[1].revents & POLLIN))
            run.reap();
    }
    ::close(spawned.master);
    ::close(spawned.pidfd);
    seen.bytes = run.bytes_read;
    return seen;
}

}
