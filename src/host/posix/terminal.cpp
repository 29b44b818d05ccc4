#include "host/posix/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "host/posix/platform.h"
#include "host/posix/process.h"
#include "host/posix/signals.h"

namespace phonsort::host::posix {
namespace {

constexpr auto kFrameInterval = std::chrono::microseconds(16'667);
// A terminal that does not read gets this long for the bytes that give it back.
constexpr auto kGiveBackWait = std::chrono::seconds(1);

// The pacing reads this clock for every image the core hands over, some twenty thousand in
// a long sort, nearly all of them too soon to draw: the system's cheapest, whose steps (a
// few milliseconds) are well inside a frame.
std::chrono::steady_clock::time_point frame_clock()
{
    timespec now{};
    ::clock_gettime(platform::cheap_monotonic_clock(), &now);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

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
    auto codeset_of = [](const char* name) {
        std::string codeset(std::strchr(name, '.') + 1);
        return codeset.substr(0, codeset.find('@'));
    };
    // A name that states its character set ("en_US.UTF-8") has that set when the locale is
    // installed, and is taken by its name when it is not: the name says it without loading
    // the locale's tables.
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        if (std::strchr(value, '.') != nullptr && std::strchr(value, '/') == nullptr)
            return names_utf8(codeset_of(value).c_str());
        break;
    }
    if (locale_t locale = ::newlocale(LC_CTYPE_MASK, "", locale_t{}); locale != locale_t{}) {
        const bool utf8 = names_utf8(::nl_langinfo_l(CODESET, locale));
        ::freelocale(locale);
        return utf8;
    }
    // The locale named is not installed: go by its name.
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        if (std::strchr(value, '.') == nullptr) return false;
        return names_utf8(codeset_of(value).c_str());
    }
    return false;
}

std::runtime_error system_error(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Raw keys, but Ctrl+C still interrupts; keys typed ahead survive both the mode change
// (no flush) and the interrupt (NOFLSH).
termios raw_modes(const termios& saved)
{
    termios raw = saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    raw.c_lflag |= ISIG | NOFLSH;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VINTR] = 0x03;
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
    raw.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
    return raw;
}

// Whether two images draw alike: cells, cursor and border.
bool same_image(const ScreenImage& a, const ScreenImage& b)
{
    return a.cursor_row == b.cursor_row && a.cursor_column == b.cursor_column &&
           a.cursor_visible == b.cursor_visible && a.border == b.border &&
           std::memcmp(a.cells.data(), b.cells.data(), sizeof a.cells) == 0;
}

}

struct Terminal::System {
    termios saved{};
    termios raw{};
    bool modes_changed = false;
    bool handlers_installed = false;
};

bool stdio_is_terminal()
{
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

std::unique_ptr<Terminal> Terminal::open()
{
    if (!stdio_is_terminal()) throw std::runtime_error("standard input and output are not a terminal");
    const char* type = std::getenv("TERM");
    if (type == nullptr || *type == '\0') throw std::runtime_error("TERM is not set");
    auto capabilities = load_capabilities(type);

    auto system = std::make_unique<System>();
    if (::tcgetattr(STDIN_FILENO, &system->saved) != 0) throw system_error("cannot read the terminal's modes");

    const GlyphSet glyphs = locale_is_utf8() ? GlyphSet::Unicode : GlyphSet::Ascii;
    std::unique_ptr<Terminal> terminal(new Terminal(std::move(capabilities), glyphs, std::move(system)));
    System& s = *terminal->system_;

    install_signal_handlers();
    s.handlers_installed = true;
    // From here on any ending, stop or crash gives the terminal back as it was.
    set_emergency_restore(STDOUT_FILENO, s.saved, terminal->release_bytes_);

    s.raw = raw_modes(s.saved);
    // Started in the background (`phonsort &`): stopped until the shell brings it to the
    // foreground. Asked to end before that, the run ends with the terminal untouched.
    wait_in_foreground(STDIN_FILENO);
    if (!termination_signalled()) {
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &s.raw) != 0) throw system_error("cannot set the terminal's modes");
        s.modes_changed = true;
    }
    terminal->follow_resize();
    return terminal;
}

