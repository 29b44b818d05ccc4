// The worst case beyond the plain pseudo-terminal: read at a slow link's pace, and in a
// real terminal (tmux).

#include <sys/resource.h>
#include <sys/wait.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench.h"

namespace phonsort::bench {

// Medians over one to three runs: a runs of 10 gives 3, a runs of 0 gives 1. One scratch record
// goes through every check, and its all_correct is the verdict returned for them together.
SlowLink Bench::slow_link()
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
        // The program can exit while the throttled reader still has output to fetch, so the later
        // of the last byte and the exit counts as the finish. Both are measured from the moment
        // the keys had been typed.
        finishes.push_back(std::max(seen.last_byte, seen.wall) - seen.keys_done);
        exits.push_back(seen.wall - seen.keys_done);
        bytes.push_back(static_cast<double>(seen.bytes));
    }
    return {median(finishes), median(exits), static_cast<long long>(median(bytes)), scratch.all_correct};
}

namespace {

// Looks for the file every 5 ms, and once more after the limit. Only existence is tested, so a
// file whose contents matter must appear already complete.
bool wait_for(const fs::path& file, std::chrono::seconds limit)
{
    const auto until = Clock::now() + limit;
    while (!fs::exists(file) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fs::exists(file);
}

// One detached session of a server of its own, started in the folder; the keys typed into
// the pane once the child is ready; the server ended once the child has written its result.
// Empty when it finished, else what went wrong.
std::string run_in_tmux(const std::string& tmux, const fs::path& folder, const std::string& inner,
                        const std::string& keys, const fs::path& ready, const fs::path& done)
{
    // The process id gives each bench process its own tmux server, apart from one the user is
    // running, and /dev/null as configuration keeps personal settings out.
    const std::string socket = "phonsort-bench-" + std::to_string(::getpid());
    const std::string base = quoted(tmux) + " -L " + socket + " -f /dev/null ";
    const std::string start =
        base + "new-session -d -s bench -x 80 -y 25 -c " + quoted(folder.string()) + " " + quoted(inner);
    if (std::system(start.c_str()) != 0)
        return "tmux would not start";
    // Each step runs only if the one before it worked, but control still reaches kill-server
    // below, so a failed run does not leave its server going. The -l flag sends the keys literally
    // instead of looking them up as key names.
    bool ok = wait_for(ready, std::chrono::seconds(10));
    if (ok)
        ok = std::system((base + "send-keys -t bench -l " + quoted(keys)).c_str()) == 0;
    if (ok)
        ok = wait_for(done, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    [[maybe_unused]] const int killed = std::system((base + "kill-server 2>/dev/null").c_str());
    // tmux keeps its sockets in a tmux-UID folder under TMUX_TMPDIR, or under /tmp when that is
    // unset or empty. The error code keeps a socket that is already gone from throwing.
    const char* socket_folder = std::getenv("TMUX_TMPDIR");
    std::error_code ignored;
    fs::remove(fs::path(socket_folder != nullptr && *socket_folder != '\0' ? socket_folder : "/tmp") /
                   ("tmux-" + std::to_string(::getuid())) / socket,
               ignored);
    return ok ? "" : "the tmux run did not finish";
}

}

TmuxRun Bench::tmux_worst_case(const fs::path& self)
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
        const std::string inner = "env TERM=tmux-256color LC_ALL=C.UTF-8 " + quoted(self.string()) +
                                  " --timed-child " + quoted(done.string()) + " " + quoted(ready.string()) + " " +
                                  quoted(meter.string()) + " " + quoted(phonsort.string());
        result.problem = run_in_tmux(tmux, folder, inner, s.keys, ready, done);
        if (!result.problem.empty()) {
            result.correct = false;
            break;
        }
        const auto values = read_values(done);
        const auto meter_values = read_values(folder / "meter.txt");
        // Sleeps reported by the meter are taken off the wall time: 1,500,000,000 ns with
        // 1,200,000,000 ns of waits counts as 0.3 s. A name absent from the meter's file counts as
        // zero. CPU time needs no such correction, as sleeping uses none.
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

// Runs inside the tmux pane as the parent of the measured program. The terminal is made quiet
// before the ready file appears, because run_in_tmux sends the keys as soon as it sees that file.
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
    // poll only watches for input and reads nothing, so the keys stay queued for the program. The
    // short sleep after it lets the rest of them arrive before the clock starts.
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
    // Whole seconds become microseconds before the sum is scaled: 250,000 us of user and 50,000 us
    // of system time give 300,000,000 ns.
    const long long cpu_ns = (static_cast<long long>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 +
                              usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) *
                             1000;
    // run_in_tmux takes the result file's existence as the end of the run, so the values are
    // written under another name and renamed once the stream has closed.
    const std::string temporary = result_path + ".part";
    std::ofstream(temporary) << "wall_ns " << std::chrono::nanoseconds(end - start).count() << "\ncpu_ns " << cpu_ns
                             << "\nmax_rss_kib " << usage.ru_maxrss << "\nstatus " << status << '\n';
    fs::rename(temporary, result_path);
    return 0;
}

}
