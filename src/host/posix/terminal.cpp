#include "host/posix/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "host/cp437.h"

namespace phonsort::host::posix {
namespace {

// Defined at the end of this file, after <term.h>.
std::string parameterized(const std::string& capability, int first, int second = 0);

// The lookups of the terminal's entry, given from below <term.h>.
struct TerminfoEntry {
    std::string (*text)(const char* name);
    int (*number)(const char* name);
    bool (*flag)(const char* name);
};

TerminalCapabilities read_capabilities(const TerminfoEntry& entry)
{
    TerminalCapabilities caps;
    caps.cursor_address = entry.text("cup");
    caps.cursor_home = entry.text("home");
    caps.column_address = entry.text("hpa");
    caps.cursor_right = entry.text("cuf");
    caps.cursor_left = entry.text("cub1");
    caps.clear_to_end_of_line = entry.text("el");
    caps.clear_to_end_of_screen = entry.text("ed");
    caps.erase_chars = entry.text("ech");
    caps.insert_character = entry.text("ich1");
    caps.insert_characters = entry.text("ich");
    caps.enter_insert_mode = entry.text("smir");
    caps.exit_insert_mode = entry.text("rmir");
    caps.exit_attributes = entry.text("sgr0");
    caps.original_colors = entry.text("op");
    caps.foreground = entry.text("setaf");
    caps.background = entry.text("setab");
    caps.bold = entry.text("bold");
    caps.blink = entry.text("blink");
    caps.cursor_invisible = entry.text("civis");
    caps.cursor_normal = entry.text("cnorm");
    caps.bell = entry.text("bel");
    caps.colors = std::max(entry.number("colors"), 0);
    caps.auto_margins = entry.flag("am");
    caps.eat_newline_glitch = entry.flag("xenl");
    caps.background_erase = entry.flag("bce");
    return caps;
}

void require_cursor_addressing(const TerminalCapabilities& caps, const std::string& terminal_type)
{
    if (caps.cursor_address.empty()) {
        throw std::runtime_error("the terminal type \"" + terminal_type + "\" cannot address the cursor");
    }
}

constexpr std::array<int, 8> kAnsiOfPc = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr auto kFrameInterval = std::chrono::microseconds(16'667);

// The pacing reads this clock for every image the core hands over, some twenty thousand in
// a long sort, nearly all of them too soon to draw. The coarse clock is a plain memory read,
// a third of the precise one, and its steps (a few milliseconds) are well inside a frame.
std::chrono::steady_clock::time_point frame_clock()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

// Joins the "ESC [ ... m" sequences of an attribute change into one. Character set
// selections (SI, ESC ( B) that some sgr0 strings carry go first; they do not touch colours.
std::string merge_sgr(std::string_view text)
{
    std::string neutral;
    std::vector<std::string_view> parameters;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x0e' || text[i] == '\x0f') {
            neutral += text[i++];
        } else if (text.compare(i, 2, "\x1b(") == 0 && i + 2 < text.size()) {
            neutral += text.substr(i, 3);
            i += 3;
        } else if (text.compare(i, 2, "\x1b[") == 0) {
            std::size_t j = i + 2;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
            if (j == text.size() || text[j] != 'm') return std::string(text);
            parameters.push_back(text.substr(i + 2, j - i - 2));
            i = j + 1;
        } else {
            return std::string(text);
        }
    }
    if (parameters.size() < 2) return std::string(text);
    std::string out = neutral + "\x1b[";
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        if (k > 0) out += ';';
        out += parameters[k].empty() ? std::string_view("0") : parameters[k];
    }
    out += 'm';
    return out;
}

}

// ---------------------------------------------------------------------------------------
// ScreenPresenter

