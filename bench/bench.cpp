/*
 * Runs the phonsort binary in a pty and turns what comes back into timings and correctness
 * problems. Input files and expectations have to exist before a scenario is measured, because a
 * run copies its input from the work folder and is compared with the expected map. A measurement
 * goes from a fresh folder and its settings through a key plan to drive, then to the check, and
 * its figures are appended to the scenario's Measured entry. Metered runs give the timing samples;
 * one further run without the meter gives the idle observation.
 */
#include "bench.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace phonsort::bench {

void Bench::make_inputs()
{
    for (const Scenario& s : kScenarios) {
        std::string command = quoted(sample_tool.string());
        // Options join the command unquoted, so the shell splits them on spaces; the paths around
        // them are quoted.
        for (const std::string& option : s.sample_options)
            command += " " + option;
        command += " " + quoted(input_of(s).string()) + " >/dev/null";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("the sample generator failed: " + command);
    }
}

// One child process handles the whole scenario list. Its standard output carries the numbers, one
// "what name value..." line at a time, while screens and files arrive through the dump folder. It
// reads the generated input files, so make_inputs has to come first.
void Bench::work_out_expected()
{
    const fs::path dump = work / "expected";
    fs::create_directories(dump);
    std::string command = quoted(expected_runs.string()) + " --dump " + quoted(dump.string());
    for (const Scenario& s : kScenarios)
        command += " --scenario " + s.name + " " + quoted(input_of(s).string()) + " " + quoted(s.keys) + " " +
                   std::to_string(s.idle_keys);
    command += " 2>" + quoted((work / "expected.log").string());
    std::istringstream lines(run_and_capture(command));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string what, name;
        fields >> what >> name;
        Expected& e = expected[name];
        if (what == "lower_bound") {
            fields >> e.lower_bound_bytes;
            // Takes the rest of the line as text, leading space included: " fill=... moves=...".
            std::getline(fields, e.lower_bound_detail);
        } else if (what == "presents") {
            fields >> e.forced_presents >> e.due_presents;
        } else if (what == "storage") {
            // The order has to match the line expected_runs prints: what the work must move first,
            // then what the core asked its storage for.
            fields >> e.read_bytes >> e.written_bytes >> e.journal_bytes >> e.core_read_bytes >> e.core_written_bytes;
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

namespace {

// Opening read-only is enough for fsync and lets the same function serve folders, which cannot be
// opened for writing.
void flush_to_disk(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0)
        throw std::runtime_error("cannot flush " + path.string());
    ::close(fd);
}

// What the meter left in the run's folder, as numbers.
std::map<std::string, double> meter_values(const fs::path& folder)
{
    std::map<std::string, double> v;
    for (const auto& [key, value] : read_values(folder / "meter.txt"))
        v[key] = static_cast<double>(value);
    return v;
}

// The time the meter found in the storage calls: reads, writes, flushes, and the
// journal's creation and removal.
double storage_seconds(std::map<std::string, double>& v)
{
    // Indexing with [] makes a name absent from the meter's file count as zero. It also inserts
    // that zero into v, which is why v cannot be const.
    return (v["storage_read_ns"] + v["storage_write_ns"] + v["file_flush_ns"] + v["folder_flush_ns"] +
            v["journal_create_ns"] + v["journal_remove_ns"]) * 1e-9;
}

}

// A fresh folder holding the scenario's directory file, and nothing else, on the disk: a
// user's file is at rest before a run, not a copy still waiting to be written, whose
// writing would fall into the run's flushes and slow the machine around them.
fs::path Bench::fresh_folder(const Scenario& s, const std::string& label) const
{
    const fs::path folder = work / "runs" / (s.name + "-" + label);
    // Clears leftovers under the same label, such as an old journal or printer.out, which would
    // otherwise reach the new run and its check.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(input_of(s), folder / "BRIXEL.FON");
    // Contents first, then the folder's entry for the file, then the parent's entry for the new
    // folder.
    flush_to_disk(folder / "BRIXEL.FON");
    flush_to_disk(folder);
    flush_to_disk(folder.parent_path());
    return folder;
}

std::map<std::string, std::string> Bench::settings_for(const Scenario& s, const fs::path& folder, bool metered) const
{
    std::map<std::string, std::string> settings;
    // The same flag decides in check whether printer.out is compared.
    if (s.printer_file)
        settings["PHONSORT_LPT1"] = (folder / "printer.out").string();
    if (metered) {
        settings["LD_PRELOAD"] = meter.string();
        settings["PHONSORT_BENCH_METER"] = (folder / "meter.txt").string();
    }
    return settings;
}

// Without idle, the keys go in ahead or, for keys_after_menu, once the menu is complete. With
// idle, they are split at idle_keys whatever that flag says: "ny " with 2 gives "ny" before the
// wait and " " after it; "e" with 0 gives nothing before and "e" after. The plan points into e, so
// e must outlive it.
Plan Bench::plan_for(const Scenario& s, const Expected& e, bool with_idle) const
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

void Bench::check(const Scenario& s, const fs::path& folder, const Observation& seen, Measured& m) const
{
    const Expected& e = expected.at(s.name);
    std::vector<std::string> problems;
    // The status is the raw wait status, so a plain exit code of 1 is reported as 256.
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
    // A problem repeated over several runs is listed once per scenario, while all_correct stays
    // false from the first failure on.
    for (const std::string& problem : problems)
        if (std::find(m.problems.begin(), m.problems.end(), problem) == m.problems.end())
            m.problems.push_back(problem);
    if (!problems.empty())
        m.all_correct = false;
}

// Runs lacking the key are skipped, so the result can be shorter than the number of runs and its
// positions need not match run numbers.
std::vector<double> Measured::values(const std::string& key) const
{
    std::vector<double> found;
    for (const auto& run : meter)
        if (const auto value = run.find(key); value != run.end())
            found.push_back(value->second);
    return found;
}

void Bench::measure(const Scenario& s)
{
    Measured& m = measured[s.name];
    for (int run = 0; run < runs; ++run) {
        const fs::path folder = fresh_folder(s, "run" + std::to_string(run));
        metered_run(s, folder, settings_for(s, folder, true), m);
    }
    idle_run(s, m);
}

void Bench::metered_run(const Scenario& s, const fs::path& folder, const std::map<std::string, std::string>& settings,
                        Measured& m) const
{
    const Observation seen = drive(spawn_in_pty({phonsort.string()}, settings, folder), plan_for(s, expected.at(s.name), false));
    check(s, folder, seen, m);
    std::map<std::string, double> v = meter_values(folder);
    // Time slept on purpose, taken out of both the run phase and the wall figure.
    const double waits = (v["pace_ns"] + v["other_sleep_ns"]) * 1e-9;
    const double start_ns = static_cast<double>(seen.start_ns);
    // The four phases add up to the wall time less the waits. With loading at 1 ms, first write at
    // 3, last write at 103, waits of 80 and a wall of 105, they are 1 + 2 + 20 + 2 = 25 ms, which
    // is 105 - 80. The meter's stamps and start_ns must share one clock for this to hold.
    v["phase_start_s"] = (v["loaded_at_ns"] - start_ns) * 1e-9;
    v["phase_startup_s"] = (v["first_write_at_ns"] - v["loaded_at_ns"]) * 1e-9;
    v["phase_run_s"] = (v["last_write_at_ns"] - v["first_write_at_ns"]) * 1e-9 - waits;
    v["phase_end_s"] = seen.wall - (v["last_write_at_ns"] - start_ns) * 1e-9;
    v["main_cpu_startup_s"] = v["main_cpu_at_first_write_ns"] * 1e-9;
    v["main_cpu_run_s"] = (v["main_cpu_at_last_write_ns"] - v["main_cpu_at_first_write_ns"]) * 1e-9;
    v["main_cpu_end_s"] = (v["main_cpu_at_exit_ns"] - v["main_cpu_at_last_write_ns"]) * 1e-9;
    // Without a recorded first pace the key is left out, so values() skips the run instead of
    // counting the CPU since process start as finishing time.
    if (v["main_cpu_at_first_pace_ns"] > 0)
        v["main_cpu_finish_s"] = (v["main_cpu_at_last_write_ns"] - v["main_cpu_at_first_pace_ns"]) * 1e-9;
    v["storage_s"] = storage_seconds(v);
    m.wall.push_back(seen.wall - waits);
    m.cpu.push_back(seen.cpu);
    m.menu.push_back(seen.menu);
    m.bytes.push_back(static_cast<double>(seen.bytes));
    m.rss.push_back(static_cast<double>(seen.max_rss_kib));
    // Comes last because the move gives up v's contents.
    m.meter.push_back(std::move(v));
}

// Idle at a key wait, once.
void Bench::idle_run(const Scenario& s, Measured& m) const
{
    const fs::path folder = fresh_folder(s, "idle");
    // No meter is loaded here, and the timing vectors get no sample from this run; its observation
    // is kept whole in m.idle. Its outcome still counts towards the scenario's correctness.
    m.idle = drive(spawn_in_pty({phonsort.string()}, settings_for(s, folder, false), folder),
                   plan_for(s, expected.at(s.name), true));
    check(s, folder, m.idle, m);
}

// The default plan has no keys and no screens to wait for. The two medians are taken separately,
// so they may come from different runs.
std::pair<double, double> Bench::process_floor() const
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
}