Terminal::Terminal(TerminalCapabilities capabilities, GlyphSet glyphs, std::unique_ptr<System> system)
    : presenter_(capabilities, glyphs),
      capabilities_(capabilities),
      bell_(capabilities.bell.empty() ? std::string("\a") : capabilities.bell),
      system_(std::move(system))
{
    // What an ending that cannot draw gives back with: attributes reset, cursor shown.
    release_bytes_ = ScreenPresenter::release_bytes(capabilities);
    // The pacing starts with the terminal taken: the first frame is the first screen asked
    // for at once (the menu's, complete), not the first line of the start-up screen.
    last_frame_ = frame_clock();
}

Terminal::~Terminal()
{
    if (!restored_) give_back(drawn_ ? &last_screen_ : nullptr);
    // The handlers outlive the screen: the spooler's hand-over, after the screen is given
    // back, is still cut short by the break key and ended by a request to end.
    if (system_->handlers_installed) {
        restore_signal_handlers();
        system_->handlers_installed = false;
    }
}

void Terminal::present(const ScreenImage& screen, Presentation when)
{
    if (output_lost_) return;
    const bool resized = follow_resize();
    if (when == Presentation::WhenDue && !resized) {
        if (frame_clock() - last_frame_ < kFrameInterval) return;
        // Nothing to draw: the terminal's queue need not be asked.
        if (frame_current_ && same_image(screen, last_screen_)) {
            last_frame_ = frame_clock();
            return;
        }
        if (!output_accepted()) return;
    }
    draw(screen);
}

bool Terminal::frame_due()
{
    if (output_lost_) return false;
    if (signal_flags::resized.load(std::memory_order_relaxed) ||
        signal_flags::continued.load(std::memory_order_relaxed))
        return true;
    return frame_clock() - last_frame_ >= kFrameInterval;
}

void Terminal::restore(const ScreenImage& screen)
{
    if (restored_) return;
    last_screen_ = screen;
    give_back(&last_screen_);
}

void Terminal::draw(const ScreenImage& screen)
{
    // The image the terminal shows already, drawn whole: its frame would be empty.
    if (frame_current_ && same_image(screen, last_screen_)) {
        last_frame_ = frame_clock();
        return;
    }
    if (&screen != &last_screen_) last_screen_ = screen;  // kept for redrawing after a resize
    std::string bytes;
    try {
        bytes = presenter_.frame(screen);
    } catch (const CapabilityTooLong& too_long) {
        stop_drawing(too_long);
        return;
    }
    drawn_ = true;
    frame_current_ = true;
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
    // Continued after a stop: the modes were given back before it, so they are taken again,
    // once the job is in the foreground (the shell's `bg` continues it in the background).
    // A request to end is not held up by it.
    if (take_continue() && system_->modes_changed) {
        wait_in_foreground(STDIN_FILENO);
        if (!terminal_in_background(STDIN_FILENO)) ::tcsetattr(STDIN_FILENO, TCSANOW, &system_->raw);
    }
    if (!take_resize()) return false;
    winsize size{};
    int rows = ScreenImage::kRows;
    int columns = ScreenImage::kColumns;
    // A pseudo-terminal nobody gave a size to reports 0x0: take it as the PC screen.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows = size.ws_row;
        columns = size.ws_col;
    }
    presenter_.resize(rows, columns);
    frame_current_ = false;
    return true;
}

void Terminal::take_keys(std::deque<KeyString>& queue)
{
    read_input();
    resolve_escape_if_due();
    // Keys typed while the notice shows wait until the screen can be seen again.
    if (presenter_.too_small()) return;
    while (!keys_.empty()) {
        queue.push_back(std::move(keys_.front()));
        keys_.pop_front();
    }
}

void Terminal::wait_for_input()
{
    const bool keys_held = presenter_.too_small();
    if ((!keys_.empty() && !keys_held) || break_requested() || termination_signalled() || input_lost_) return;
    int timeout = -1;
    if (decoder_.holding() && !keys_held) {
        const auto left = escape_deadline_ - std::chrono::steady_clock::now();
        timeout = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    // While keys are held only a hang-up of the input counts, not more keys.
    pollfd fds[2] = {{STDIN_FILENO, static_cast<short>(keys_held ? 0 : POLLIN), 0}, {wake_fd(), POLLIN, 0}};
    ::poll(fds, 2, timeout);
    if (keys_held && (fds[0].revents & (POLLHUP | POLLERR)) != 0) read_input();
    drain_wake();
    catch_up();
}

void Terminal::catch_up()
{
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
        request_termination();
    }
}