ScreenPresenter::ScreenPresenter(TerminalCapabilities capabilities, GlyphSet glyphs)
    : caps_(std::move(capabilities))
{
    for (int code = 0; code < 256; ++code) {
        const auto byte = static_cast<std::uint8_t>(code);
        glyphs_[byte] = glyphs == GlyphSet::Unicode ? cp437_to_utf8(byte) : std::string(1, cp437_to_ascii(byte));
    }
    resize(ScreenImage::kRows, ScreenImage::kColumns);
}

void ScreenPresenter::resize(int rows, int columns)
{
    rows_ = std::max(rows, 1);
    columns_ = std::max(columns, 1);
    shown_.assign(static_cast<std::size_t>(rows_ * columns_), Shown{});
    cursor_known_ = false;
    sgr_known_ = false;
    cursor_state_ = CursorState::Unknown;
}

std::string ScreenPresenter::frame(const ScreenImage& image)
{
    std::string out;
    build_target(image);
    const bool visible = image.cursor_visible && !too_small();
    if (!visible) set_cursor(out, image, false);
    draw_changes(out);
    if (visible) set_cursor(out, image, true);
    return out;
}

std::string ScreenPresenter::finish(const ScreenImage& image)
{
    std::string out = frame(image);
    set_rendition(out, Rendition{});
    cursor_state_ = CursorState::Unknown;
    set_cursor(out, image, true);
    return out;
}

std::string ScreenPresenter::release()
{
    std::string out;
    set_rendition(out, Rendition{});
    out += caps_.cursor_normal;
    cursor_state_ = CursorState::Shown;
    return out;
}

void ScreenPresenter::build_target(const ScreenImage& image)
{
    target_.assign(shown_.size(), Shown{0x20, Rendition{}, true});
    if (too_small()) {
        const std::string notice = "phonsort needs at least 80x24 (this terminal is " + std::to_string(columns_) +
                                   "x" + std::to_string(rows_) + ")";
        for (std::size_t i = 0; i < notice.size() && i < target_.size(); ++i) {
            target_[i].code = static_cast<std::uint8_t>(notice[i]);
        }
        return;
    }
    const Rendition border{7, static_cast<std::int8_t>(image.border & 0x0F), false};
    for (int row = 1; row <= rows_; ++row) {
        for (int column = 1; column <= columns_; ++column) {
            Shown& cell = target_[index(row, column)];
            if (row > ScreenImage::kRows || column > ScreenImage::kColumns) {
                cell.rendition = border;
                continue;
            }
            const Cell& source = image.at(row, column);
            cell.code = source.code == 0 ? 0x20 : source.code;
            cell.rendition = Rendition{static_cast<std::int8_t>(source.attribute & 0x0F),
                                       static_cast<std::int8_t>((source.attribute >> 4) & 0x07),
                                       (source.attribute & 0x80) != 0};
        }
    }
}

void ScreenPresenter::draw_changes(std::string& out)
{
    erase_tail(out);
    for (int row = 1; row <= rows_; ++row) draw_row(out, row);
}

bool ScreenPresenter::erasable(const Shown& cell) const
{
    return cell.code == 0x20 && (caps_.background_erase || to_sgr(cell.rendition).background < 0);
}

// When the screen ends in whole rows of one blank, one clear-to-end-of-screen paints them.
bool ScreenPresenter::erase_tail(std::string& out)
{
    const Shown& last = target(rows_, columns_);
    if (caps_.clear_to_end_of_screen.empty() || !erasable(last)) return false;
    int first_row = rows_ + 1;
    for (int row = rows_; row >= 1; --row) {
        bool blank = true;
        for (int column = 1; column <= columns_ && blank; ++column) blank = target(row, column) == last;
        if (!blank) break;
        first_row = row;
    }
    if (first_row > rows_) return false;
    std::size_t changed = 0;
    for (std::size_t i = index(first_row, 1); i < shown_.size(); ++i) changed += shown_[i] != last;
    if (changed <= caps_.clear_to_end_of_screen.size() + 8) return false;
    move_to(out, first_row, 1);
    set_rendition(out, last.rendition);
    out += caps_.clear_to_end_of_screen;
    std::fill(shown_.begin() + static_cast<std::ptrdiff_t>(index(first_row, 1)), shown_.end(), last);
    return true;
}

