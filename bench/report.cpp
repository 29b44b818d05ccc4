// The table `make bench` prints: the figures of each scenario with their bounds, the
// budgets, then where the time, bytes and memory go.

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "bench.h"

namespace phonsort::bench {

namespace {

// Turns figures already gathered into Markdown tables and bullet lines on standard output, and
// starts no run of phonsort itself. There are two ways in: the full report, which reads its rows
// from Bench, and a short one that needs only the head-to-head pairs and the gates. Nearly every
// table walks kScenarios and looks each name up in the measured and expected results with at(), so
// both must be filled for each scenario first. Times are held in seconds, or in nanoseconds under
// the meter's _ns keys, and become milliseconds only as they are printed. The heading alone looks
// outside, at the clock, /proc/cpuinfo and git.
std::string machine_line(const fs::path& source)
{
    const std::time_t now = std::time(nullptr);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    // The first match is enough, since the kernel repeats the entry for each logical CPU. Where
    // there is no such entry, the default text stays.
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) {
            // The line reads "model name", a tab, a colon, a space and the text, so two characters
            // past the colon the name begins.
            model = line.substr(line.find(':') + 2);
            break;
        }
    // This stands if the first git call throws. If only the second throws, the commit already read
    // is kept, without the note on changes.
    std::string commit = "unknown";
    try {
        commit = run_and_capture("git -C " + quoted(source.string()) + " rev-parse --short HEAD 2>/dev/null");
        // Cuts the trailing newline: for "a1b2c3d\n" the last other character is at 6, so erasing
        // starts at 7. With empty output npos + 1 wraps to 0, which erase accepts.
        commit.erase(commit.find_last_not_of("\n") + 1);
        const std::string changes =
            run_and_capture("git -C " + quoted(source.string()) + " status --porcelain --untracked-files=no 2>/dev/null");
        // Porcelain status prints a line for each changed file and nothing otherwise, so any
        // output means the commit alone does not describe the source tree. Untracked files do not
        // count.
        if (!changes.empty())
            commit += " with uncommitted changes";
    } catch (const std::exception&) {
    }
    // hardware_concurrency may return 0 when the number is not known.
    return format("%s, %u cores (%s), commit %s", date, std::thread::hardware_concurrency(), model.c_str(),
                  commit.c_str());
}

// Returns a reference into kScenarios, not a copy. An unknown name throws, so a misspelt scenario
// ends the report instead of labelling a row wrongly.
const Scenario& scenario_named(const std::string& name)
{
    for (const Scenario& s : kScenarios)
        if (s.name == name)
            return s;
    throw std::runtime_error("no scenario " + name);
}

// The median and the quartiles of the values, by linear interpolation.
std::array<double, 3> quartiles(std::vector<double> values)
{
    // The values came in by copy, so sorting leaves the caller's run order alone.
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        // Without this, size() - 1 would wrap round for an empty vector and the indexing below
        // would run out of bounds.
        if (values.empty())
            return 0.0;
        // For 10, 20, 30, 40 and q = 0.25 the position is 0.75: between indexes 0 and 1, giving 10
        // + 10 * 0.75 = 17.5. The median is at 1.5, which gives 25.
        const double position = q * static_cast<double>(values.size() - 1);
        const std::size_t below = static_cast<std::size_t>(position);
        // Holds the upper neighbour inside the vector when the position falls on the last value; a
        // single value is then its own quartiles.
        const std::size_t above = std::min(below + 1, values.size() - 1);
        return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
    };
    return {at(0.25), at(0.5), at(0.75)};
}

// A busy disk adds the same slow flushes to both programs and draws their ratio towards 1:
// when the harness's own three flushes before a run took more than a third of the floor's whole
// run, a ratio within the limit says more about the disk than about the program.
std::string budget_verdict(const HeadToHead& h, double ratio)
{
    // Tested before the disk is considered: slow flushes only pull the ratio towards 1, so a ratio
    // over the limit is a failure even on a busy disk. A ratio equal to the limit passes.
    if (ratio > h.limit)
        return verdict(false);
    // With a floor median of 9 ms, a flush median above 3 ms makes a pass doubtful.
    if (median(h.preparations) > median(h.floor) / 3)
        return "UNSURE (the disk was busy: run it again)";
    return verdict(true);
}

