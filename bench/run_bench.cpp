// `make bench`: runs the real phonsort in a pseudo-terminal (and in tmux) over fixed
// directories, measures each run against the lower bounds of the same work, and prints
// one table with the budgets, then where the time, bytes and memory go.
//
//   run_bench [--runs N] [--keep] [--timeline worst|hardcopy|typical|menu]
//
// Measurements, per run:
//   wall        fork to exit (pidfd), less the deliberate sleeps that the preloaded meter
//               (sleep_meter.cpp) timed on phonsort's main thread
//   CPU, memory wait4 rusage of the phonsort process: user + sys, ru_maxrss
//   terminal    bytes read on the pty master; write calls on fd 1 counted by the meter
//   menu        when the terminal model fed from the master first shows the whole menu
//   idle CPU    /proc/<pid>/task/*/schedstat over 5 s at a key wait
//   storage     one traced run (strace -f -y -T) per scenario, calls on BRIXEL.FON*
//   phases      the meter's marks: phonsort's code starts, first and last terminal write, exit

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "terminal_model.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using phonsort::bench::TerminalModel;

constexpr long kSlowLinkBytesPerSecond = 9600;
constexpr auto kIdleWindow = std::chrono::seconds(5);
// A key wait is measured once the beep before it has surely stopped sounding.
constexpr auto kIdleSettle = std::chrono::milliseconds(300);
constexpr auto kRunTimeout = std::chrono::seconds(60);

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, pattern, arguments);
    va_end(arguments);
    std::string text(static_cast<std::size_t>(std::max(0, length)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), pattern, again);
    va_end(again);
    text.resize(static_cast<std::size_t>(std::max(0, length)));
    return text;
}

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, long long> read_values(const fs::path& path)
{
    std::map<std::string, long long> values;
    std::ifstream in(path);
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        values[key] = value;
    return values;
}

std::string run_and_capture(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, got);
        if (::pclose(pipe) != 0)
            throw std::runtime_error("failed: " + command);
    } else {
        throw std::runtime_error("cannot run: " + command);
    }
    return output;
}

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// ---------------------------------------------------------------------------------------
// Expected screens, as inprocess_bench writes them.

struct ExpectedScreen {
    std::vector<std::string> text;        // 25 rows of 80; '?' matches any glyph
    std::vector<std::string> background;  // 25 rows of 80 digits 0-7
    int cursor_row = 1;
    int cursor_column = 1;
    bool cursor_visible = false;
};

ExpectedScreen read_screen(const fs::path& path)
{
    ExpectedScreen screen;
    std::ifstream in(path);
    std::string line;
    for (int i = 0; i < TerminalModel::kRows && std::getline(in, line); ++i)
        screen.text.push_back(line);
    for (int i = 0; i < TerminalModel::kRows && std::getline(in, line); ++i)
        screen.background.push_back(line);
    int visible = 0;
    in >> screen.cursor_row >> screen.cursor_column >> visible;
    screen.cursor_visible = visible != 0;
    if (screen.text.size() != TerminalModel::kRows || screen.background.size() != TerminalModel::kRows)
        throw std::runtime_error("bad screen file " + path.string());
    return screen;
}

// True when the terminal shows the screen: every glyph of rows 1 to last_row (on the
// last row only up to last_column) and the background of every cell.
bool shows(const TerminalModel& model, const ExpectedScreen& screen, int last_row = TerminalModel::kRows,
           int last_column = TerminalModel::kColumns)
{
    for (int row = 1; row <= TerminalModel::kRows; ++row) {
        for (int column = 1; column <= TerminalModel::kColumns; ++column) {
            const auto& cell = model.at(row, column);
            const std::size_t r = static_cast<std::size_t>(row - 1), c = static_cast<std::size_t>(column - 1);
            if (cell.background != screen.background[r][c] - '0')
                return false;
            if (row > last_row || (row == last_row && column > last_column))
                continue;
            const char expected = screen.text[r][c];
            if (expected != '?' && cell.glyph != static_cast<char32_t>(static_cast<unsigned char>(expected)))
                return false;
        }
    }
    return true;
}

// The menu is complete when the banner, the notes and the prompt stand, whatever a
// typed-ahead key has already added after the prompt.
bool shows_menu(const TerminalModel& model, const ExpectedScreen& menu)
{
    return shows(model, menu, 9, 75);
}

bool shows_exactly(const TerminalModel& model, const ExpectedScreen& screen)
{
    return shows(model, screen) && model.cursor_visible() == screen.cursor_visible &&
           (!screen.cursor_visible ||
            (model.cursor_row() == screen.cursor_row && model.cursor_column() == screen.cursor_column));
}

// ---------------------------------------------------------------------------------------
// The process in a pseudo-terminal.

struct Spawned {
    pid_t pid = -1;
    int master = -1;
    int pidfd = -1;
    Clock::time_point start;
};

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