void ScreenPresenter::draw_row(std::string& out, int row)
{
    for (int column = 1; column <= columns_; ++column) {
        const Shown& want = target(row, column);
        if (shown(row, column) == want) continue;
        if (erasable(want)) {
            int end = column;
            while (end < columns_ && target(row, end + 1) == want) ++end;
            std::size_t changed = 0;
            for (int c = column; c <= end; ++c) changed += shown(row, c) != want;
            std::string erase;
            if (end == columns_ && !caps_.clear_to_end_of_line.empty() &&
                changed > caps_.clear_to_end_of_line.size()) {
                erase = caps_.clear_to_end_of_line;
            } else if (!caps_.erase_chars.empty()) {
                erase = parameterized(caps_.erase_chars, end - column + 1);
                // Erasing leaves the cursor behind: count a move back to the run's end.
                if (changed <= erase.size() + 8) erase.clear();
            }
            if (!erase.empty()) {
                move_to(out, row, column);
                set_rendition(out, want.rendition);
                out += erase;
                for (int c = column; c <= end; ++c) shown(row, c) = want;
                column = end;
                continue;
            }
        }
        put_glyph(out, row, column);
    }
}

void ScreenPresenter::put_glyph(std::string& out, int row, int column)
{
    if (row == rows_ && column == columns_ && caps_.auto_margins && !caps_.eat_newline_glitch) {
        draw_bottom_right(out, row, column);
        return;
    }
    const Shown& want = target(row, column);
    move_to(out, row, column);
    set_rendition(out, want.rendition);
    out += glyphs_[want.code];
    shown(row, column) = want;
    // After the last column the terminal's cursor is at the margin or already wrapped.
    if (column == columns_) {
        cursor_known_ = false;
    } else {
        cursor_column_ = column + 1;
    }
}

// Writing the bottom-right cell of a terminal that wraps at once would scroll the screen:
// its glyph goes in the column before, and that column's glyph is inserted in front.
void ScreenPresenter::draw_bottom_right(std::string& out, int row, int column)
{
    std::string insert;
    if (!caps_.insert_character.empty()) {
        insert = caps_.insert_character;
    } else if (!caps_.insert_characters.empty()) {
        insert = parameterized(caps_.insert_characters, 1);
    }
    const bool can_insert = !insert.empty() || !caps_.enter_insert_mode.empty();
    if (column < 2 || !can_insert) {
        shown(row, column) = target(row, column);  // cannot be drawn; left as it is
        return;
    }
    const Shown& last = target(row, column);
    const Shown& before = target(row, column - 1);
    move_to(out, row, column - 1);
    set_rendition(out, last.rendition);
    out += glyphs_[last.code];
    cursor_column_ = column;
    move_to(out, row, column - 1);
    set_rendition(out, before.rendition);
    if (!insert.empty()) {
        out += insert;
        out += glyphs_[before.code];
    } else {
        out += caps_.enter_insert_mode;
        out += glyphs_[before.code];
        out += caps_.exit_insert_mode;
    }
    shown(row, column - 1) = before;
    shown(row, column) = last;
    cursor_known_ = false;
}

