#pragma once

// The process under test in a pseudo-terminal: started with keys typed ahead, its output
// read (optionally at a slow link's pace) into a terminal model, its exit, CPU and memory
// taken from the kernel; and the expected screens the model is checked against.

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "vt_screen.h"

namespace phonsort::bench {

constexpr int kRows = 25;
constexpr int kColumns = 80;

// A screen as inprocess_bench writes it.
struct ExpectedScreen {
    std::vector<std::string> text;        // 25 rows of 80; '?' matches any glyph
    std::vector<std::string> background;  // 25 rows of 80 digits 0-7
    int cursor_row = 1;
    int cursor_column = 1;
    bool cursor_visible = false;
};

ExpectedScreen read_screen(const fs::path& path);
// True when the terminal shows the screen: every glyph of rows 1 to last_row (on the
// last row only up to last_column) and the background of every cell.
bool shows(const testing::VtScreen& model, const ExpectedScreen& screen, int last_row = kRows, int last_column = kColumns);
// The menu is complete when the banner, the notes and the prompt stand, whatever a
// typed-ahead key has already added after the prompt.
bool shows_menu(const testing::VtScreen& model, const ExpectedScreen& menu);
// The screen and the cursor as well.
bool shows_exactly(const testing::VtScreen& model, const ExpectedScreen& screen);

struct Spawned {
    pid_t pid = -1;
    int master = -1;
    int pidfd = -1;
    Clock::time_point start;
};

// Starts the command in a new 80x25 pseudo-terminal in the folder, with TERM=xterm-256color,
// C.UTF-8 and the settings added to this process's environment.
Spawned spawn_in_pty(const std::vector<std::string>& command, const std::map<std::string, std::string>& settings,
                     const fs::path& directory);

struct MemoryPart {
    std::string what;
    long kib = 0;
};

// Resident memory by mapping, largest first.
std::vector<MemoryPart> resident_memory(pid_t pid);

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
    double last_byte = 0;   // start to the last byte read, s
    double keys_done = 0;   // start to the last key typed, s
    double cpu = 0;         // user + sys, s
    long max_rss_kib = 0;
    long long bytes = 0;
    int status = 0;
    double idle_cpu = -1;   // s over the idle window
    long long idle_wakeups = 0;
    std::vector<MemoryPart> memory;  // at the idle key wait
    testing::VtScreen model;
};

// Types the plan's keys, reads the terminal until the process has exited and the terminal
// is closed, and measures an idle key wait when the plan names one.
Observation drive(Spawned spawned, const Plan& plan);

}
