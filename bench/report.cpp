// The table `make bench` prints: the figures of each scenario with their bounds, the
// budgets, then where the time, bytes and memory go.

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>

#include "bench.h"

namespace phonsort::bench {

namespace {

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

void print_figures(const Bench& bench)
{
    auto& m = bench.measured;
    auto& e = bench.expected;
    auto row = [&](const std::string& label, auto cell) {
        std::string line = "| " + label + " |";
        for (const Scenario& s : kScenarios)
            line += " " + cell(s, m.at(s.name), e.at(s.name)) + " |";
        std::cout << line << '\n';
    };

    std::cout << "\n## phonsort benchmark\n\n" << machine_line(bench.source) << "; median of " << bench.runs
              << " runs; terminal: " << kColumns << "x" << kRows
              << " pty, TERM=xterm-256color, C.UTF-8\n\n";
    std::string header = "| figure (bound in brackets) |";
    std::string rule = "|---|";
    for (const Scenario& s : kScenarios) {
        header += " " + s.title + " |";
        rule += "---|";
    }
    std::cout << header << '\n' << rule << '\n';
    row("wall ms, start to exit, waits left out (min-max) [in-process run, no presentation]", [](const Scenario&, const Measured& x, const Expected& y) {
        return milliseconds(median(x.wall)) + " (" + spread_ms(x.wall) + ") [" + milliseconds(y.inprocess_seconds, 3) + "]";
    });
    row("deliberate waits ms: tone wait + \"Finished\" pacing", [](const Scenario&, const Measured& x, const Expected&) {
        return milliseconds(median(x.tone_wait), 1) + " + " + milliseconds(median(x.pace), 1);
    });
    row("CPU ms, user+sys (min-max)", [](const Scenario&, const Measured& x, const Expected&) {
        return milliseconds(median(x.cpu)) + " (" + spread_ms(x.cpu) + ")";
    });
    row("terminal bytes [final screen, minimal presenter]", [](const Scenario&, const Measured& x, const Expected& y) {
        return format("%.0f [%ld]", median(x.bytes), y.lower_bound_bytes);
    });
    row("terminal write calls [frames the program forces]", [](const Scenario&, const Measured& x, const Expected& y) {
        return format("%.0f [%d]", median(x.writes), y.forced_presents);
    });
    row("peak memory KiB, ru_maxrss", [](const Scenario&, const Measured& x, const Expected&) {
        return format("%.0f", median(x.rss));
    });
    row("first complete menu ms after start (min-max)", [](const Scenario&, const Measured& x, const Expected&) {
        return milliseconds(median(x.menu)) + " (" + spread_ms(x.menu) + ")";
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

}

void print_other_terminals(const Bench& bench, const SlowLink& slow, const TmuxRun& tmux)
{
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
}

void print_budgets(const Bench& bench, const SlowLink& slow, const std::vector<BoundPair>& bound)
{
    const auto& m = bench.measured;
    const auto& e = bench.expected;
    const Measured& worst = m.at("worst");
    const Expected& worst_bound = e.at("worst");
    const double worst_bytes = median(worst.bytes);
    const double worst_rss = median(worst.rss);
    const double menu_frame = median(m.at("menu").menu);
    double idle_max = 0;
    for (const Scenario& s : kScenarios)
        idle_max = std::max(idle_max, m.at(s.name).idle.idle_cpu);
    std::vector<double> ratios, wholes, floors;
    for (const BoundPair& pair : bound) {
        ratios.push_back(pair.ratio());
        wholes.push_back(pair.whole);
        floors.push_back(pair.floor());
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    const double ratio = median(ratios);

    std::cout << "\n| budget | measured | limit | result |\n|---|---|---|---|\n";
    std::cout << "| worst case wall <= 1.5x what it cannot avoid (minimal static start + first in-process run + "
                 "storage calls and flushes), median of "
              << bound.size() << " paired runs (min-max) | "
              << format("%s / %s ms = %.2fx (%.2f-%.2f)", milliseconds(median(wholes)).c_str(),
                        milliseconds(median(floors)).c_str(), ratio, *low, *high)
              << " | 1.5x | " << verdict(ratio <= 1.5) << " |\n";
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
}

void print_breakdown(const Bench& bench, std::pair<double, double> floor_figures, const std::vector<BoundPair>& bound)
{
    const auto& m = bench.measured;
    const auto& e = bench.expected;
    const auto [floor, floor_rss] = floor_figures;
    const double menu_frame = median(m.at("menu").menu);
    std::cout << "\nWhere it goes (medians; the phases are marked inside phonsort by the preloaded meter: its "
                 "code starts, first and last terminal write, exit):\n";
    std::cout << format("- process start in this harness: /bin/true %s ms from fork to exit seen, peak memory %.0f "
                        "KiB; phonsort's own code starts %s ms after the fork; complete menu on the terminal %s ms, "
                        "%s ms with PHONSORT_LPT1=none\n",
                        milliseconds(floor).c_str(), floor_rss, milliseconds(median(m.at("menu").phase_start)).c_str(),
                        milliseconds(menu_frame).c_str(), milliseconds(median(m.at("menu-no-spooler").menu)).c_str());
    std::vector<double> wholes, starts, colds, storages;
    for (const BoundPair& pair : bound) {
        wholes.push_back(pair.whole);
        starts.push_back(pair.start);
        colds.push_back(pair.cold);
        storages.push_back(pair.storage);
    }
    std::cout << format("- the worst case's bound, pair by pair (median, min-max ms): the whole run %s (%s) against a "
                        "minimal static program's start %s (%s) + the work on its first run in a fresh process %s (%s) "
                        "+ the run's storage calls and flushes %s (%s)\n",
                        milliseconds(median(wholes)).c_str(), spread_ms(wholes).c_str(), milliseconds(median(starts)).c_str(),
                        spread_ms(starts).c_str(), milliseconds(median(colds)).c_str(), spread_ms(colds).c_str(),
                        milliseconds(median(storages)).c_str(), spread_ms(storages).c_str());
    std::cout << format("- one presenter frame over the worst case's screen (in-process): %s us after a progress "
                        "line changed, %s us when nothing changed\n",
                        format("%.1f", bench.presenter_changed * 1e6).c_str(),
                        format("%.1f", bench.presenter_unchanged * 1e6).c_str());
    auto describe = [&](const std::string& title, const Measured& x, const Expected& y, bool with_trace, bool printer) {
        std::cout << format("- %s: wall %s ms (%s) = start %s (exec, loading) + start-up %s (to the first "
                            "terminal write) + run %s (to the last terminal write) + end %s (to the exit); CPU of "
                            "the main thread in these: %s, %s, %s ms; of the whole process %s ms\n",
                            title.c_str(), milliseconds(median(x.wall)).c_str(),
                            spread_ms(x.wall).c_str(),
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
}

}

void print_report(const Bench& bench, const SlowLink& slow, const TmuxRun& tmux, std::pair<double, double> floor,
                  const std::vector<BoundPair>& bound)
{
    print_figures(bench);
    print_other_terminals(bench, slow, tmux);
    print_budgets(bench, slow, bound);
    print_breakdown(bench, floor, bound);
}

}
