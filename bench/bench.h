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
    double inprocess_seconds = 0;
    double cold_seconds = -1;    // the first run in a fresh process (the first scenario only)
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

// A run against what it cannot avoid, measured side by side: the whole run; the start of a
// minimal static program in the same harness; the storage calls and flushes the run itself
// made (its reads and writes, its flushes, and the journal's creation and removal); and,
// for a run that prints its listing to a file, the listing's bytes written to a file in one
// call. Nothing of the program's own work counts as unavoidable.
struct BoundPair {
    double whole = 0, start = 0, storage = 0, listing = 0;  // s
    // The same I/O done by a program that does nothing else (io_floor.cpp), metered alike:
    // its whole run and its own storage calls, held to the same kind of bound.
    double io_whole = 0, io_storage = 0;  // s
    double floor() const { return start + storage + listing; }
    double ratio() const { return whole / floor(); }
    double io_ratio() const { return io_whole / (start + io_storage + listing); }
};

// One budget: a scenario's pairs and the ratio they are held to.
struct Bound {
    std::string scenario;
    std::vector<BoundPair> pairs;
    static constexpr double kLimit = 1.5;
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
    fs::path inprocess = INPROCESS_BENCH;
    fs::path meter = SLEEP_METER;
    fs::path minimal = MINIMAL_START;
    fs::path io_floor = IO_FLOOR;
    fs::path source = SOURCE_DIR;
    int runs = 7;
    std::map<std::string, Expected> expected;
    std::map<std::string, Measured> measured;
    double presenter_changed = 0, presenter_unchanged = 0;  // s per frame

    // The scenarios' directory files, and what the in-process runs expect of each.
    void make_inputs();
    void run_inprocess();
    // The metered runs of a scenario and the idle run.
    void measure(const Scenario& s);
    // Three pairs per run of the scenario, taken in turn.
    Bound paired_bound(const Scenario& s);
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
    // The scenario's input and output alone, by io_floor, metered: its wall time and its storage calls' time.
    std::pair<double, double> io_floor_run(const Scenario& s, int run);
    // One metered run; its figures are added to m.
    void metered_run(const Scenario& s, const fs::path& folder, const std::map<std::string, std::string>& settings,
                     Measured& m) const;
    void idle_run(const Scenario& s, Measured& m) const;
    // The listing's bytes written to a new file in the folder in one call: the time of that call.
    double listing_write(const Scenario& s, const fs::path& folder) const;
};

// Run inside the tmux pane: waits until the keys have been typed into the terminal, then
// times phonsort from fork to exit.
int timed_child(const std::string& result_path, const std::string& ready_path, const std::string& meter,
                const std::string& program);

// The budgets alone: their lines and their terms.
void print_bounds(const std::vector<Bound>& bounds);
// The table and the breakdown below it.
void print_report(const Bench& bench, const SlowLink& slow, const TmuxRun& tmux, std::pair<double, double> floor,
                  const std::vector<Bound>& bounds);

}