void print_head_to_head(const std::vector<HeadToHead>& budgets)
{
    // The ten columns here must keep the order of the row format below. The leading blank line
    // ends whatever table or paragraph came before.
    std::cout << "\n| budget: phonsort / io_floor, head to head | pairs | phonsort ms | io_floor ms | ratio, median "
                 "| IQR | gap ms | the harness's flushes ms, median (max) | limit | result |\n"
                 "|---|---|---|---|---|---|---|---|---|---|\n";
    for (const HeadToHead& h : budgets) {
        // The ratio is the median over the pairs, not the quotient of the two medians printed
        // beside it, so the columns need not divide out exactly.
        const auto [low, ratio, high] = quartiles(h.ratios());
        const bool listing = scenario_named(h.scenario).printer_file;
        const std::vector<double>& flushes = h.preparations;
        // max_element returns the end iterator for an empty vector, which must not be
        // dereferenced.
        const double slowest = flushes.empty() ? 0 : *std::max_element(flushes.begin(), flushes.end());
        // The gaps are in seconds, hence the 1e3; the sign is always printed, so 0.0012 s shows as
        // +1.20. The temporary strings behind the c_str() calls live until the whole statement
        // ends.
        std::cout << format("| %s%s | %zu | %s | %s | %.2fx | %.2f-%.2f | %+.2f | %s (%s) | %.1fx | %s |\n",
                            scenario_named(h.scenario).title.c_str(),
                            listing ? " (its listing to a file; the sleeps left out of both)" : "", h.program.size(),
                            milliseconds(median(h.program)).c_str(), milliseconds(median(h.floor)).c_str(), ratio,
                            low, high, median(h.gaps()) * 1e3, milliseconds(median(flushes)).c_str(),
                            milliseconds(slowest).c_str(), h.limit, budget_verdict(h, ratio).c_str());
    }
}

void print_gates(const std::vector<Gate>& gates)
{
    std::cout << "\n| gate (whole process) | phonsort | io_floor | limit | result |\n|---|---|---|---|---|\n";
    // A gate with no positive limit is shown for information only: a dash for its limit and
    // "figure" for its result. A count equal to its limit passes.
    for (const Gate& g : gates)
        std::cout << format("| %s | %lld | %lld | %s | %s |\n", g.what.c_str(), g.program, g.floor,
                            g.limit > 0 ? std::to_string(g.limit).c_str() : "-",
                            g.limit > 0 ? verdict(g.program <= g.limit).c_str() : "figure");
}

std::string with_spread(const std::vector<double>& seconds)
{
    return milliseconds(median(seconds)) + " (" + spread_ms(seconds) + ")";
}