void ScreenPresenter::move_to(std::string& out, int row, int column)
{
    if (cursor_known_ && cursor_row_ == row && cursor_column_ == column) return;
    std::string best = parameterized(caps_.cursor_address, row - 1, column - 1);
    auto consider = [&best](std::string candidate) {
        if (!candidate.empty() && candidate.size() < best.size()) best = std::move(candidate);
    };
    if (row == 1 && column == 1) consider(caps_.cursor_home);
    if (cursor_known_ && cursor_row_ == row) {
        if (!caps_.column_address.empty()) consider(parameterized(caps_.column_address, column - 1));
        if (column == cursor_column_ - 1) consider(caps_.cursor_left);
        if (column > cursor_column_) {
            if (!caps_.cursor_right.empty()) consider(parameterized(caps_.cursor_right, column - cursor_column_));
            // Cells on the way that already show what they should are cheaper written again.
            std::string rewrite;
            bool usable = sgr_known_;
            for (int c = cursor_column_; c < column && usable; ++c) {
                const Shown& cell = shown(row, c);
                usable = cell == target(row, c) && to_sgr(cell.rendition) == sgr_;
                if (usable) rewrite += glyphs_[cell.code];
                usable = usable && rewrite.size() < best.size();
            }
            if (usable) consider(std::move(rewrite));
        }
    }
    out += best;
    cursor_row_ = row;
    cursor_column_ = column;
    cursor_known_ = true;
}

ScreenPresenter::Sgr ScreenPresenter::to_sgr(const Rendition& rendition) const
{
    Sgr sgr;
    const bool colour = caps_.colors >= 8 && !caps_.foreground.empty() && !caps_.background.empty();
    const bool sixteen = colour && caps_.colors >= 16;
    if (rendition.foreground >= 0) {
        const bool bright = (rendition.foreground & 0x08) != 0;
        if (colour) sgr.foreground = kAnsiOfPc[rendition.foreground & 0x07] + (bright && sixteen ? 8 : 0);
        sgr.bold = bright && !sixteen && !caps_.bold.empty();
    }
    if (rendition.background >= 0 && colour) {
        const bool bright = (rendition.background & 0x08) != 0;
        sgr.background = kAnsiOfPc[rendition.background & 0x07] + (bright && sixteen ? 8 : 0);
    }
    sgr.blink = rendition.blink && !caps_.blink.empty();
    return sgr;
}

void ScreenPresenter::set_rendition(std::string& out, const Rendition& rendition)
{
    const Sgr want = to_sgr(rendition);
    if (sgr_known_ && sgr_ == want) return;
    Sgr have = sgr_;
    std::string sequence;
    const bool reset = !sgr_known_ || (have.bold && !want.bold) || (have.blink && !want.blink) ||
                       (want.foreground < 0 && have.foreground >= 0) ||
                       (want.background < 0 && have.background >= 0);
    if (reset) {
        sequence += caps_.exit_attributes;
        if (want.foreground < 0 || want.background < 0) sequence += caps_.original_colors;
        have = Sgr{};
    }
    if (want.bold && !have.bold) sequence += caps_.bold;
    if (want.blink && !have.blink) sequence += caps_.blink;
    if (want.foreground >= 0 && want.foreground != have.foreground) {
        sequence += parameterized(caps_.foreground, want.foreground);
    }
    if (want.background >= 0 && want.background != have.background) {
        sequence += parameterized(caps_.background, want.background);
    }
    out += merge_sgr(sequence);
    sgr_ = want;
    sgr_known_ = true;
}

void ScreenPresenter::set_cursor(std::string& out, const ScreenImage& image, bool visible)
{
    if (!visible) {
        if (cursor_state_ != CursorState::Hidden) out += caps_.cursor_invisible;
        cursor_state_ = CursorState::Hidden;
        return;
    }
    move_to(out, std::clamp(image.cursor_row, 1, rows_), std::clamp(image.cursor_column, 1, columns_));
    if (cursor_state_ != CursorState::Shown) out += caps_.cursor_normal;
    cursor_state_ = CursorState::Shown;
}

// ---------------------------------------------------------------------------------------
// Signals

