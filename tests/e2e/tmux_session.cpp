/*
 * Runs a program inside a private tmux server, types into it and reads back what its screen shows
 * as cells with glyphs, colours and attributes. Starting a session writes a shell script into a
 * scratch folder; the script runs the program in a cleared environment, records its exit status in
 * a file and then sleeps so that the last screen can still be captured. Each query is a separate
 * tmux client run through one spawn helper, and captures pass through a small parser for colour
 * sequences. Waiting is done by polling captures or the status file, so a session has to be
 * started before it is used.
 */
#include "tmux_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef PHONSORT_BINARY
#error "PHONSORT_BINARY must name the phonsort executable"
#endif

extern char** environ;

namespace phonsort::e2e {
namespace {

// A fixed name is enough, because each session object talks to its own server through its own
// socket.
constexpr std::string_view kSessionName = "e2e";
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Inside single quotes the shell treats every character literally except the quote itself, so that
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string. The
// callers rely on this to tell a file that is not there yet from one that is.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An SGR sequence's parameters, each with its colon sub-parameters: "1;38:5:15" gives
// {{1}, {38, 5, 15}}.
std::vector<std::vector<int>> sgr_groups(std::string_view parameters) {
    std::vector<std::vector<int>> groups;
    // Each group starts with a zero, so an omitted parameter counts as 0: an empty sequence gives
    // {{0}}, a reset, and "38:2::1:2:3" gives {{38, 2, 0, 1, 2, 3}}.
    std::vector<int> group{0};
    for (const char c : parameters) {
        if (c >= '0' && c <= '9') {
            group.back() = group.back() * 10 + (c - '0');
        } else if (c == ':') {
            group.push_back(0);
        } else if (c == ';') {
            groups.push_back(group);
            group = {0};
        }
    }
    groups.push_back(group);
    return groups;
}

// The colour of an extended colour parameter at groups[i] (38 or 48), stepping i past the
// parameters it took. Semicolon form: 38;5;N or 38;2;R;G;B. Colon form: 38:5:N or
// 38:2:[space]:R:G:B.
int extended_colour(const std::vector<std::vector<int>>& groups, std::size_t& i) {
    const auto& head = groups[i];
    std::vector<int> values(head.begin() + 1, head.end());
    if (values.empty()) {
        // The semicolon form spreads the colour over the following groups: four more for 2;R;G;B,
        // two for 5;N. The loop stops early if the sequence ends first, and the size checks below
        // then fall through to the default colour.
        const std::size_t wanted = i + 1 < groups.size() && groups[i + 1][0] == 2 ? 4 : 2;
        for (std::size_t k = 0; k < wanted && i + 1 < groups.size(); ++k) {
            values.push_back(groups[++i][0]);
        }
    }
    if (values.size() >= 2 && values[0] == 5) {
        return values[1];
    }
    if (values.size() >= 4 && values[0] == 2) {
        // Counting from the end skips the optional colour space: 38:2:0:1:2:3 leaves {2, 0, 1, 2,
        // 3}, so base is 2 and the colour is 1, 2, 3. Without the space, base is 1.
        const std::size_t base = values.size() - 3;
        return kRgb | (values[base] << 16) | (values[base + 1] << 8) | values[base + 2];
    }
    return kDefaultColor;
}

// Applies one SGR sequence's parameters ("1;37;44", "38;5;15", "38:2::1:2:3").
void apply_sgr(std::string_view parameters, ScreenCell& state) {
    const std::vector<std::vector<int>> groups = sgr_groups(parameters);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const int code = groups[i][0];
        if (code == 0) {
            // A reset touches only the colours and the three flags, taking the default colours
            // from a new cell.
            const ScreenCell fresh;
            state.fg = fresh.fg;
            state.bg = fresh.bg;
            state.bold = state.blink = state.reverse = false;
        } else if (code == 1) {
            state.bold = true;
        } else if (code == 22) {
            state.bold = false;
        } else if (code == 5 || code == 6) {
            state.blink = true;
        } else if (code == 25) {
            state.blink = false;
        } else if (code == 7) {
            state.reverse = true;
        } else if (code == 27) {
            state.reverse = false;
        } else if (code >= 30 && code <= 37) {
            state.fg = code - 30;
        } else if (code == 38) {
            // The call moves i past the colour's own parameters. Otherwise the 5 in 38;5;15 would
            // be taken for blink on the next round.
            state.fg = extended_colour(groups, i);
        } else if (code == 39) {
            state.fg = kDefaultColor;
        } else if (code >= 40 && code <= 47) {
            state.bg = code - 40;
        } else if (code == 48) {
            state.bg = extended_colour(groups, i);
        } else if (code == 49) {
            state.bg = kDefaultColor;
        } else if (code >= 90 && code <= 97) {
            // The bright colours follow the eight plain ones, so 90 to 97 become 8 to 15, the same
            // numbers that 38;5;8 to 38;5;15 give.
            state.fg = code - 90 + 8;
        } else if (code >= 100 && code <= 107) {
            state.bg = code - 100 + 8;
        }
    }
}

std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    // A stray continuation byte or an invalid lead counts as one byte, so loops that step by this
    // length always move forward.
    return 1;
}

}  // namespace