void print_figures(const Bench& bench)
{
    // Calls the cell function once per scenario, in the same kScenarios order as the header, which
    // is what keeps the columns aligned. The auto parameter lets each row pass its own lambda
    // type.
    auto row = [&](const std::string& label, auto cell) {
        std::string line = "| " + label + " |";
        for (const Scenario& s : kScenarios)
            line += " " + cell(s, bench.measured.at(s.name), bench.expected.at(s.name)) + " |";
        std::cout << line << '\n';
    };
    std::cout << "\n## phonsort benchmark\n\n" << machine_line(bench.source) << "; median (min-max) of " << bench.runs
              << " runs; terminal: " << kColumns << "x" << kRows << " pty, TERM=xterm-256color, C.UTF-8\n\n";
    // Header and rule grow together, one column per scenario after the label column, so a new
    // scenario needs no change here.
    std::string header = "| figure [bound] |", rule = "|---|";
    for (const Scenario& s : kScenarios) {
        header += " " + s.title + " |";
        rule += "---|";
    }
    std::cout << header << '\n' << rule << '\n';
    using X = const Measured&;
    using Y = const Expected&;
    row("wall ms, start to exit, waits left out (metered)", [](const Scenario&, X x, Y) { return with_spread(x.wall); });
    // The meter sorts sleeps by the length asked for: those of exactly the finish pacing's length
    // are pace, the rest are the tone wait. 250000000 ns becomes 0.25 s and prints as 250 ms.
    row("deliberate waits ms: tone wait + \"Finished\" pacing", [](const Scenario&, X x, Y) {
        return milliseconds(x.median_of("other_sleep_ns") * 1e-9, 1) + " + " + milliseconds(x.median_of("pace_ns") * 1e-9, 1);
    });
    row("CPU ms, user+sys", [](const Scenario&, X x, Y) { return with_spread(x.cpu); });
    row("terminal bytes [final screen, minimal presenter]", [](const Scenario&, X x, Y y) {
        return format("%.0f [%ld]", median(x.bytes), y.lower_bound_bytes);
    });
    row("terminal write calls [frames the program forces]", [](const Scenario&, X x, Y y) {
        return format("%.0f [%d]", x.median_of("terminal_write_calls"), y.forced_presents);
    });
    row("peak memory KiB, ru_maxrss", [](const Scenario&, X x, Y) { return format("%.0f", median(x.rss)); });
    row("first complete menu ms after start", [](const Scenario&, X x, Y) { return with_spread(x.menu); });
    // Unlike the rows around it, this shows the values of one idle observation, not a median over
    // runs.
    row("CPU s over 5 s at a key wait (wake-ups)", [](const Scenario& s, X x, Y) {
        return format("%.3f (%lld) at the %s", x.idle.idle_cpu, x.idle.idle_wakeups, s.idle_wait.c_str());
    });
    // The call bound is 0 when nothing need be read, 2 for a scenario with a printer file and 1
    // otherwise.
    row("storage read: bytes / calls [bound]", [](const Scenario& s, X x, Y y) {
        return format("%.0f / %.0f [%ld / %d]", x.median_of("storage_read_bytes"), x.median_of("storage_read_calls"),
                      y.read_bytes, y.read_bytes == 0 ? 0 : (s.printer_file ? 2 : 1));
    });
    // The meter's storage tally takes in the journal too, because its path also contains
    // BRIXEL.FON.
    row("storage written: bytes / calls [bound]", [](const Scenario&, X x, Y y) {
        return format("%.0f / %.0f [%ld / %d]", x.median_of("storage_write_bytes"), x.median_of("storage_write_calls"),
                      y.written_bytes, y.written_bytes == 0 ? 0 : 2);
    });
    // The measured count is split into file and folder, but the bound is for both together.
    row("storage flushes: file + folder [bound]", [](const Scenario&, X x, Y y) {
        return format("%.0f + %.0f [%d]", x.median_of("file_flush_calls"), x.median_of("folder_flush_calls"),
                      y.written_bytes == 0 ? 0 : 4);
    });
}

void print_other_terminals(const Bench& bench, const SlowLink& slow, const TmuxRun& tmux)
{
    std::cout << "\nReal terminal (tmux detached pane), worst case: ";
    // The sample count is worked out here, not carried in TmuxRun: 10 runs give 3, 2 runs give 2.
    // It has to stay in step with how often the tmux case is really repeated.
    if (tmux.wall >= 0)
        std::cout << milliseconds(tmux.wall) << " ms wall, " << milliseconds(tmux.cpu) << " ms CPU (median of "
                  << std::max(1, std::min(bench.runs, 3)) << ")" << (tmux.correct ? "" : "; " + tmux.problem) << '\n';
    else
        std::cout << "not measured: " << tmux.problem << '\n';
    std::cout << "Slow link (pty read at " << kSlowLinkBytesPerSecond << " bytes/s), worst case: finished "
              << format("%.2f", slow.after_last_key) << " s after the last key (process exit at "
              << format("%.2f", slow.exit_after_key) << " s), " << slow.bytes << " bytes"
              << (slow.correct ? "" : "; the run was not correct") << '\n';
}