namespace {

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_break_requested{false};
std::atomic<bool> g_termination_requested{false};
std::atomic<bool> g_resized{false};
std::atomic<bool> g_continued{false};
std::atomic<int> g_wake_fd{-1};

void on_signal(int number)
{
    const int saved_errno = errno;
    switch (number) {
    case SIGINT:
        g_break_requested = true;
        silence_tone_from_signal();
        break;
    case SIGTERM:
    case SIGHUP:
        g_termination_requested = true;
        break;
    case SIGWINCH:
        g_resized = true;
        break;
    case SIGCONT:
        g_continued = true;
        g_resized = true;
        break;
    default:
        break;
    }
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

constexpr std::array<int, 5> kHandledSignals = {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGCONT};

bool locale_is_utf8()
{
    auto names_utf8 = [](const char* codeset) {
        if (codeset == nullptr) return false;
        std::string name;
        for (const char* p = codeset; *p != '\0'; ++p) {
            if (*p != '-' && *p != '_') name += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        }
        return name == "utf8";
    };
    if (locale_t locale = ::newlocale(LC_CTYPE_MASK, "", locale_t{}); locale != locale_t{}) {
        const bool utf8 = names_utf8(::nl_langinfo_l(CODESET, locale));
        ::freelocale(locale);
        return utf8;
    }
    // The locale named is not installed: go by its name.
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        const char* dot = std::strchr(value, '.');
        if (dot == nullptr) return false;
        std::string codeset(dot + 1);
        codeset = codeset.substr(0, codeset.find('@'));
        return names_utf8(codeset.c_str());
    }
    return false;
}

std::runtime_error system_error(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}

struct Terminal::System {
    termios saved{};
    termios raw{};
    bool modes_changed = false;
    int wake_read = -1;
    int wake_write = -1;
    std::array<struct sigaction, kHandledSignals.size()> saved_actions{};
    struct sigaction saved_pipe_action {};
    bool handlers_installed = false;
};

bool stdio_is_terminal()
{
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

// ---------------------------------------------------------------------------------------
// Terminal

std::unique_ptr<Terminal> Terminal::open()
{
    if (!stdio_is_terminal()) throw std::runtime_error("standard input and output are not a terminal");
    const char* type = std::getenv("TERM");
    if (type == nullptr || *type == '\0') throw std::runtime_error("TERM is not set");
    auto capabilities = load_capabilities(type);

    auto system = std::make_unique<System>();
    if (::tcgetattr(STDIN_FILENO, &system->saved) != 0) throw system_error("cannot read the terminal's modes");
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw system_error("cannot make a pipe for signals");
    system->wake_read = pipe_fds[0];
    system->wake_write = pipe_fds[1];

    const GlyphSet glyphs = locale_is_utf8() ? GlyphSet::Unicode : GlyphSet::Ascii;
    std::unique_ptr<Terminal> terminal(new Terminal(std::move(capabilities), glyphs, std::move(system)));
    System& s = *terminal->system_;

    g_break_requested = false;
    g_termination_requested = false;
    g_resized = true;
    g_continued = false;
    g_wake_fd = s.wake_write;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int number : kHandledSignals) sigaddset(&action.sa_mask, number);
    for (std::size_t i = 0; i < kHandledSignals.size(); ++i) {
        // A request to end interrupts a blocking call (a printer that takes no bytes) instead
        // of letting it restart; the others let interrupted calls go on.
        const int number = kHandledSignals[i];
        action.sa_flags = number == SIGTERM || number == SIGHUP ? 0 : SA_RESTART;
        ::sigaction(number, &action, &s.saved_actions[i]);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &s.saved_pipe_action);
    s.handlers_installed = true;

    // Raw keys, but Ctrl+C still interrupts; keys typed ahead survive both the mode change
    // (no flush) and the interrupt (NOFLSH).
    s.raw = s.saved;
    s.raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK);
    s.raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    s.raw.c_lflag |= ISIG | NOFLSH;
    s.raw.c_cc[VMIN] = 1;
    s.raw.c_cc[VTIME] = 0;
    s.raw.c_cc[VINTR] = 0x03;
    s.raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    s.raw.c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
    s.raw.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &s.raw) != 0) throw system_error("cannot set the terminal's modes");
    s.modes_changed = true;
    terminal->follow_resize();
    return terminal;
}