Spawned spawn_in_pty(const std::vector<std::string>& command, const std::map<std::string, std::string>& settings,
                     const fs::path& directory)
{
    const std::vector<std::string> environment = child_environment(settings);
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
    modes.c_cc[VINTR] = 3;
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    cfsetispeed(&modes, B38400);
    cfsetospeed(&modes, B38400);
    winsize size{};
    size.ws_row = TerminalModel::kRows;
    size.ws_col = TerminalModel::kColumns;

    Spawned spawned;
    spawned.start = Clock::now();
    spawned.pid = ::forkpty(&spawned.master, nullptr, &modes, &size);
    if (spawned.pid < 0)
        throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (spawned.pid == 0) {
        if (::chdir(directory.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::fcntl(spawned.master, F_SETFL, ::fcntl(spawned.master, F_GETFL) | O_NONBLOCK);
    spawned.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0));
    if (spawned.pidfd < 0)
        throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
    return spawned;
}

void write_keys(int master, const std::string& keys)
{
    if (!keys.empty() && ::write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error("cannot type the keys");
}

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

struct MemoryPart {
    std::string what;
    long kib = 0;
};

bool is_mapping_header(const std::string& line)
{
    const std::string range = line.substr(0, line.find(' '));
    return range.find('-') != std::string::npos &&
           range.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

// Resident memory by mapping, largest first.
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

struct Plan {
    std::string typed_ahead;                   // written as soon as the process exists
    const ExpectedScreen* menu = nullptr;      // when the menu is complete
    std::string keys_after_menu;               // typed once the menu is complete
    const ExpectedScreen* idle = nullptr;      // the key wait to measure idle CPU at
    std::string keys_after_idle;               // typed after the idle window
    long throttle_bytes_per_second = 0;        // 0: read as fast as the pty gives
};

struct Observation {
    long long start_ns = 0; // CLOCK_MONOTONIC at the start, as the meter reads it
    double wall = 0;        // start to exit, s
    double menu = -1;       // start to the complete menu, s
    double first_byte = -1;
    double last_byte = 0;   // start to the last byte read, s
    double keys_done = 0;   // start to the last key typed, s
    double cpu = 0;         // user + sys, s
    long max_rss_kib = 0;
    long long bytes = 0;
    int status = 0;
    double idle_cpu = -1;   // s over the idle window
    long long idle_wakeups = 0;
    std::vector<MemoryPart> memory;  // at the idle key wait
    std::vector<std::pair<double, long long>> reads;  // s after the start, bytes
    std::vector<std::pair<double, std::string>> keys_typed;
    TerminalModel model;
};

Observation drive(Spawned spawned, const Plan& plan)
{
    Observation seen;
    seen.start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(spawned.start.time_since_epoch()).count();
    auto type = [&](const std::string& keys) {
        if (keys.empty())
            return;
        write_keys(spawned.master, keys);
        seen.keys_done = seconds_between(spawned.start, Clock::now());
        seen.keys_typed.emplace_back(seen.keys_done, keys);
    };
    type(plan.typed_ahead);
    bool menu_seen = false, exited = false, master_open = true;
    std::optional<Clock::time_point> idle_seen, idle_started;
    long long idle_cpu_start = 0, idle_wakeups_start = 0;
    bool idle_done = plan.idle == nullptr;
    long long bytes_read = 0;
    const Clock::time_point deadline = spawned.start + kRunTimeout;
    std::vector<char> buffer(65536);

    while (master_open || !exited) {
        const Clock::time_point now = Clock::now();
        if (now > deadline) {
            ::kill(spawned.pid, SIGKILL);
            throw std::runtime_error("a run took longer than a minute");
        }
        int timeout = 200;
        std::size_t allowed = buffer.size();
        if (plan.throttle_bytes_per_second > 0) {
            const double earned = seconds_between(spawned.start, now) * static_cast<double>(plan.throttle_bytes_per_second);
            allowed = static_cast<std::size_t>(std::max(0.0, earned - static_cast<double>(bytes_read)));
            timeout = 1;
        }
        if (idle_seen && !idle_done)
            timeout = 5;
        pollfd fds[2] = {{spawned.master, static_cast<short>(master_open && allowed > 0 ? POLLIN : 0), 0},
                         {spawned.pidfd, static_cast<short>(exited ? 0 : POLLIN), 0}};
        ::poll(fds, 2, timeout);

        if (master_open && allowed > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::read(spawned.master, buffer.data(), std::min(allowed, buffer.size()));
            if (got > 0) {
                const Clock::time_point at = Clock::now();
                bytes_read += got;
                seen.reads.emplace_back(seconds_between(spawned.start, at), got);
                seen.model.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
                if (seen.first_byte < 0)
                    seen.first_byte = seconds_between(spawned.start, at);
                seen.last_byte = seconds_between(spawned.start, at);
                if (!menu_seen && plan.menu && shows_menu(seen.model, *plan.menu)) {
                    menu_seen = true;
                    seen.menu = seconds_between(spawned.start, at);
                    type(plan.keys_after_menu);
                }
                if (!idle_done && !idle_seen && shows(seen.model, *plan.idle))
                    idle_seen = at;
            } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
                master_open = false;  // EIO: the last holder of the terminal has gone
            }
        }
        if (idle_seen && !idle_done) {
            const Clock::time_point at = Clock::now();
            if (!idle_started && at >= *idle_seen + kIdleSettle) {
                idle_started = at;
                idle_cpu_start = task_cpu_ns(spawned.pid);
                idle_wakeups_start = task_wakeups(spawned.pid);
                seen.memory = resident_memory(spawned.pid);
            } else if (idle_started && at >= *idle_started + kIdleWindow) {
                const long long cpu = task_cpu_ns(spawned.pid) - idle_cpu_start;
                seen.idle_wakeups = task_wakeups(spawned.pid) - idle_wakeups_start;
                seen.idle_cpu = static_cast<double>(cpu) * 1e-9 *
                                (std::chrono::duration<double>(kIdleWindow).count() / seconds_between(*idle_started, at));
                idle_done = true;
                type(plan.keys_after_idle);
            }
        }
        if (!exited && (fds[1].revents & POLLIN)) {
            const Clock::time_point at = Clock::now();
            rusage usage{};
            int status = 0;
            if (::wait4(spawned.pid, &status, 0, &usage) == spawned.pid) {
                exited = true;
                seen.wall = seconds_between(spawned.start, at);
                seen.status = status;
                seen.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
                seen.max_rss_kib = usage.ru_maxrss;
            }
        }
    }
    ::close(spawned.master);
    ::close(spawned.pidfd);
    seen.bytes = bytes_read;
    return seen;
}

// ---------------------------------------------------------------------------------------
// The traced run: what reached the terminal, the directory file and the printer.

struct CallCount {
    long long calls = 0;
    long long bytes = 0;
    double seconds = 0;
};

struct Trace {
    CallCount terminal_writes;
    CallCount storage_reads;
    CallCount storage_writes;
    CallCount storage_flushes;  // fsync/fdatasync of the files
    CallCount folder_flushes;   // fsync of the folder
    CallCount storage_other;    // open, lock, length, close, remove ...
    CallCount printer_writes;
    long long main_thread_calls = 0;
    long long other_thread_calls = 0;
    std::vector<std::pair<std::string, long long>> main_thread_top;
};

Trace read_trace(const fs::path& path, const fs::path& folder, const fs::path& printer)
{
    Trace trace;
    std::ifstream in(path);
    std::string line;
    std::map<std::string, std::string> pending;  // by pid: the unfinished call's start
    std::map<std::string, long long> main_names;
    std::string main_pid;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string pid = line.substr(0, space);
        std::string call = line.substr(space + 1);
        call.erase(0, std::min(call.size(), call.find_first_not_of(' ')));
        // -tt puts the time of day before the call.
        if (call.size() > 15 && call[2] == ':' && call[5] == ':' && call.find(' ') != std::string::npos)
            call = call.substr(call.find(' ') + 1);
        if (main_pid.empty())
            main_pid = pid;
        if (call.rfind("+++", 0) == 0 || call.rfind("---", 0) == 0)
            continue;
        if (call.find("<unfinished ...>") != std::string::npos) {
            pending[pid] = call.substr(0, call.find("<unfinished ...>"));
            continue;
        }
        if (call.rfind("<... ", 0) == 0) {
            const std::size_t resumed = call.find(" resumed>");
            if (resumed == std::string::npos)
                continue;
            call = pending[pid] + call.substr(resumed + 9);
            pending.erase(pid);
        }
        const std::size_t open_paren = call.find('(');
        if (open_paren == std::string::npos)
            continue;
        const std::string name = call.substr(0, open_paren);
        if (pid == main_pid) {
            ++trace.main_thread_calls;
            ++main_names[name];
        } else {
            ++trace.other_thread_calls;
        }
        // The result after the last ") = ", and the time in <...> at the end (-T).
        long long result = -1;
        double seconds = 0;
        // strace pads before the "=", so look for the last ")" followed by blanks and "= ".
        for (std::size_t equals = call.rfind("= "); equals != std::string::npos && equals > 0;
             equals = call.rfind("= ", equals - 1)) {
            std::size_t before = equals - 1;
            while (before > 0 && call[before] == ' ')
                --before;
            if (call[before] == ')') {
                result = std::atoll(call.c_str() + equals + 2);
                break;
            }
        }
        const std::size_t time_open = call.rfind('<');
        if (time_open != std::string::npos && call.back() == '>')
            seconds = std::atof(call.c_str() + time_open + 1);
        // The first argument's path, shown by -y as fd<path>.
        std::string target;
        const std::size_t angle = call.find('<', open_paren);
        const std::size_t first_end = call.find_first_of(",)", open_paren);
        if (angle != std::string::npos && angle < first_end)
            target = call.substr(angle + 1, call.find('>', angle) - angle - 1);
        const std::string file = target.empty() ? std::string() : fs::path(target).filename().string();
        const bool is_storage = file == "BRIXEL.FON" || file == "BRIXEL.FON-journal" ||
                                (name.rfind("open", 0) == 0 && call.find("\"BRIXEL.FON") != std::string::npos) ||
                                ((name == "unlink" || name == "unlinkat" || name == "rename" || name == "renameat" ||
                                  name == "newfstatat" || name == "statx") &&
                                 call.find("\"BRIXEL.FON") != std::string::npos);
        auto add = [&](CallCount& count, bool with_bytes) {
            ++count.calls;
            if (with_bytes && result > 0)
                count.bytes += result;
            count.seconds += seconds;
        };
        const bool is_read = name == "read" || name == "pread64" || name == "readv" || name == "preadv";
        const bool is_write = name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev";
        const bool is_flush = name == "fsync" || name == "fdatasync";
        if (target.rfind("/dev/pts/", 0) == 0 && is_write)
            add(trace.terminal_writes, true);
        else if (!printer.empty() && target == printer.string() && is_write)
            add(trace.printer_writes, true);
        else if (is_storage && is_read)
            add(trace.storage_reads, true);
        else if (is_storage && is_write)
            add(trace.storage_writes, true);
        else if (is_storage && is_flush)
            add(trace.storage_flushes, false);
        else if (is_flush && fs::path(target) == folder)
            add(trace.folder_flushes, false);
        else if (is_storage)
            add(trace.storage_other, false);
    }
    for (const auto& entry : main_names)
        trace.main_thread_top.push_back(entry);
    std::sort(trace.main_thread_top.begin(), trace.main_thread_top.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    return trace;
}

// ---------------------------------------------------------------------------------------
// Scenarios.

struct Scenario {
    std::string name;
    std::string title;
    std::vector<std::string> sample_options;
    std::string keys;
    std::size_t idle_keys = 0;    // keys before the key wait measured idle
    bool keys_after_menu = false; // the menu alone: "e" once the menu is complete
    bool printer_file = false;
    std::string idle_wait;        // which key wait the idle figure is taken at
};

const std::vector<Scenario> kScenarios = {
    {"worst", "worst case", {"--order", "reverse-name", "--entries", "200", "--empty", "0"}, "nn", 1, false, false,
     "hardcopy question"},
    {"hardcopy", "worst + hardcopy", {"--order", "reverse-name", "--entries", "200", "--empty", "0"}, "ny ", 2, false,
     true, "printer prompt"},
    {"typical", "typical", {"--entries", "60", "--empty", "140"}, "tn", 1, false, false, "hardcopy question"},
    {"menu", "menu alone", {"--entries", "60", "--empty", "140"}, "e", 0, true, false, "menu"},
};

struct Expected {
    ExpectedScreen menu, idle, restored;
    std::string directory, printed;
    long lower_bound_bytes = 0;
    std::string lower_bound_detail;
    long read_bytes = 0, written_bytes = 0, journal_bytes = 0;  // what the work must move
    long core_read_bytes = 0, core_written_bytes = 0;          // what the core asks its storage for
    int forced_presents = 0, due_presents = 0;
    double inprocess_seconds = 0;
    double copying_seconds = 0;  // the same with a display that copies every image
    double cold_seconds = -1;    // the first run in a fresh process (the first scenario only)
};

struct Measured {
    std::vector<double> wall, waits, pace, tone_wait, cpu, menu, first_byte, bytes, writes, rss;
    // Where the wall time goes, from the meter: start (exec and loading), start-up (to
    // the first terminal write), the run (to the last terminal write, waits left out),
    // the end (to the exit); and the time inside the calls it timed.
    std::vector<double> phase_start, phase_startup, phase_run, phase_end, storage_s, flush_s, other_s, terminal_s;
    std::vector<double> storage_calls, other_calls;
    std::vector<double> main_cpu_startup, main_cpu_run, main_cpu_end, thread_start_s, thread_join_s;
    std::vector<double> main_cpu_finish;  // from the first pacing sleep to the restoring frame
    // The main thread waiting on the tone player's condition variable, before and after the last terminal write.
    std::vector<double> cond_wait_run_s, cond_wait_end_s;
    Observation idle;
    Trace trace;
    bool all_correct = true;
    std::vector<std::string> problems;
};

struct Bench {
    fs::path work;
    fs::path phonsort = PHONSORT_BINARY;
    fs::path sample_tool = SAMPLE_TOOL;
    fs::path inprocess = INPROCESS_BENCH;
    fs::path meter = SLEEP_METER;
    fs::path source = SOURCE_DIR;
    int runs = 7;
    std::map<std::string, Expected> expected;
    std::map<std::string, Measured> measured;
    double presenter_changed = 0, presenter_unchanged = 0;  // s per frame

    fs::path input_of(const Scenario& s) const { return work / (s.name + ".input.fon"); }

    void make_inputs()
    {
        for (const Scenario& s : kScenarios) {
            std::string command = quoted(sample_tool.string());
            for (const std::string& option : s.sample_options)
                command += " " + option;
            command += " " + quoted(input_of(s).string()) + " >/dev/null";
            if (std::system(command.c_str()) != 0)
                throw std::runtime_error("the sample generator failed: " + command);
        }
    }

    void run_inprocess()
    {
        const fs::path dump = work / "expected";
        fs::create_directories(dump);
        std::string command = quoted(inprocess.string()) + " --dump " + quoted(dump.string());
        for (const Scenario& s : kScenarios)
            command += " --scenario " + s.name + " " + quoted(input_of(s).string()) + " " + quoted(s.keys) + " " +
                       std::to_string(s.idle_keys);
        command += " --benchmark_repetitions=9 --benchmark_report_aggregates_only=true --benchmark_min_time=0.1 2>" +
                   quoted((work / "inprocess.log").string());
        std::istringstream lines(run_and_capture(command));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string what, name;
            fields >> what >> name;
            if (what == "presenter") {
                double nanoseconds = 0;
                fields >> nanoseconds;
                (name == "changed" ? presenter_changed : presenter_unchanged) = nanoseconds * 1e-9;
                continue;
            }
            Expected& e = expected[name];
            if (what == "lower_bound") {
                fields >> e.lower_bound_bytes;
                std::getline(fields, e.lower_bound_detail);
            } else if (what == "presents") {
                fields >> e.forced_presents >> e.due_presents;
            } else if (what == "storage") {
                fields >> e.read_bytes >> e.written_bytes >> e.journal_bytes >> e.core_read_bytes >> e.core_written_bytes;
            } else if (what == "cold") {
                double nanoseconds = 0;
                fields >> nanoseconds;
                e.cold_seconds = nanoseconds * 1e-9;
            } else if (what == "inprocess" || what == "copying") {
                double nanoseconds = 0;
                fields >> nanoseconds;
                (what == "inprocess" ? e.inprocess_seconds : e.copying_seconds) = nanoseconds * 1e-9;
            }
        }
        for (const Scenario& s : kScenarios) {
            Expected& e = expected[s.name];
            const fs::path base = dump / s.name;
            e.menu = read_screen(base.string() + ".menu.screen");
            e.idle = read_screen(base.string() + ".idle.screen");
            e.restored = read_screen(base.string() + ".restored.screen");
            e.directory = read_file(base.string() + ".fon");
            e.printed = read_file(base.string() + ".printed");
        }
    }

    // A fresh folder holding the scenario's directory file, and nothing else.
    fs::path fresh_folder(const Scenario& s, const std::string& label) const
    {
        const fs::path folder = work / "runs" / (s.name + "-" + label);
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::copy_file(input_of(s), folder / "BRIXEL.FON");
        return folder;
    }

    std::map<std::string, std::string> settings_for(const Scenario& s, const fs::path& folder, bool metered) const
    {
        std::map<std::string, std::string> settings;
        if (s.printer_file)
            settings["PHONSORT_LPT1"] = (folder / "printer.out").string();
        if (metered) {
            settings["LD_PRELOAD"] = meter.string();
            settings["PHONSORT_BENCH_METER"] = (folder / "meter.txt").string();
        }
        return settings;
    }

    Plan plan_for(const Scenario& s, const Expected& e, bool with_idle) const
    {
        Plan plan;
        plan.menu = &e.menu;
        if (s.keys_after_menu && !with_idle)
            plan.keys_after_menu = s.keys;
        else if (!s.keys_after_menu && !with_idle)
            plan.typed_ahead = s.keys;
        if (with_idle) {
            plan.typed_ahead = s.keys.substr(0, s.idle_keys);
            plan.idle = &e.idle;
            plan.keys_after_idle = s.keys.substr(s.idle_keys);
        }
        return plan;
    }

    void check(const Scenario& s, const fs::path& folder, const Observation& seen, Measured& m) const
    {
        const Expected& e = expected.at(s.name);
        std::vector<std::string> problems;
        if (!WIFEXITED(seen.status) || WEXITSTATUS(seen.status) != 0)
            problems.push_back("exit status " + std::to_string(seen.status));
        if (read_file(folder / "BRIXEL.FON") != e.directory)
            problems.push_back("BRIXEL.FON differs from the in-process run");
        if (s.printer_file && read_file(folder / "printer.out") != e.printed)
            problems.push_back("the printed listing differs from the in-process run");
        if (!shows_exactly(seen.model, e.restored))
            problems.push_back("the terminal does not show the restored screen at the end");
        if (fs::exists(folder / "BRIXEL.FON-journal"))
            problems.push_back("a journal was left behind");
        for (const std::string& problem : problems)
            if (std::find(m.problems.begin(), m.problems.end(), problem) == m.problems.end())
                m.problems.push_back(problem);
        if (!problems.empty())
            m.all_correct = false;
    }

    // The metered runs of a scenario, the idle run and the traced run; a variant (other
    // settings, kept under its own name) gets the metered runs only.
    void measure(const Scenario& s, const std::map<std::string, std::string>& variant = {},
                 const std::string& variant_name = {})
    {
        const Expected& e = expected.at(s.name);
        Measured& m = measured[variant_name.empty() ? s.name : variant_name];
        for (int run = 0; run < runs; ++run) {
            const fs::path folder = fresh_folder(s, variant_name + "run" + std::to_string(run));
            auto settings = settings_for(s, folder, true);
            for (const auto& [name, value] : variant)
                settings[name] = value;
            Observation seen = drive(spawn_in_pty({phonsort.string()}, settings, folder), plan_for(s, e, false));
            check(s, folder, seen, m);
            const auto meter_values = read_values(folder / "meter.txt");
            const double pace = static_cast<double>(meter_values.count("pace_ns") ? meter_values.at("pace_ns") : 0) * 1e-9;
            const double tone = static_cast<double>(meter_values.count("other_sleep_ns") ? meter_values.at("other_sleep_ns") : 0) * 1e-9;
            m.pace.push_back(pace);
            m.tone_wait.push_back(tone);
            m.waits.push_back(pace + tone);
            m.wall.push_back(seen.wall - pace - tone);
            m.cpu.push_back(seen.cpu);
            m.menu.push_back(seen.menu);
            m.first_byte.push_back(seen.first_byte);
            m.bytes.push_back(static_cast<double>(seen.bytes));
            m.writes.push_back(static_cast<double>(meter_values.count("terminal_writes") ? meter_values.at("terminal_writes") : -1));
            m.rss.push_back(static_cast<double>(seen.max_rss_kib));
            auto value = [&](const char* key) {
                return static_cast<double>(meter_values.count(key) ? meter_values.at(key) : 0);
            };
            const double start_ns = static_cast<double>(seen.start_ns);
            m.phase_start.push_back((value("loaded_at_ns") - start_ns) * 1e-9);
            m.phase_startup.push_back((value("first_write_at_ns") - value("loaded_at_ns")) * 1e-9);
            m.phase_run.push_back((value("last_write_at_ns") - value("first_write_at_ns")) * 1e-9 - pace - tone);
            m.phase_end.push_back(seen.wall - (value("last_write_at_ns") - start_ns) * 1e-9);
            m.storage_s.push_back(value("storage_ns") * 1e-9);
            m.flush_s.push_back(value("flush_ns") * 1e-9);
            m.other_s.push_back(value("other_ns") * 1e-9);
            m.terminal_s.push_back(value("terminal_write_ns") * 1e-9);
            m.main_cpu_startup.push_back(value("main_cpu_at_first_write_ns") * 1e-9);
            m.main_cpu_run.push_back((value("main_cpu_at_last_write_ns") - value("main_cpu_at_first_write_ns")) * 1e-9);
            m.main_cpu_end.push_back((value("main_cpu_at_exit_ns") - value("main_cpu_at_last_write_ns")) * 1e-9);
            if (value("main_cpu_at_first_pace_ns") > 0)
                m.main_cpu_finish.push_back((value("main_cpu_at_last_write_ns") - value("main_cpu_at_first_pace_ns")) * 1e-9);
            m.thread_start_s.push_back(value("thread_start_ns") * 1e-9);
            m.cond_wait_run_s.push_back(value("cond_wait_ns_at_last_write") * 1e-9);
            m.cond_wait_end_s.push_back((value("cond_wait_ns") - value("cond_wait_ns_at_last_write")) * 1e-9);
            m.thread_join_s.push_back(value("thread_join_ns") * 1e-9);
            m.storage_calls.push_back(value("storage_calls"));
            m.other_calls.push_back(value("other_calls"));
        }
        if (!variant_name.empty())
            return;
        // Idle at a key wait, once.
        {
            const fs::path folder = fresh_folder(s, "idle");
            m.idle = drive(spawn_in_pty({phonsort.string()}, settings_for(s, folder, false), folder), plan_for(s, e, true));
            check(s, folder, m.idle, m);
        }
        // Traced, once; a machine that forbids tracing leaves these figures out.
        try {
            const fs::path folder = fresh_folder(s, "traced");
            const fs::path trace_file = work / (s.name + ".strace");
            const std::string strace = find_program("strace");
            const Observation seen = drive(spawn_in_pty({strace, "-f", "-qq", "-y", "-tt", "-T", "-s", "24", "-o",
                                                         trace_file.string(), "--", phonsort.string()},
                                                        settings_for(s, folder, false), folder),
                                           plan_for(s, e, false));
            check(s, folder, seen, m);
            m.trace = read_trace(trace_file, fs::canonical(folder), s.printer_file ? fs::canonical(folder) / "printer.out" : fs::path());
        } catch (const std::exception& error) {
            m.problems.push_back(std::string("not traced: ") + error.what());
        }
    }

    // One metered run, event by event: what reached the terminal when, and the meter's marks.
    void print_timeline(const std::string& name)
    {
        const auto found = std::find_if(kScenarios.begin(), kScenarios.end(), [&](const Scenario& s) { return s.name == name; });
        if (found == kScenarios.end())
            throw std::runtime_error("no scenario " + name);
        const Scenario& s = *found;
        const fs::path folder = fresh_folder(s, "timeline");
        const Observation seen =
            drive(spawn_in_pty({phonsort.string()}, settings_for(s, folder, true), folder), plan_for(s, expected.at(s.name), false));
        std::vector<std::pair<double, std::string>> events;
        for (const auto& [at, bytes] : seen.reads)
            events.emplace_back(at, format("%lld bytes read from the terminal", bytes));
        for (const auto& [at, keys] : seen.keys_typed)
            events.emplace_back(at, "keys typed: \"" + keys + "\"");
        if (seen.menu >= 0)
            events.emplace_back(seen.menu, "the menu is complete");
        events.emplace_back(seen.wall, "exit seen (pidfd)");
        const auto values = read_values(folder / "meter.txt");
        const double start_ns = static_cast<double>(seen.start_ns);
        for (const char* mark : {"loaded_at_ns", "first_write_at_ns", "last_write_at_ns", "exit_at_ns"})
            if (values.count(mark))
                events.emplace_back((static_cast<double>(values.at(mark)) - start_ns) * 1e-9, std::string("meter: ") + mark);
        std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [at, what] : events)
            std::cout << format("%9.3f ms  ", at * 1e3) << what << '\n';
        for (const auto& [key, value] : values)
            std::cout << "  " << key << ' ' << value << '\n';

        // The same run traced: the main thread's slow steps up to its first terminal write.
        const fs::path traced = fresh_folder(s, "timeline-traced");
        const fs::path trace_file = work / (s.name + ".timeline.strace");
        drive(spawn_in_pty({find_program("strace"), "-f", "-qq", "-tt", "-T", "-s", "40", "-o", trace_file.string(), "--",
                            phonsort.string()},
                           settings_for(s, traced, false), traced),
              plan_for(s, expected.at(s.name), false));
        std::ifstream in(trace_file);
        std::string line, main_pid;
        double first = -1, previous_end = -1;
        std::cout << "main thread up to its first terminal write (traced; gaps and calls over 0.3 ms):\n";
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string pid, clock;
            fields >> pid >> clock;
            if (main_pid.empty())
                main_pid = pid;
            if (pid != main_pid || clock.size() < 15)
                continue;
            const double at = std::stod(clock.substr(0, 2)) * 3600 + std::stod(clock.substr(3, 2)) * 60 + std::stod(clock.substr(6));
            if (first < 0)
                first = previous_end = at;
            const std::size_t time_open = line.rfind('<');
            const double took = time_open != std::string::npos && line.back() == '>' ? std::atof(line.c_str() + time_open + 1) : 0;
            std::string call = line.substr(line.find(clock) + clock.size() + 1, 90);
            if (at - previous_end > 0.0003)
                std::cout << format("%9.3f ms  (%.2f ms in user space)\n", (previous_end - first) * 1e3, (at - previous_end) * 1e3);
            if (took > 0.0003)
                std::cout << format("%9.3f ms  %.2f ms in %s\n", (at - first) * 1e3, took * 1e3, call.c_str());
            previous_end = std::max(previous_end, at + took);
            if (call.rfind("write(1,", 0) == 0) {
                std::cout << format("%9.3f ms  first terminal write\n", (at - first) * 1e3);
                break;
            }
        }
    }

    static std::string find_program(const std::string& name)
    {
        const char* path = std::getenv("PATH");
        std::istringstream dirs(path ? path : "/usr/bin:/bin");
        std::string dir;
        while (std::getline(dirs, dir, ':'))
            if (::access((fs::path(dir) / name).c_str(), X_OK) == 0)
                return (fs::path(dir) / name).string();
        throw std::runtime_error(name + " is not installed");
    }

    // The smallest process this harness can run, /bin/true: wall time and peak memory.
    std::pair<double, double> process_floor() const
    {
        std::vector<double> walls, memory;
        for (int run = 0; run < runs; ++run) {
            Plan plan;
            const Observation seen = drive(spawn_in_pty({"/bin/true"}, {}, work), plan);
            walls.push_back(seen.wall);
            memory.push_back(static_cast<double>(seen.max_rss_kib));
        }
        return {median(walls), median(memory)};
    }

    struct SlowLink {
        double after_last_key = 0;  // s, last key to the last byte on the terminal (or exit, if later)
        double exit_after_key = 0;
        long long bytes = 0;
        bool correct = true;
    };

    SlowLink slow_link()
    {
        const Scenario& s = kScenarios.front();
        const Expected& e = expected.at(s.name);
        std::vector<double> finishes, exits, bytes;
        Measured scratch;
        const int slow_runs = std::max(1, std::min(runs, 3));
        for (int run = 0; run < slow_runs; ++run) {
            const fs::path folder = fresh_folder(s, "slow" + std::to_string(run));
            Plan plan = plan_for(s, e, false);
            plan.throttle_bytes_per_second = kSlowLinkBytesPerSecond;
            const Observation seen = drive(spawn_in_pty({phonsort.string()}, settings_for(s, folder, false), folder), plan);
            check(s, folder, seen, scratch);
            finishes.push_back(std::max(seen.last_byte, seen.wall) - seen.keys_done);
            exits.push_back(seen.wall - seen.keys_done);
            bytes.push_back(static_cast<double>(seen.bytes));
        }
        return {median(finishes), median(exits), static_cast<long long>(median(bytes)), scratch.all_correct};
    }

    struct TmuxRun {
        double wall = -1;
        double cpu = 0;
        bool correct = false;
        std::string problem;
    };

    // The worst case in a real terminal: a detached tmux session, whose pane tmux parses
    // into its own grid. The keys are typed into the pane before phonsort starts.
    TmuxRun tmux_worst_case(const fs::path& self)
    {
        const Scenario& s = kScenarios.front();
        TmuxRun result;
        std::vector<double> walls, cpus;
        const std::string tmux = find_program("tmux");
        const int tmux_runs = std::max(1, std::min(runs, 3));
        result.correct = true;
        for (int run = 0; run < tmux_runs; ++run) {
            const fs::path folder = fresh_folder(s, "tmux" + std::to_string(run));
            const fs::path ready = folder / "ready", done = folder / "result.txt";
            const std::string socket = "phonsort-bench-" + std::to_string(::getpid());
            const std::string base = quoted(tmux) + " -L " + socket + " -f /dev/null ";
            const std::string inner = "env TERM=tmux-256color LC_ALL=C.UTF-8 " + quoted(self.string()) +
                                      " --timed-child " + quoted(done.string()) + " " + quoted(ready.string()) + " " +
                                      quoted(meter.string()) + " " + quoted(phonsort.string());
            const std::string start = base + "new-session -d -s bench -x 80 -y 25 -c " + quoted(folder.string()) +
                                      " " + quoted(inner);
            if (std::system(start.c_str()) != 0) {
                result.problem = "tmux would not start";
                result.correct = false;
                break;
            }
            auto wait_for = [](const fs::path& file, std::chrono::seconds limit) {
                const auto until = Clock::now() + limit;
                while (!fs::exists(file) && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return fs::exists(file);
            };
            bool ok = wait_for(ready, std::chrono::seconds(10));
            if (ok)
                ok = std::system((base + "send-keys -t bench -l " + quoted(s.keys)).c_str()) == 0;
            if (ok)
                ok = wait_for(done, std::chrono::seconds(30));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            [[maybe_unused]] const int killed = std::system((base + "kill-server 2>/dev/null").c_str());
            const char* socket_folder = std::getenv("TMUX_TMPDIR");
            std::error_code ignored;
            fs::remove(fs::path(socket_folder != nullptr && *socket_folder != '\0' ? socket_folder : "/tmp") /
                           ("tmux-" + std::to_string(::getuid())) / socket,
                       ignored);
            if (!ok) {
                result.problem = "the tmux run did not finish";
                result.correct = false;
                break;
            }
            const auto values = read_values(done);
            const auto meter_values = read_values(folder / "meter.txt");
            const long long waits = (meter_values.count("pace_ns") ? meter_values.at("pace_ns") : 0) +
                                    (meter_values.count("other_sleep_ns") ? meter_values.at("other_sleep_ns") : 0);
            walls.push_back(static_cast<double>(values.at("wall_ns") - waits) * 1e-9);
            cpus.push_back(static_cast<double>(values.at("cpu_ns")) * 1e-9);
            if (read_file(folder / "BRIXEL.FON") != expected.at(s.name).directory) {
                result.correct = false;
                result.problem = "BRIXEL.FON differs from the in-process run";
            }
        }
        if (!walls.empty()) {
            result.wall = median(walls);
            result.cpu = median(cpus);
        }
        return result;
    }
};