// Holds the results against fixed limits, independent of io_floor. A missed limit is only printed;
// nothing is returned to the caller.
void print_budgets(const Bench& bench, const SlowLink& slow)
{
    const Measured& worst = bench.measured.at("worst");
    const Expected& worst_bound = bench.expected.at("worst");
    const double worst_bytes = median(worst.bytes);
    const double worst_rss = median(worst.rss);
    const double menu_frame = median(bench.measured.at("menu").menu);
    double idle_max = 0;
    for (const Scenario& s : kScenarios)
        idle_max = std::max(idle_max, bench.measured.at(s.name).idle.idle_cpu);
    // Kept as a double so that the multiple has a fraction: 5000 bytes against a bound of 2000
    // print as 2.5x, with a limit of 8000.
    const double screen = static_cast<double>(worst_bound.lower_bound_bytes);
    std::cout << "\n| budget | measured | limit | result |\n|---|---|---|---|\n";
    std::cout << "| worst case terminal bytes <= 4x final screen | " << format("%.0f = %.1fx", worst_bytes, worst_bytes / screen)
              << " | " << 4 * worst_bound.lower_bound_bytes << " | " << verdict(worst_bytes <= 4.0 * screen) << " |\n";
    std::cout << "| worst case peak memory < 4 MiB | " << format("%.0f KiB", worst_rss) << " | 4096 KiB | "
              << verdict(worst_rss < 4096) << " |\n";
    // An Observation's menu time starts at -1 and stays there if the menu is never seen complete;
    // the test for >= 0 keeps that from passing as a very fast start.
    std::cout << "| menu complete <= 5 ms after start | " << milliseconds(menu_frame) << " ms | 5 ms | "
              << verdict(menu_frame >= 0 && menu_frame <= 0.005) << " |\n";
    // Anything under 0.005 s rounds to 0.00 at two decimals, which is how the budget is worded.
    // The number of waits in the text is a literal and does not follow kScenarios.
    std::cout << "| CPU over 5 s at a key wait = 0.00 s | " << format("%.3f s (worst of 4 waits)", idle_max)
              << " | 0.005 s | " << verdict(idle_max < 0.005) << " |\n";
    std::cout << "| slow link finishes <= 2 s after the last key | " << format("%.2f s", slow.after_last_key)
              << " | 2 s | " << verdict(slow.after_last_key <= 2.0) << " |\n";
}

// One scenario's wall time by phase, with the calls the meter timed in it.
void describe(const Scenario& s, const Measured& x, const Expected& y)
{
    // Two helpers for two units: keys ending in _s hold seconds, keys ending in _ns nanoseconds.
    // The wrong one is out by a factor of 1e9.
    auto ms = [&](const char* key) { return milliseconds(x.median_of(key)); };
    auto ms_ns = [&](const char* key) { return milliseconds(x.median_of(key) * 1e-9); };
    // Each phase is a median of its own, so the four need not add up to the median wall time. The
    // three CPU figures belong to start-up, run and end; the process total also covers other
    // threads.
    std::cout << format("- %s: wall %s = start %s (exec, loading) + start-up %s (to the first terminal write) + run %s "
                        "(to the last) + end %s (to the exit); the main thread's CPU in these %s, %s, %s ms; the "
                        "whole process's %s ms\n",
                        s.title.c_str(), with_spread(x.wall).c_str(), ms("phase_start_s").c_str(),
                        ms("phase_startup_s").c_str(), ms("phase_run_s").c_str(), ms("phase_end_s").c_str(),
                        ms("main_cpu_startup_s").c_str(), ms("main_cpu_run_s").c_str(), ms("main_cpu_end_s").c_str(),
                        milliseconds(median(x.cpu)).c_str());
    // Reads and writes are added as separate medians. The "other" tally holds transfers on
    // descriptors that are neither standard output nor the directory file or its journal.
    std::cout << format("  storage reads and writes %s ms (%.0f calls), flushes %s ms, "
                        "the journal made and removed %s ms; terminal writes %s ms; other descriptors (the printer) "
                        "%s ms (%.0f calls, %.0f bytes)\n",
                        milliseconds((x.median_of("storage_read_ns") + x.median_of("storage_write_ns")) * 1e-9).c_str(),
                        x.median_of("storage_read_calls") + x.median_of("storage_write_calls"),
                        milliseconds((x.median_of("file_flush_ns") + x.median_of("folder_flush_ns")) * 1e-9).c_str(),
                        milliseconds((x.median_of("journal_create_ns") + x.median_of("journal_remove_ns")) * 1e-9).c_str(),
                        ms_ns("terminal_write_ns").c_str(), ms_ns("other_ns").c_str(), x.median_of("other_calls"),
                        x.median_of("other_bytes"));
    // Left out when no run recorded the figure.
    if (!x.values("main_cpu_finish_s").empty())
        std::cout << format("  the \"Finished\" repeats took %s ms of the main thread's CPU besides their sleeps\n",
                            ms("main_cpu_finish_s").c_str());
    if (y.core_read_bytes > 0)
        std::cout << format("  storage: the core asks for %ld bytes read and %ld written (the fake storage's count), "
                            "against %ld and %ld the work needs\n",
                            y.core_read_bytes, y.core_written_bytes, y.read_bytes, y.written_bytes);
    // No space follows the colon in the format, so the detail text has to bring its own.
    std::cout << format("  terminal: %d frames forced and %d paced ones asked for; the final-screen bound:%s\n",
                        y.forced_presents, y.due_presents, y.lower_bound_detail.c_str());
    // Problems met in the runs do not hold back the figures; they are listed beneath them.
    for (const std::string& problem : x.problems)
        std::cout << "  WARNING: " << problem << '\n';
}

