#pragma once

// Runs the real phonsort binary in a private tmux server and reads back what the
// terminal shows: every cell with its glyph and colours, the cursor, the exit status.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"

namespace phonsort::e2e {

// Colour numbers as the terminal holds them: 0-7 the ANSI colours, 8-15 their bright
// forms (SGR 90-97 / 100-107), 16-255 the indexed palette, kRgb | 0xRRGGBB direct colour.
constexpr int kDefaultColor = -1;
constexpr int kRgb = 1 << 24;
constexpr int kBlack = 0;
constexpr int kBlue = 4;
constexpr int kGrey = 7;
constexpr int kBrightWhite = 15;

struct ScreenCell {
    std::string glyph = " ";  // one UTF-8 character
    int fg = kDefaultColor;
    int bg = kDefaultColor;
    bool bold = false;
    bool blink = false;
    bool reverse = false;
    // False for a cell that tmux never had written, or that was only erased.
    bool drawn = false;

    bool blank() const { return glyph == " "; }
    // Bright white as a 16-colour terminal shows it: colour 15, or bold grey.
    bool bright_white() const { return fg == kBrightWhite || (fg == kGrey && bold); }
};

struct Screen {
    static constexpr int kRows = host::ScreenImage::kRows;
    static constexpr int kColumns = host::ScreenImage::kColumns;

    std::vector<ScreenCell> cells = std::vector<ScreenCell>(kRows * kColumns);
    int cursor_row = 1;     // 1 to 25
    int cursor_column = 1;  // 1 to 80
    bool cursor_visible = true;

    const ScreenCell& at(int row, int column) const;
    ScreenCell& at(int row, int column);
    // The glyphs of `length` cells from (row, column), as one UTF-8 string.
    std::string text(int row, int column, int length) const;
    std::string row_text(int row) const { return text(row, 1, kColumns); }
    bool shows(int row, int column, std::string_view expected) const;
    bool row_blank(int row) const;
    // The rows as text with row numbers, and the cursor, for failure messages.
    std::string dump() const;
};

// Reads the output of `capture-pane -p -e -N` (25 lines, SGR sequences carried over from
// one line to the next, as tmux writes them) into cells.
Screen parse_capture(std::string_view capture);

struct CommandResult {
    int status = -1;     // exit status, or -1 when the command did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs a command without a shell.
CommandResult run_command(const std::vector<std::string>& argv);

// How the program is started.
struct Launch {
    // Environment variables, added to or replacing the defaults (PATH, HOME in the scratch
    // folder, LANG=C.UTF-8, the terminal's TERM, PHONSORT_LPT1 a file in the scratch folder).
    std::vector<std::pair<std::string, std::string>> environment;
    // Put in front of the program, for example {"faketime", "--exclude-monotonic", DATE}.
    std::vector<std::string> wrapper;
    // The file size limit makes writes past it fail with EFBIG instead of killing.
    bool ignore_file_size_signal = false;
    // Another program in place of phonsort (for checking the harness itself).
    std::vector<std::string> program;
};

class TmuxSession {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

    // Makes the scratch folder and the program's working folder inside it; nothing runs yet.
    TmuxSession();
    // Stops the tmux server and everything it runs, and removes the scratch folder (kept
    // when PHONSORT_E2E_KEEP is set).
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // The program's current folder.
    const std::filesystem::path& work_dir() const { return work_dir_; }
    // Beside the working folder: status files, printer files.
    const std::filesystem::path& scratch_dir() const { return scratch_dir_; }
    std::filesystem::path directory_file() const { return work_dir_ / "BRIXEL.FON"; }
    // The file that PHONSORT_LPT1 names unless a test sets it otherwise.
    std::filesystem::path printer_file() const { return scratch_dir_ / "printer.out"; }

    // Starts phonsort in an 80x25 pane.
    void start(const Launch& launch = {});

    void send_text(std::string_view text);      // typed as it is
    void send_key(std::string_view key_name);  // a tmux key name: Up, Enter, C-l, C-c, Escape, F1

    Screen capture() const;
    // Polls the screen until the predicate holds; gives that screen, or nothing on time-out.
    std::optional<Screen> wait_until(const std::function<bool(const Screen&)>& predicate,
                                     std::chrono::milliseconds timeout = kDefaultTimeout) const;
    std::optional<Screen> wait_for_text(int row, int column, std::string_view text,
                                        std::chrono::milliseconds timeout = kDefaultTimeout) const;

    // The program's exit status once it has ended.
    std::optional<int> exit_status() const;
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = kDefaultTimeout) const;
    // The process id of the running phonsort, or -1.
    pid_t program_pid() const;
    // Sets the running program's file size limit (with prlimit); false when that failed.
    bool limit_file_size(std::uint64_t bytes) const;

private:
    CommandResult tmux(std::vector<std::string> arguments) const;

    std::filesystem::path scratch_dir_;
    std::filesystem::path work_dir_;
    std::filesystem::path socket_;
    bool started_ = false;
};

}  // namespace phonsort::e2e