const ScreenCell& Screen::at(int row, int column) const {
    // Rows and columns count from 1. The column is not checked by itself: kColumns + 1 in row 1 is
    // the first cell of row 2, so callers keep columns in range.
    return cells.at(static_cast<std::size_t>((row - 1) * kColumns + (column - 1)));
}

ScreenCell& Screen::at(int row, int column) {
    return cells.at(static_cast<std::size_t>((row - 1) * kColumns + (column - 1)));
}

std::string Screen::text(int row, int column, int length) const {
    std::string result;
    // The length is in cells, not bytes, and the text is cut at the right edge instead of running
    // on into the next row.
    for (int c = column; c < column + length && c <= kColumns; ++c) {
        result += at(row, c).glyph;
    }
    return result;
}

bool Screen::shows(int row, int column, std::string_view expected) const {
    // Expected texts are ASCII or whole UTF-8 characters; count cells by characters.
    int cells_wanted = 0;
    for (std::size_t i = 0; i < expected.size(); i += utf8_length(static_cast<unsigned char>(expected[i]))) {
        ++cells_wanted;
    }
    // An expected text that would run past the right edge is compared with a shortened one and so
    // does not match.
    return text(row, column, cells_wanted) == expected;
}

bool Screen::row_blank(int row) const {
    for (int c = 1; c <= kColumns; ++c) {
        if (!at(row, c).blank()) {
            return false;
        }
    }
    return true;
}

std::string Screen::dump() const {
    std::ostringstream out;
    out << "cursor row " << cursor_row << " column " << cursor_column
        << (cursor_visible ? " (shown)" : " (hidden)") << "\n";
    out << "    |" << std::string(kColumns, '-') << "|\n";
    for (int r = 1; r <= kRows; ++r) {
        out << (r < 10 ? " " : "") << r << "  |" << row_text(r) << "|\n";
    }
    return out.str();
}

Screen parse_capture(std::string_view capture) {
    Screen screen;
    ScreenCell state;  // the attributes in force, carried across lines as tmux writes them
    int row = 1;
    int column = 1;
    for (std::size_t i = 0; i < capture.size();) {
        const auto byte = static_cast<unsigned char>(capture[i]);
        if (byte == '\n') {
            ++row;
            column = 1;
            ++i;
            // Anything below the last row is dropped, since there is no cell to store it in.
            if (row > Screen::kRows) {
                break;
            }
            continue;
        }
        if (byte == 0x1B) {
            if (i + 1 < capture.size() && capture[i + 1] == '[') {
                // The search starts after the bracket because '[' itself lies in the range 0x40 to
                // 0x7E that ends a sequence.
                std::size_t end = i + 2;
                while (end < capture.size() && !(capture[end] >= 0x40 && capture[end] <= 0x7E)) {
                    ++end;
                }
                if (end < capture.size() && capture[end] == 'm') {
                    apply_sgr(capture.substr(i + 2, end - i - 2), state);
                }
                // Sequences other than SGR are skipped whole. One that is cut off leaves end at
                // the size of the capture, so this step ends the loop.
                i = end + 1;
            } else if (i + 1 < capture.size() && capture[i + 1] == ']') {
                // An OSC (hyperlink) runs to BEL or ST.
                std::size_t end = i + 2;
                while (end < capture.size() && capture[end] != '\a' &&
                       !(capture[end] == 0x1B && end + 1 < capture.size() && capture[end + 1] == '\\')) {
                    ++end;
                }
                // BEL is one byte and ST is two, ESC and a backslash.
                i = end + (end < capture.size() && capture[end] == '\a' ? 1 : 2);
            } else {
                i += 2;
            }
            continue;
        }
        // A character cut off at the end of the capture is shortened to the bytes that are there.
        const std::size_t length = std::min(utf8_length(byte), capture.size() - i);
        // Characters beyond the right edge are dropped, while the column still counts on until the
        // next newline.
        if (column <= Screen::kColumns) {
            ScreenCell& cell = screen.at(row, column);
            // The copy brings the attributes in force; glyph and drawn are then set on the cell
            // alone, so state never carries them to the next one.
            cell = state;
            cell.glyph = std::string(capture.substr(i, length));
            cell.drawn = true;
        }
        ++column;
        i += length;
    }
    return screen;
}