// Where the system calls go, by call, phonsort's beside the floor's.
void print_calls(const Bench& bench)
{
    for (const auto& [name, calls] : bench.program_calls) {
        std::string line;
        // Names at most the first ten calls in stored order, while the total printed below covers
        // them all.
        for (std::size_t i = 0; i < calls.by_call.size() && i < 10; ++i)
            line += format("%s%s %lld", i ? ", " : "", calls.by_call[i].first.c_str(), calls.by_call[i].second);
        // Uses find, not at(), so a scenario the floor was not counted for prints 0 instead of
        // throwing.
        const auto floor = bench.floor_calls.find(name);
        std::cout << format("- system calls, %s: %lld (%s); io_floor %lld\n", scenario_named(name).title.c_str(),
                            calls.total, line.c_str(), floor == bench.floor_calls.end() ? 0LL : floor->second.total);
    }
}

// The pair describes /bin/true: seconds from fork to exit seen, then peak memory in KiB. It shows
// what starting any process costs here, as a baseline for phonsort's own start.
void print_breakdown(const Bench& bench, std::pair<double, double> floor)
{
    const Measured& menu = bench.measured.at("menu");
    std::cout << "\nWhere it goes (medians; the phases are marked inside phonsort by the preloaded meter: its "
                 "code starts, first and last terminal write, exit):\n";
    print_calls(bench);
    std::cout << format("- process start in this harness: /bin/true %s ms from fork to exit seen, peak memory %.0f "
                        "KiB; phonsort's own code starts %s ms after the fork\n",
                        milliseconds(floor.first).c_str(), floor.second, milliseconds(menu.median_of("phase_start_s")).c_str());
    for (const Scenario& s : kScenarios)
        describe(s, bench.measured.at(s.name), bench.expected.at(s.name));
    const std::vector<MemoryPart>& parts = bench.measured.at("worst").idle.memory;
    long total = 0;
    std::string memory;
    // The total takes in every mapping, though only eight are named; resident_memory lists the
    // largest first, so those are the ones that matter.
    for (const auto& part : parts)
        total += part.kib;
    for (std::size_t i = 0; i < parts.size() && i < 8; ++i)
        memory += format("%s%s %ld", i ? ", " : "", parts[i].what.c_str(), parts[i].kib);
    std::cout << format("- resident memory at the worst case's hardcopy question: %ld KiB (%s KiB)\n", total,
                        memory.c_str());
}

}

// Needs no Bench, so it can be called before any scenario has been measured, as --budgets-only
// does.
void print_budgets_against_floor(const std::vector<HeadToHead>& budgets, const std::vector<Gate>& gates)
{
    print_head_to_head(budgets);
    print_gates(gates);
}

// Call it only after every scenario has been measured: a missing entry would throw part way
// through, with some tables already printed.
void print_report(const Bench& bench, const SlowLink& slow, const TmuxRun& tmux, std::pair<double, double> floor,
                  const std::vector<HeadToHead>& budgets, const std::vector<Gate>& gates)
{
    print_figures(bench);
    print_other_terminals(bench, slow, tmux);
    print_head_to_head(budgets);
    print_gates(gates);
    print_budgets(bench, slow);
    print_breakdown(bench, floor);
}

}