Terminal::Terminal(TerminalCapabilities capabilities, GlyphSet glyphs, std::unique_ptr<System> system)
    : presenter_(capabilities, glyphs),
      bell_(capabilities.bell.empty() ? std::string("\a") : capabilities.bell),
      system_(std::move(system))
{
}

Terminal::~Terminal()
{
    if (!restored_) give_back(drawn_ ? &last_screen_ : nullptr);
}

void Terminal::present(const ScreenImage& screen, Presentation when)
{
    if (output_lost_) return;
    const bool resized = follow_resize();
    if (when == Presentation::WhenDue && !resized && drawn_) {
        if (frame_clock() - last_frame_ < kFrameInterval) return;
        if (!output_accepted()) return;
    }
    draw(screen);
}

void Terminal::restore(const ScreenImage& screen)
{
    if (restored_) return;
    last_screen_ = screen;
    give_back(&last_screen_);
}

void Terminal::draw(const ScreenImage& screen)
{
    if (&screen != &last_screen_) last_screen_ = screen;  // kept for redrawing after a resize
    const std::string bytes = presenter_.frame(screen);
    drawn_ = true;
    // An unchanged screen counts as a frame too, so that it is not compared again at once.
    last_frame_ = frame_clock();
    if (bytes.empty()) return;
    send(bytes);
}

// True when the terminal has taken everything sent so far. A serial line reports its
// queue; a pseudo-terminal always reports 0 and refuses writes only once its buffer is full.
bool Terminal::output_accepted() const
{
    int queued = 0;
    if (::ioctl(STDOUT_FILENO, TIOCOUTQ, &queued) == 0 && queued > 0) return false;
    pollfd ready{STDOUT_FILENO, POLLOUT, 0};
    const int result = ::poll(&ready, 1, 0);
    return result != 0 && (result < 0 || (ready.revents & POLLOUT) != 0);
}

bool Terminal::follow_resize()
{
    // Asked on every image: a plain load first, the exchange only when a signal came.
    if (g_continued.load(std::memory_order_relaxed) && g_continued.exchange(false) && system_->modes_changed) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &system_->raw);
    }
    if (!g_resized.load(std::memory_order_relaxed) || !g_resized.exchange(false)) return false;
    winsize size{};
    int rows = ScreenImage::kRows;
    int columns = ScreenImage::kColumns;
    // A pseudo-terminal nobody gave a size to reports 0x0: take it as the PC screen.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows = size.ws_row;
        columns = size.ws_col;
    }
    presenter_.resize(rows, columns);
    return true;
}

void Terminal::take_keys(std::deque<KeyString>& queue)
{
    read_input();
    resolve_escape_if_due();
    while (!keys_.empty()) {
        queue.push_back(std::move(keys_.front()));
        keys_.pop_front();
    }
}

void Terminal::wait_for_input()
{
    if (!keys_.empty() || g_break_requested || g_termination_requested || input_lost_) return;
    int timeout = -1;
    if (decoder_.holding()) {
        const auto left = escape_deadline_ - std::chrono::steady_clock::now();
        timeout = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {system_->wake_read, POLLIN, 0}};
    ::poll(fds, 2, timeout);
    char drain[64];
    while (::read(system_->wake_read, drain, sizeof drain) > 0) {
    }
    if (follow_resize() && drawn_ && !output_lost_) draw(last_screen_);
}

void Terminal::read_input()
{
    char buffer[256];
    while (!input_lost_) {
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        const int result = ::poll(&ready, 1, 0);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0 || (ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count > 0) {
            decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(count)), keys_);
            escape_deadline_ = std::chrono::steady_clock::now() + KeyDecoder::kEscapeDelay;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of file or EIO: the terminal has gone.
        input_lost_ = true;
        g_termination_requested = true;
    }
}