// Runs argv, which must not be empty, with no input, and collects standard output and standard
// error in one string in the order they arrive. A program that cannot be spawned is reported in
// output instead of by an exception.
CommandResult run_command(const std::vector<std::string>& argv) {
    int pipe_ends[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 on
    // descriptors 1 and 2 stay open there.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the reading starts, or read would never report the
    // end of the output.
    close(pipe_ends[1]);
    CommandResult result;
    if (spawned != 0) {
        close(pipe_ends[0]);
        // posix_spawnp returns the error number itself, so errno is not used here.
        result.output = argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    char buffer[4096];
    for (;;) {
        // The pipe is emptied before waitpid, because a child that fills it would block and never
        // exit.
        const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
        if (got > 0) {
            result.output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_ends[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal has no exit status and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TmuxSession::TmuxSession() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/phonsort-e2e.XXXXXX";
    // mkdtemp replaces the X characters in pattern itself, which then holds the folder's real
    // name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    scratch_dir_ = pattern;
    work_dir_ = scratch_dir_ / "work";
    std::filesystem::create_directory(work_dir_);
    socket_ = scratch_dir_ / "tmux.sock";
}

TmuxSession::~TmuxSession() {
    if (started_) {
        // The process has to be looked up while the server still runs, since the search begins
        // with a tmux query.
        const pid_t pid = program_pid();
        tmux({"kill-server"});
        // The program ends on the hang-up by itself; let it finish writing in the scratch folder.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // Signal 0 only tests that the process exists. The check for pid > 0 matters because kill
        // with -1, the result when nothing was found, addresses every process it may signal.
        while (pid > 0 && ::kill(pid, 0) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    if (std::getenv("PHONSORT_E2E_KEEP") == nullptr) {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(scratch_dir_, ignored);
    }
}

CommandResult TmuxSession::tmux(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"tmux", "-S", socket_.string()});
    return run_command(arguments);
}

void TmuxSession::start(const Launch& launch) {
    std::vector<std::pair<std::string, std::string>> environment{
        {"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"HOME", scratch_dir_.string()},
        {"LANG", "C.UTF-8"},
        {"PHONSORT_LPT1", printer_file().string()},
    };
    // A variable from the launch replaces the default of the same name, so that each name is
    // passed once.
    for (const auto& [name, value] : launch.environment) {
        bool replaced = false;
        for (auto& entry : environment) {
            if (entry.first == name) {
                entry.second = value;
                replaced = true;
            }
        }
        if (!replaced) {
            environment.emplace_back(name, value);
        }
    }

    const auto status_file = scratch_dir_ / "exit-status";
    std::string script = "cd " + shell_quote(work_dir_.string()) + " || exit 97\n";
    // The break key signals the whole pane; the runner must outlive it to report the status.
    script += "trap : INT QUIT\n";
    // An ignored signal stays ignored in the programs the shell starts, so a write over the limit
    // fails with an error instead of killing the program. The trap with a command above is
    // different: children get the default action back.
    if (launch.ignore_file_size_signal) {
        script += "trap '' XFSZ\n";
    }
    // The double quotes let the shell in the pane fill in the terminal type that tmux set. A TERM
    // given in the launch comes later on the same line, and env lets the later assignment win.
    script += "env -i \"TERM=$TERM\"";
    for (const auto& [name, value] : environment) {
        script += " " + shell_quote(name + "=" + value);
    }
    // The wrapper's words come first, so it receives the program and its arguments as its own
    // arguments.
    for (const auto& word : launch.wrapper) {
        script += " " + shell_quote(word);
    }
    if (launch.program.empty()) {
        script += " " + shell_quote(PHONSORT_BINARY);
    }
    for (const auto& word : launch.program) {
        script += " " + shell_quote(word);
    }
    script += "\n";
    // The status goes to a file, so that the program's last screen stays as it left it.
    script += "echo $? > " + shell_quote(status_file.string() + ".new") + "\n";
    // The rename makes the status appear complete in one step. A reader that found the file still
    // empty would take it for status 0.
    script += "mv " + shell_quote(status_file.string() + ".new") + " " + shell_quote(status_file.string()) + "\n";
    // The sleep keeps the pane open, so the last screen can be captured after the program has
    // ended.
    script += "exec sleep 300\n";
    write_text_file(scratch_dir_ / "run.sh", script);
    // A status line would take one of the rows that the program is meant to have.
    write_text_file(scratch_dir_ / "tmux.conf", "set -g status off\n");

    const auto result = tmux({"-f", (scratch_dir_ / "tmux.conf").string(), "new-session", "-d", "-s",
                              std::string(kSessionName), "-x", std::to_string(Screen::kColumns), "-y",
                              std::to_string(Screen::kRows), "-c", work_dir_.string(),
                              "exec /bin/sh " + shell_quote((scratch_dir_ / "run.sh").string())});
    if (result.status != 0) {
        throw std::runtime_error("tmux new-session failed: " + result.output);
    }
    started_ = true;
}

void TmuxSession::send_text(std::string_view text) {
    // With -l the text is typed letter by letter, so "Enter" is five letters and not the key; the
    // two dashes let it begin with a dash.
    tmux({"send-keys", "-t", std::string(kSessionName), "-l", "--", std::string(text)});
}

void TmuxSession::send_key(std::string_view key_name) {
    tmux({"send-keys", "-t", std::string(kSessionName), std::string(key_name)});
}

Screen TmuxSession::capture() const {
    // One tmux command line, so that the cells and the cursor come from the same moment.
    const auto result = tmux({"capture-pane", "-p", "-e", "-N", "-t", std::string(kSessionName), ";",
                              "display-message", "-p", "-t", std::string(kSessionName),
                              "#{cursor_x} #{cursor_y} #{cursor_flag}"});
    std::string_view output = result.output;
    while (!output.empty() && output.back() == '\n') {
        output.remove_suffix(1);
    }
    const auto last_line = output.rfind('\n');
    // The last line is the cursor's and all before it are cells. tmux counts from 0, so "0 5 1"
    // means column 1, row 6, shown.
    Screen screen = parse_capture(output.substr(0, last_line == std::string_view::npos ? 0 : last_line + 1));
    std::istringstream cursor(std::string(output.substr(last_line == std::string_view::npos ? 0 : last_line + 1)));
    int x = 0, y = 0, flag = 1;
    if (cursor >> x >> y >> flag) {
        screen.cursor_column = x + 1;
        screen.cursor_row = y + 1;
        screen.cursor_visible = flag != 0;
    }
    return screen;
}

std::optional<Screen> TmuxSession::wait_until(const std::function<bool(const Screen&)>& predicate,
                                              std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The screen is captured before the clock is checked, so even a timeout of zero gets one
        // look.
        Screen screen = capture();
        if (predicate(screen)) {
            return screen;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::optional<Screen> TmuxSession::wait_for_text(int row, int column, std::string_view text,
                                                 std::chrono::milliseconds timeout) const {
    return wait_until([&](const Screen& screen) { return screen.shows(row, column, text); }, timeout);
}

std::optional<int> TmuxSession::exit_status() const {
    const auto text = read_text_file(scratch_dir_ / "exit-status");
    if (!text) {
        return std::nullopt;
    }
    return std::atoi(text->c_str());
}

std::optional<int> TmuxSession::wait_for_exit(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The status is looked for before the deadline is tested, so one written during the last
        // sleep still counts.
        if (auto status = exit_status()) {
            return status;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

pid_t TmuxSession::program_pid() const {
    const auto result = tmux({"display-message", "-p", "-t", std::string(kSessionName), "#{pane_pid}"});
    // The pane's own process is the shell that runs the script; the program is its child, or
    // further down under a wrapper. If tmux fails, its text normally converts to 0, which the loop
    // skips, and the result is -1.
    std::vector<pid_t> pending{static_cast<pid_t>(std::atoi(result.output.c_str()))};
    // Walk the pane's process tree for the phonsort process.
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        if (pid <= 0) {
            continue;
        }
        const auto comm = read_text_file("/proc/" + std::to_string(pid) + "/comm");
        // The name only has to begin with phonsort, as the kernel keeps no more than 15 characters
        // of it.
        if (comm && comm->rfind("phonsort", 0) == 0) {
            return pid;
        }
        const auto children =
            read_text_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        if (children) {
            std::istringstream list(*children);
            pid_t child = 0;
            while (list >> child) {
                pending.push_back(child);
            }
        }
    }
    return -1;
}

bool TmuxSession::limit_file_size(std::uint64_t bytes) const {
    const pid_t pid = program_pid();
    if (pid <= 0) {
        return false;
    }
    const std::string limit = std::to_string(bytes);
    // Soft and hard limit are set to the same value on the process already running. False means
    // that no process was found or that prlimit failed.
    return run_command({"prlimit", "--pid", std::to_string(pid), "--fsize=" + limit + ":" + limit}).status == 0;
}

}  // namespace phonsort::e2e
