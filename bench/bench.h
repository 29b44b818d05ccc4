#pragma once

// The benchmark's runs: the scenarios, what the in-process runs expect of each, and what
// the pty runs measured. Bench runs them; report.cpp prints the table.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "pty_run.h"

namespace phonsort::bench {

constexpr long kSlowLinkBytesPerSecond = 9600;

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

inline const std::vector<Scenario> kScenarios = {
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
    long printed_bytes = 0;
};

struct Measured {
    std::vector<double> wall, cpu, menu, bytes, rss;  // per run; wall leaves the deliberate waits out
    // Per run: the meter's values (sleep_meter.cpp), and worked out from them, in seconds,
    // where the wall time goes: start (exec and loading), start-up (to the first terminal
    // write), the run (to the last terminal write, waits left out), the end (to the exit),
    // and the main thread's CPU in each.
    std::vector<std::map<std::string, double>> meter;
    Observation idle;
    bool all_correct = true;
    std::vector<std::string> problems;

    std::vector<double> values(const std::string& key) const;
    double median_of(const std::string& key) const { return median(values(key)); }
};

// A budget against the floor, measured head to head: phonsort and io_floor, each in a pty
// of its own over a fresh folder, run in turn, the one that goes first changing every
// round. Wall times from the fork to the exit seen, no meter in either.
struct HeadToHead {
    std::string scenario;
    double limit = 0;
    std::vector<double> program, floor;  // s, pair by pair
    std::vector<double> preparations;    // s, each run's folder made and flushed by the harness
    std::vector<double> ratios() const;
    std::vector<double> gaps() const;    // s, program less floor
};

// What a busy machine cannot move: counts of the whole process, phonsort's and the floor's.
struct Gate {
    std::string what;
    long long program = 0, floor = 0, limit = 0;  // no limit: a figure printed beside the gates
};

// The system calls of a whole run, by name, as strace -c -f counts them.
struct SystemCalls {
    long long total = 0;
    std::vector<std::pair<std::string, long long>> by_call;  // most first
};

struct SlowLink {
    double after_last_key = 0;  // s, last key to the last byte on the terminal (or exit, if later)
    double exit_after_key = 0;
    long long bytes = 0;
    bool correct = true;
};

struct TmuxRun {
    double wall = -1;
    double cpu = 0;
    bool correct = false;
    std::string problem;
};

class Bench {
public:
    fs::path work;
    fs::path phonsort = PHONSORT_BINARY;
    fs::path sample_tool = SAMPLE_TOOL;
    fs::path expected_runs = EXPECTED_RUNS;
    fs::path meter = SLEEP_METER;
    fs::path no_sleep = NO_SLEEP;
    fs::path io_floor = IO_FLOOR;
    fs::path source = SOURCE_DIR;
    int runs = 7;
    int pairs = 40;
    std::map<std::string, Expected> expected;
    std::map<std::string, Measured> measured;
    std::map<std::string, SystemCalls> program_calls, floor_calls;  // by scenario
    // The head-to-head runs' folders made and flushed by the harness, s each: how busy the disk was.
    std::vector<double> preparations;

    // The scenarios' directory files, and what the in-process runs expect of each.
    void make_inputs();
    void work_out_expected();
    // The metered runs of a scenario and the idle run.
    void measure(const Scenario& s);
    // The scenario head to head with the floor, pair by pair.
    HeadToHead head_to_head(const Scenario& s, double limit);
    // The gates: system calls of the worst case and of the worst case with its listing,
    // and the worst case's instructions, each beside the floor's.
    std::vector<Gate> gates();
    // The smallest process this harness can run, /bin/true: wall time and peak memory.
    std::pair<double, double> process_floor() const;
    SlowLink slow_link();
    // The worst case in a real terminal: a detached tmux session, whose pane tmux parses
    // into its own grid. The keys are typed into the pane before phonsort starts.
    TmuxRun tmux_worst_case(const fs::path& self);

private:
    fs::path input_of(const Scenario& s) const { return work / (s.name + ".input.fon"); }
    fs::path fresh_folder(const Scenario& s, const std::string& label) const;
    std::map<std::string, std::string> settings_for(const Scenario& s, const fs::path& folder, bool metered) const;
    Plan plan_for(const Scenario& s, const Expected& e, bool with_idle) const;
    void check(const Scenario& s, const fs::path& folder, const Observation& seen, Measured& m) const;
    // io_floor doing the scenario's input and output, and nothing else.
    std::vector<std::string> floor_command(const Scenario& s) const;
    // One unmetered run in a pty, the keys typed ahead; its wall time.
    double timed_run(const Scenario& s, bool floor, int round);
    SystemCalls traced_calls(const Scenario& s, bool floor);
    long long instructions(const Scenario& s, bool floor);
    // One metered run; its figures are added to m.
    void metered_run(const Scenario& s, const fs::path& folder, const std::map<std::string, std::string>& settings,
                     Measured& m) const;
    void idle_run(const Scenario& s, Measured& m) const;
};

// Run inside the tmux pane: waits until the keys have been typed into the terminal, then
// times phonsort from fork to exit.
int timed_child(const std::string& result_path, const std::string& ready_path, const std::string& meter,
                const std::string& program);

// The budgets and the gates alone.
void print_budgets_against_floor(const std::vector<HeadToHead>& budgets, const std::vector<Gate>& gates);
// The table and the breakdown below it.
void print_report(const Bench& bench, const SlowLink& slow, const TmuxRun& tmux, std::pair<double, double> floor,
                  const std::vector<HeadToHead>& budgets, const std::vector<Gate>& gates);

}