void Terminal::resolve_escape_if_due()
{
    if (decoder_.holding() && std::chrono::steady_clock::now() >= escape_deadline_) decoder_.time_passed(keys_);
}

bool Terminal::take_break()
{
    return take_break_request();
}

bool Terminal::termination_requested()
{
    return termination_signalled() || input_lost_;
}

// The bell from any thread: never inside a frame, and never waiting for a terminal that
// does not read (a bell that cannot go now is not rung).
void Terminal::ring_bell()
{
    const std::lock_guard lock(write_mutex_);
    pollfd ready{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
    if (::write(STDOUT_FILENO, bell_.data(), bell_.size()) < 0) {
        // A terminal that has gone away has no bell to ring.
    }
}

// Waits for the terminal to take the bytes for as long as it needs, unless the run is
// asked to end: a termination signal interrupts both the wait and a write that blocks.
void Terminal::send(std::string_view bytes)
{
    const std::lock_guard lock(write_mutex_);
    while (!bytes.empty() && !output_lost_) {
        if (termination_signalled()) return;  // the rest of the frame is not needed any more
        pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {wake_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            output_lost_ = true;
            return;
        }
        // The flags keep what a signal asked for; only the end of the run matters here.
        if ((fds[1].revents & POLLIN) != 0) drain_wake();
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLOUT) == 0) {
            output_lost_ = true;  // hang-up: nothing more can be shown
            return;
        }
        if ((fds[0].revents & POLLOUT) == 0 || termination_signalled()) continue;
        // A request to end that comes during the write interrupts it (its handler does not
        // restart calls).
        const ssize_t count = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (count > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
        } else if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        } else {
            output_lost_ = true;
        }
    }
}

// The bytes that give the terminal back, offered until the deadline without ever blocking;
// false when the terminal did not take them all.
bool Terminal::send_before(std::string_view bytes, std::chrono::steady_clock::time_point deadline)
{
    const std::lock_guard lock(write_mutex_);
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0) return false;
    ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    while (!bytes.empty()) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (count > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    }
    ::fcntl(STDOUT_FILENO, F_SETFL, flags);
    return bytes.empty();
}

// A capability that would flood the screen at this use: the frame that asked for it is not
// sent, nothing more is drawn, and the run ends as if the terminal had gone, with the reason
// said once the terminal is given back.
void Terminal::stop_drawing(const CapabilityTooLong& too_long)
{
    if (unsafe_reason_.empty()) unsafe_reason_ = too_long_reason(capabilities_, too_long);
    output_lost_ = true;
    request_termination();
}

void Terminal::give_back(const ScreenImage* screen) noexcept
{
    restored_ = true;
    const auto deadline = std::chrono::steady_clock::now() + kGiveBackWait;
    // In the background the terminal is the shell's: it was given back at the stop.
    const bool background = terminal_in_background(STDIN_FILENO);
    try {
        if (!output_lost_ && !background) {
            follow_resize();
            try {
                send_before(screen != nullptr ? presenter_.finish(*screen) : presenter_.release(), deadline);
            } catch (const CapabilityTooLong& too_long) {
                stop_drawing(too_long);
            }
        }
        // Found unsafe: only the bytes that take no numbers, attributes reset and the cursor
        // shown, and a new line for the reason, wherever the cursor was left.
        if (!unsafe_reason_.empty() && !background) send_before(presenter_.release() + "\r\n", deadline);
    } catch (...) {
        // Nothing more can be drawn; the modes below are still given back.
    }
    System& s = *system_;
    // The modes first: a stop or an ending that comes before they are back still gives them back.
    if (s.modes_changed && !background) ::tcsetattr(STDIN_FILENO, TCSANOW, &s.saved);
    clear_emergency_restore();
    s.modes_changed = false;
    if (!unsafe_reason_.empty()) {
        const std::string line = "phonsort: " + unsafe_reason_ + "\n";
        if (::write(real_standard_error(), line.data(), line.size()) < 0) {
            // Standard error has gone too: nothing else can say it.
        }
    }
}

}
