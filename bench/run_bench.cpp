// `make bench`: runs the real phonsort in a pseudo-terminal (and in tmux) over fixed
// directories and prints one table: the budgets against the floor program measured head to
// head, the gates that count what a busy machine cannot move, the figures a user reads, and
// where the time, bytes and memory go.
//
//   run_bench [--runs N] [--pairs N] [--program PATH] [--keep] [--budgets-only]
//
// --program measures another build of phonsort (a change tried out) against the same floor.
//
// Measurements:
//   budgets     phonsort and bench/io_floor in turn, each in its own 80x25 pty over a fresh
//               folder whose BRIXEL.FON is at rest, the keys typed ahead, nothing preloaded
//               (with a listing, bench/no_sleep.cpp in both); the order changes every
//               round; the median of the pairwise ratios and its interquartile range
//   gates       strace -c -f (system calls of the whole process) and valgrind's lackey
//               (guest instructions), phonsort's and the floor's
//   wall        fork to exit (pidfd); in the metered runs less the deliberate sleeps that
//               the preloaded meter (sleep_meter.cpp) timed on phonsort's main thread
//   CPU, memory wait4 rusage of the phonsort process: user + sys, ru_maxrss
//   terminal    bytes read on the pty master; write calls on fd 1 counted by the meter
//   menu        when the terminal model fed from the master first shows the whole menu
//   idle CPU    /proc/<pid>/task/*/schedstat over 5 s at a key wait
//   storage     the meter's count of the calls on BRIXEL.FON, its journal and their folder
//   phases      the meter's marks: phonsort's code starts, first and last terminal write, exit

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "bench.h"

using namespace phonsort::bench;

namespace {

void run_all(Bench& bench, bool budgets_only)
{
    bench.make_inputs();
    std::cerr << "  expected results (in-process) ...\n";
    bench.work_out_expected();
    std::vector<HeadToHead> budgets;
    for (const Scenario& s : kScenarios)
        if (s.name == "worst" || s.name == "hardcopy") {
            std::cerr << "  " << s.title << " head to head with io_floor, " << bench.pairs << " pairs ...\n";
            budgets.push_back(bench.head_to_head(s, s.printer_file ? 1.5 : 1.3));
        }
    std::cerr << "  gates (strace, valgrind) ...\n";
    const std::vector<Gate> gates = bench.gates();
    if (budgets_only) {
        print_budgets_against_floor(budgets, gates);
        return;
    }
    for (const Scenario& s : kScenarios) {
        std::cerr << "  " << s.title << " ...\n";
        bench.measure(s);
    }
    std::cerr << "  slow link ...\n";
    const SlowLink slow = bench.slow_link();
    std::cerr << "  tmux ...\n";
    const TmuxRun tmux = bench.tmux_worst_case(fs::canonical("/proc/self/exe"));
    std::cerr << "  start-up comparisons ...\n";
    const auto floor = bench.process_floor();
    print_report(bench, slow, tmux, floor, budgets, gates);
}

}

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--timed-child")
        return timed_child(argv[2], argv[3], argv[4], argv[5]);

    Bench bench;
    bool keep = false, budgets_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc) {
            bench.runs = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--pairs" && i + 1 < argc) {
            bench.pairs = std::max(30, std::atoi(argv[++i]));
        } else if (argument == "--program" && i + 1 < argc) {
            bench.phonsort = fs::absolute(argv[++i]);
        } else if (argument == "--keep") {
            keep = true;
        } else if (argument == "--budgets-only") {
            budgets_only = true;
        } else {
            std::cerr << "usage: run_bench [--runs N] [--pairs N (30 or more)] [--program PATH] [--keep] [--budgets-only]\n";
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
        run_all(bench, budgets_only);
    } catch (const std::exception& error) {
        std::cerr << "run_bench: " << error.what() << " (work kept in " << bench.work << ")\n";
        return 1;
    }
    if (!keep)
        fs::remove_all(bench.work);
    return 0;
}
