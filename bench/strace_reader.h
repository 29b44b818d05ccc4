#pragma once

// The traced run (strace -f -y -T): what reached the terminal, the directory file and the printer.

#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"

namespace phonsort::bench {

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

// Reads strace's output for the run in the folder; printer is the printer file, if any.
Trace read_trace(const fs::path& path, const fs::path& folder, const fs::path& printer);

}
