// `make bench`: runs the real phonsort in a pseudo-terminal (and in tmux) over fixed
// directories, measures each run against the lower bounds of the same work, and prints
// one table with the budgets, then where the time, bytes and memory go.
//
//   run_bench [--runs N] [--keep] [--bound-only]
//
// Measurements, per run:
//   wall        fork to exit (pidfd), less the deliberate sleeps that the preloaded meter
//               (sleep_meter.cpp) timed on phonsort's main thread
//   CPU, memory wait4 rusage of the phonsort process: user + sys, ru_maxrss
//   terminal    bytes read on the pty master; write calls on fd 1 counted by the meter
//   menu        when the terminal model fed from the master first shows the whole menu
//   idle CPU    /proc/<pid>/task/*/schedstat over 5 s at a key wait
//   storage     the meter's count of the calls on BRIXEL.FON, its journal and their folder
//   phases      the meter's marks: phonsort's code starts, first and last terminal write, exit
//   bounds      pairs of the worst case (and of the worst case with its listing to a file)
//               against a minimal static program's start, the run's own storage calls and
//               flushes and the listing written in one call (bench.h, BoundPair)

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "bench.h"

using namespace phonsort::bench;

namespace {

void run_all(Bench& bench, bool bound_only)
{
    bench.make_inputs();
    std::cerr << "  in-process runs (Google Benchmark) ...\n";
    bench.run_inprocess();
    auto budgets = [&] {
        std::vector<Bound> bounds;
        for (const Scenario& s : kScenarios)
            if (s.name == "worst" || s.name == "hardcopy") {
                std::cerr << "  " << s.title << " against what it cannot avoid, in pairs ...\n";
                bounds.push_back(bench.paired_bound(s));
            }
        return bounds;
    };
    if (bound_only) {
        print_bounds(budgets());
        return;
    }
    for (const Scenario& s : kScenarios) {
        std::cerr << "  " << s.title << " ...\n";
        bench.measure(s);
    }
    const std::vector<Bound> bounds = budgets();
    std::cerr << "  slow link ...\n";
    const SlowLink slow = bench.slow_link();
    std::cerr << "  tmux ...\n";
    const TmuxRun tmux = bench.tmux_worst_case(fs::canonical("/proc/self/exe"));
    std::cerr << "  start-up comparisons ...\n";
    const auto floor = bench.process_floor();
    print_report(bench, slow, tmux, floor, bounds);
}

}

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--timed-child")
        return timed_child(argv[2], argv[3], argv[4], argv[5]);

    Bench bench;
    bool keep = false, bound_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc) {
            bench.runs = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--keep") {
            keep = true;
        } else if (argument == "--bound-only") {
            bound_only = true;
        } else {
            std::cerr << "usage: run_bench [--runs N] [--keep] [--bound-only]\n";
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
    std::cerr << "phonsort benchmark: " << bench.runs << " runs per scenario, work in " << bench.work << '\n';
    try {
        run_all(bench, bound_only);
    } catch (const std::exception& error) {
        std::cerr << "run_bench: " << error.what() << " (work kept in " << bench.work << ")\n";
        return 1;
    }
    if (!keep)
        fs::remove_all(bench.work);
    return 0;
}