void Terminal::resolve_escape_if_due()
{
    if (decoder_.holding() && std::chrono::steady_clock::now() >= escape_deadline_) decoder_.time_passed(keys_);
}

bool Terminal::take_break()
{
    return g_break_requested.exchange(false);
}

bool Terminal::termination_requested()
{
    return g_termination_requested.load() || input_lost_;
}

// One write and no shared state, so that the tone's player thread may ring it too; the
// terminal keeps each write whole, so the bell never lands inside a frame.
void Terminal::ring_bell()
{
    if (::write(STDOUT_FILENO, bell_.data(), bell_.size()) < 0) {
        // A terminal that has gone away has no bell to ring.
    }
}

void Terminal::send(std::string_view bytes)
{
    while (!bytes.empty() && !output_lost_) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (count > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else {
            output_lost_ = true;  // hang-up: nothing more can be shown
        }
    }
}

void Terminal::give_back(const ScreenImage* screen) noexcept
{
    restored_ = true;
    try {
        if (!output_lost_) {
            follow_resize();
            send(screen != nullptr ? presenter_.finish(*screen) : presenter_.release());
        }
    } catch (...) {
        // Nothing more can be drawn; the modes below are still given back.
    }
    System& s = *system_;
    if (s.modes_changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &s.saved);
    s.modes_changed = false;
    if (s.handlers_installed) {
        for (std::size_t i = 0; i < kHandledSignals.size(); ++i) {
            ::sigaction(kHandledSignals[i], &s.saved_actions[i], nullptr);
        }
        ::sigaction(SIGPIPE, &s.saved_pipe_action, nullptr);
        s.handlers_installed = false;
    }
    g_wake_fd = -1;
    if (s.wake_read >= 0) ::close(s.wake_read);
    if (s.wake_write >= 0) ::close(s.wake_write);
    s.wake_read = s.wake_write = -1;
}

}

// ---------------------------------------------------------------------------------------
// terminfo. <term.h> defines a macro for every capability name (columns, bell, lines...),
// so it comes last, after all code that uses those words.

#include <term.h>

namespace phonsort::host::posix {
namespace {

// Padding ("$<5>") asks for delays that only tputs acts on; here it would be shown.
std::string without_padding(std::string text)
{
    for (std::size_t start = text.find("$<"); start != std::string::npos; start = text.find("$<", start)) {
        const std::size_t end = text.find('>', start);
        if (end == std::string::npos) break;
        const bool delay = text.find_first_not_of("0123456789.*/", start + 2) == end;
        if (delay) {
            text.erase(start, end + 1 - start);
        } else {
            start += 2;
        }
    }
    return text;
}

std::string string_capability(const char* name)
{
    const char* value = ::tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
    return without_padding(value);
}

int number_capability(const char* name)
{
    return ::tigetnum(name);
}

bool flag_capability(const char* name)
{
    return ::tigetflag(name) > 0;
}

std::string parameterized(const std::string& capability, int first, int second)
{
    if (capability.empty()) return {};
    const char* result = ::tiparm(capability.c_str(), first, second);
    return result != nullptr ? std::string(result) : std::string();
}

}

TerminalCapabilities load_capabilities(const std::string& terminal_type)
{
    int error = 0;
    if (::setupterm(terminal_type.c_str(), STDOUT_FILENO, &error) != 0) {
        if (error == -1) throw std::runtime_error("the terminfo database cannot be found");
        throw std::runtime_error("the terminal type \"" + terminal_type + "\" has no terminfo entry");
    }
    const TerminalCapabilities caps =
        read_capabilities(TerminfoEntry{&string_capability, &number_capability, &flag_capability});
    TERMINAL* entry = ::set_curterm(nullptr);
    ::del_curterm(entry);
    require_cursor_addressing(caps, terminal_type);
    return caps;
}

bool termination_signalled() noexcept
{
    return g_termination_requested.load();
}

}