// Run inside the tmux pane: waits until the keys have been typed into the terminal, then
// times phonsort from fork to exit.
int timed_child(const std::string& result_path, const std::string& ready_path, const std::string& meter,
                const std::string& program)
{
    termios saved{}, quiet{};
    ::tcgetattr(STDIN_FILENO, &saved);
    quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::ofstream(ready_path) << "ready\n";
    pollfd keys{STDIN_FILENO, POLLIN, 0};
    ::poll(&keys, 1, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const fs::path folder = fs::path(result_path).parent_path();
    const std::string meter_file = (folder / "meter.txt").string();
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("LD_PRELOAD", meter.c_str(), 1);
        ::setenv("PHONSORT_BENCH_METER", meter_file.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    rusage usage{};
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    const Clock::time_point end = Clock::now();
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    const long long cpu_ns = (static_cast<long long>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 +
                              usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) *
                             1000;
    const std::string temporary = result_path + ".part";
    std::ofstream(temporary) << "wall_ns " << std::chrono::nanoseconds(end - start).count() << "\ncpu_ns " << cpu_ns
                             << "\nmax_rss_kib " << usage.ru_maxrss << "\nstatus " << status << '\n';
    fs::rename(temporary, result_path);
    return 0;
}

// ---------------------------------------------------------------------------------------
// The table.

std::string machine_line(const fs::path& source)
{
    const std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    std::string commit = "unknown";
    try {
        commit = run_and_capture("git -C " + quoted(source.string()) + " rev-parse --short HEAD 2>/dev/null");
        commit.erase(commit.find_last_not_of("\n") + 1);
        const std::string changes =
            run_and_capture("git -C " + quoted(source.string()) + " status --porcelain --untracked-files=no 2>/dev/null");
        if (!changes.empty())
            commit += " with uncommitted changes";
    } catch (const std::exception&) {
    }
    return format("%s, %u cores (%s), commit %s", date, std::thread::hardware_concurrency(), model.c_str(),
                  commit.c_str());
}

std::string verdict(bool pass)
{
    return pass ? "PASS" : "FAIL";
}

std::string milliseconds(double seconds, int decimals = 2)
{
    return format("%.*f", decimals, seconds * 1e3);
}

}

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--timed-child")
        return timed_child(argv[2], argv[3], argv[4], argv[5]);

    Bench bench;
    bool keep = false;
    std::string timeline;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc)
            bench.runs = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--keep")
            keep = true;
        else if (argument == "--timeline" && i + 1 < argc)
            timeline = argv[++i];
        else {
            std::cerr << "usage: run_bench [--runs N] [--keep] [--timeline worst|hardcopy|typical|menu]\n";
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    char work_template[] = "/tmp/phonsort-bench-XXXXXX";
    if (::mkdtemp(work_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    bench.work = work_template;

    try {
        std::cerr << "phonsort benchmark: " << bench.runs << " runs per scenario, work in " << bench.work << '\n';
        bench.make_inputs();
        std::cerr << "  in-process runs (Google Benchmark) ...\n";
        bench.run_inprocess();
        if (!timeline.empty()) {
            bench.print_timeline(timeline);
            if (!keep)
                fs::remove_all(bench.work);
            return 0;
        }
        for (const Scenario& s : kScenarios) {
            std::cerr << "  " << s.title << " ...\n";
            bench.measure(s);
        }
        std::cerr << "  worst case and menu without the spooler lookup ...\n";
        bench.measure(kScenarios.front(), {{"PHONSORT_LPT1", "none"}}, "worst-no-spooler");
        bench.measure(kScenarios.back(), {{"PHONSORT_LPT1", "none"}}, "menu-no-spooler");
        std::cerr << "  slow link ...\n";
        const Bench::SlowLink slow = bench.slow_link();
        std::cerr << "  tmux ...\n";
        const Bench::TmuxRun tmux = bench.tmux_worst_case(fs::canonical("/proc/self/exe"));
        std::cerr << "  start-up comparisons ...\n";
        const auto [floor, floor_rss] = bench.process_floor();

        auto& m = bench.measured;
        auto& e = bench.expected;
        auto row = [&](const std::string& label, auto cell) {
            std::string line = "| " + label + " |";
            for (const Scenario& s : kScenarios)
                line += " " + cell(s, m.at(s.name), e.at(s.name)) + " |";
            std::cout << line << '\n';
        };

        std::cout << "\n## phonsort benchmark\n\n" << machine_line(bench.source) << "; median of " << bench.runs
                  << " runs; terminal: " << TerminalModel::kColumns << "x" << TerminalModel::kRows
                  << " pty, TERM=xterm-256color, C.UTF-8\n\n";
        std::string header = "| figure (bound in brackets) |";
        std::string rule = "|---|";
        for (const Scenario& s : kScenarios) {
            header += " " + s.title + " |";
            rule += "---|";
        }
        std::cout << header << '\n' << rule << '\n';
        row("wall ms, start to exit, waits left out [in-process run, no presentation]", [](const Scenario&, const Measured& x, const Expected& y) {
            return milliseconds(median(x.wall)) + " [" + milliseconds(y.inprocess_seconds, 3) + "]";
        });
        row("deliberate waits ms: tone wait + \"Finished\" pacing", [](const Scenario&, const Measured& x, const Expected&) {
            return milliseconds(median(x.tone_wait), 1) + " + " + milliseconds(median(x.pace), 1);
        });
        row("CPU ms, user+sys", [](const Scenario&, const Measured& x, const Expected&) { return milliseconds(median(x.cpu)); });
        row("terminal bytes [final screen, minimal presenter]", [](const Scenario&, const Measured& x, const Expected& y) {
            return format("%.0f [%ld]", median(x.bytes), y.lower_bound_bytes);
        });
        row("terminal write calls [frames the program forces]", [](const Scenario&, const Measured& x, const Expected& y) {
            return format("%.0f [%d]", median(x.writes), y.forced_presents);
        });
        row("peak memory KiB, ru_maxrss", [](const Scenario&, const Measured& x, const Expected&) {
            return format("%.0f", median(x.rss));
        });
        row("first complete menu ms after start", [](const Scenario&, const Measured& x, const Expected&) {
            return milliseconds(median(x.menu));
        });
        row("CPU s over 5 s at a key wait (wake-ups)", [](const Scenario& s, const Measured& x, const Expected&) {
            return format("%.3f (%lld) at the %s", x.idle.idle_cpu, x.idle.idle_wakeups, s.idle_wait.c_str());
        });
        auto traced = [](const Measured& x) { return x.trace.main_thread_calls > 0; };
        row("storage read: bytes / calls [bound]", [&](const Scenario& s, const Measured& x, const Expected& y) {
            if (!traced(x))
                return std::string("not traced");
            const int bound_calls = y.read_bytes == 0 ? 0 : (s.printer_file ? 2 : 1);
            return format("%lld / %lld [%ld / %d]", x.trace.storage_reads.bytes, x.trace.storage_reads.calls, y.read_bytes,
                          bound_calls);
        });
        row("storage written: bytes / calls [bound]", [&](const Scenario&, const Measured& x, const Expected& y) {
            if (!traced(x))
                return std::string("not traced");
            return format("%lld / %lld [%ld / %d]", x.trace.storage_writes.bytes, x.trace.storage_writes.calls,
                          y.written_bytes, y.written_bytes == 0 ? 0 : 2);
        });
        row("storage flushes: file + folder [bound]", [&](const Scenario&, const Measured& x, const Expected& y) {
            if (!traced(x))
                return std::string("not traced");
            return format("%lld + %lld [%d]", x.trace.storage_flushes.calls, x.trace.folder_flushes.calls,
                          y.written_bytes == 0 ? 0 : 4);
        });
        row("other storage calls (open, lock, length, close, remove)", [&](const Scenario&, const Measured& x, const Expected&) {
            if (!traced(x))
                return std::string("not traced");
            return format("%lld", x.trace.storage_other.calls);
        });

        std::cout << "\nReal terminal (tmux " << "detached pane), worst case: ";
        if (tmux.wall >= 0)
            std::cout << milliseconds(tmux.wall) << " ms wall, " << milliseconds(tmux.cpu) << " ms CPU (median of "
                      << std::max(1, std::min(bench.runs, 3)) << ")" << (tmux.correct ? "" : "; " + tmux.problem) << '\n';
        else
            std::cout << "not measured: " << tmux.problem << '\n';
        std::cout << "Slow link (pty read at " << kSlowLinkBytesPerSecond << " bytes/s), worst case: finished "
                  << format("%.2f", slow.after_last_key) << " s after the last key (process exit at "
                  << format("%.2f", slow.exit_after_key) << " s), " << slow.bytes << " bytes"
                  << (slow.correct ? "" : "; the run was not correct") << '\n';

        const Measured& worst = m.at("worst");
        const Expected& worst_bound = e.at("worst");
        const double worst_wall = median(worst.wall);
        const double worst_bytes = median(worst.bytes);
        const double worst_rss = median(worst.rss);
        const double menu_frame = median(m.at("menu").menu);
        double idle_max = 0;
        for (const Scenario& s : kScenarios)
            idle_max = std::max(idle_max, m.at(s.name).idle.idle_cpu);

        std::cout << "\n| budget | measured | limit | result |\n|---|---|---|---|\n";
        std::cout << "| worst case wall <= 3x in-process | " << milliseconds(worst_wall) << " ms = "
                  << format("%.1fx", worst_wall / worst_bound.inprocess_seconds) << " | "
                  << milliseconds(3 * worst_bound.inprocess_seconds) << " ms | "
                  << verdict(worst_wall <= 3 * worst_bound.inprocess_seconds) << " |\n";
        std::cout << "| worst case terminal bytes <= 4x final screen | " << format("%.0f", worst_bytes) << " = "
                  << format("%.1fx", worst_bytes / static_cast<double>(worst_bound.lower_bound_bytes)) << " | "
                  << 4 * worst_bound.lower_bound_bytes << " | "
                  << verdict(worst_bytes <= 4.0 * static_cast<double>(worst_bound.lower_bound_bytes)) << " |\n";
        std::cout << "| worst case peak memory < 4 MiB | " << format("%.0f KiB", worst_rss) << " | 4096 KiB | "
                  << verdict(worst_rss < 4096) << " |\n";
        std::cout << "| menu complete <= 5 ms after start | " << milliseconds(menu_frame) << " ms | 5 ms | "
                  << verdict(menu_frame >= 0 && menu_frame <= 0.005) << " |\n";
        std::cout << "| CPU over 5 s at a key wait = 0.00 s | " << format("%.3f s (worst of 4 waits)", idle_max)
                  << " | 0.005 s | " << verdict(idle_max < 0.005) << " |\n";
        std::cout << "| slow link finishes <= 2 s after the last key | " << format("%.2f s", slow.after_last_key)
                  << " | 2 s | " << verdict(slow.after_last_key <= 2.0) << " |\n";

        std::cout << "\nWhere it goes (medians; the phases are marked inside phonsort by the preloaded meter: its "
                     "code starts, first and last terminal write, exit):\n";
        std::cout << format("- process start in this harness: /bin/true %s ms from fork to exit seen, peak memory %.0f "
                            "KiB; phonsort's own code starts %s ms after the fork; complete menu on the terminal %s ms, "
                            "%s ms with PHONSORT_LPT1=none\n",
                            milliseconds(floor).c_str(), floor_rss, milliseconds(median(m.at("menu").phase_start)).c_str(),
                            milliseconds(menu_frame).c_str(), milliseconds(median(m.at("menu-no-spooler").menu)).c_str());
        std::cout << format("- one presenter frame over the worst case's screen (in-process): %s us after a progress "
                            "line changed, %s us when nothing changed\n",
                            format("%.1f", bench.presenter_changed * 1e6).c_str(),
                            format("%.1f", bench.presenter_unchanged * 1e6).c_str());
        auto describe = [&](const std::string& title, const Measured& x, const Expected& y, bool with_trace, bool printer) {
            std::cout << format("- %s: wall %s ms (min %s) = start %s (exec, loading) + start-up %s (to the first "
                                "terminal write) + run %s (to the last terminal write) + end %s (to the exit); CPU of "
                                "the main thread in these: %s, %s, %s ms; of the whole process %s ms\n",
                                title.c_str(), milliseconds(median(x.wall)).c_str(),
                                milliseconds(*std::min_element(x.wall.begin(), x.wall.end())).c_str(),
                                milliseconds(median(x.phase_start)).c_str(), milliseconds(median(x.phase_startup)).c_str(),
                                milliseconds(median(x.phase_run)).c_str(), milliseconds(median(x.phase_end)).c_str(),
                                milliseconds(median(x.main_cpu_startup)).c_str(),
                                milliseconds(median(x.main_cpu_run)).c_str(), milliseconds(median(x.main_cpu_end)).c_str(),
                                milliseconds(median(x.cpu)).c_str());
            if (y.cold_seconds >= 0)
                std::cout << format("  the work in-process on its first run in a fresh process: %s ms\n",
                                    milliseconds(y.cold_seconds, 3).c_str());
            std::cout << format("  run: the work in-process %s ms, %s ms with a display that copies each of the %d "
                                "images it is handed; storage calls %s ms (%.0f calls) and flushes %s ms; terminal "
                                "writes %s ms; other descriptors %s ms (%.0f calls); pthread_create %s ms, "
                                "pthread_join %s ms; waiting on condition variables (the tone player) %s ms in the run, %s ms in the end\n",
                                milliseconds(y.inprocess_seconds, 3).c_str(), milliseconds(y.copying_seconds, 3).c_str(),
                                y.forced_presents + y.due_presents, milliseconds(median(x.storage_s)).c_str(),
                                median(x.storage_calls), milliseconds(median(x.flush_s)).c_str(),
                                milliseconds(median(x.terminal_s)).c_str(), milliseconds(median(x.other_s)).c_str(),
                                median(x.other_calls), milliseconds(median(x.thread_start_s)).c_str(),
                                milliseconds(median(x.thread_join_s)).c_str(), milliseconds(median(x.cond_wait_run_s)).c_str(),
                                milliseconds(median(x.cond_wait_end_s)).c_str());
            if (!x.main_cpu_finish.empty())
                std::cout << format("  the \"Finished\" repeats took %s ms of the main thread's CPU besides their "
                                    "sleeps\n",
                                    milliseconds(median(x.main_cpu_finish)).c_str());
            if (y.core_read_bytes > 0)
                std::cout << format("  storage: the core itself asks for %ld bytes read and %ld written (the fake "
                                    "storage's count), against %ld and %ld the work needs\n",
                                    y.core_read_bytes, y.core_written_bytes, y.read_bytes, y.written_bytes);
            std::cout << format("  terminal: %.0f bytes in %.0f writes, %d frames forced and %d paced ones asked for; "
                                "the final-screen bound:%s; peak memory %.0f KiB\n",
                                median(x.bytes), median(x.writes), y.forced_presents, y.due_presents,
                                y.lower_bound_detail.c_str(), median(x.rss));
            if (with_trace && x.trace.main_thread_calls > 0) {
                std::string top;
                for (std::size_t i = 0; i < x.trace.main_thread_top.size() && i < 6; ++i)
                    top += format("%s%s %lld", i ? ", " : "", x.trace.main_thread_top[i].first.c_str(),
                                  x.trace.main_thread_top[i].second);
                std::cout << format("  traced: %lld system calls on the main thread (%s), %lld on other threads",
                                    x.trace.main_thread_calls, top.c_str(), x.trace.other_thread_calls);
                if (printer)
                    std::cout << format("; the printer file got %lld bytes in %lld writes", x.trace.printer_writes.bytes,
                                        x.trace.printer_writes.calls);
                std::cout << '\n';
            }
            if (!x.all_correct)
                for (const std::string& problem : x.problems)
                    std::cout << "  WARNING: " << problem << '\n';
        };
        for (const Scenario& s : kScenarios)
            describe(s.title, m.at(s.name), e.at(s.name), true, s.printer_file);
        describe("worst case with PHONSORT_LPT1=none (no spooler lookup)", m.at("worst-no-spooler"), e.at("worst"), false,
                 false);
        describe("menu alone with PHONSORT_LPT1=none", m.at("menu-no-spooler"), e.at("menu"), false, false);
        for (const Scenario& s : kScenarios) {
            const std::vector<MemoryPart>& parts = m.at(s.name).idle.memory;
            if (s.name != "worst" && s.name != "hardcopy")
                continue;
            std::string memory;
            long total = 0;
            for (const auto& part : parts)
                total += part.kib;
            for (std::size_t i = 0; i < parts.size() && i < 10; ++i)
                memory += format("%s%s %ld", i ? ", " : "", parts[i].what.c_str(), parts[i].kib);
            std::cout << format("- resident memory at the %s's %s: %ld KiB (%s KiB)\n", s.title.c_str(),
                                s.idle_wait.c_str(), total, memory.c_str());
        }
    } catch (const std::exception& error) {
        std::cerr << "run_bench: " << error.what() << " (work kept in " << bench.work << ")\n";
        return 1;
    }
    if (!keep)
        fs::remove_all(bench.work);
    return 0;
}
