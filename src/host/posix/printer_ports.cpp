#include "host/posix/printer_ports.h"

#include <fcntl.h>
#include <linux/lp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/posix/printer_support.h"
#include "host/posix/signals.h"
#include "host/posix/spool_port.h"

namespace phonsort::host::posix {

std::uint8_t bios_status_from_lp_status(int lp_status)
{
    const int copied = lp_status & (LP_PBUSY | LP_POUTPA | LP_PSELECD);
    const int inverted = ~lp_status & (LP_PACK | LP_PERRORP);
    return static_cast<std::uint8_t>(copied | inverted);
}

std::uint8_t status_from_write_error(int error_number)
{
    switch (error_number) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return kPrinterOutOfPaper;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
        return kPrinterTimeOut;
    default:
        return kPrinterIoError;
    }
}

namespace {

// How a write to a device or file ended.
struct WriteOutcome {
    int error = 0;            // 0 when every byte was taken
    std::string reason;       // why not, for the error stream
    std::size_t written = 0;  // the bytes taken before it ended
};

// Writes the bytes to a descriptor opened without blocking, as many per call as it takes;
// a short write goes on from the first byte not taken. A printer that takes no byte for
// kPrinterPatience times out; the break key and a request to end abandon the wait at once
// (as a time-out: the break itself is left for the program to handle).
WriteOutcome write_bounded(int fd, std::span<const std::uint8_t> bytes, const std::function<void()>& while_waiting)
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + kPrinterPatience;
    bool ready_but_refused = false;
    std::size_t done = 0;
    for (;;) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A pipe takes a write of a few bytes whole or not at all; offered one byte it takes
        // it while it has any room, so that it fills up to the very byte it would byte by byte.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && bytes.size() - done > 1)
            written = ::write(fd, bytes.data() + done, 1);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            if (done == bytes.size())
                return {0, {}, done};
            deadline = Clock::now() + kPrinterPatience;
            ready_but_refused = false;
            continue;
        }
        if (written < 0 && errno == EINTR && !termination_signalled())
            continue;
        if (written == 0 || (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return {written == 0 ? EAGAIN : errno,
                    written == 0 ? "took no byte" : std::string("cannot write: ") + std::strerror(errno), done};
        if (termination_signalled())
            return {ETIMEDOUT, "the write was abandoned: the run was asked to end", done};
        if (break_requested())
            return {ETIMEDOUT, "the write was abandoned by the break key", done};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return {ETIMEDOUT, "no byte taken for " + std::to_string(kPrinterPatience.count()) + " s", done};
        // A driver that reports itself writable and still refuses is asked again a little later.
        pollfd fds[2] = {{fd, static_cast<short>(ready_but_refused ? 0 : POLLOUT), 0}, {wake_fd(), POLLIN, 0}};
        const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), ready_but_refused ? 10 : 1000));
        const int result = ::poll(fds, 2, timeout);
        if (result > 0 && (fds[1].revents & POLLIN) != 0) {
            drain_wake();
            if (while_waiting)
                while_waiting();
        }
        ready_but_refused = result > 0 && (fds[0].revents & POLLOUT) != 0;
    }
}

// A missing device must not turn into a new plain file in the device folder.
bool may_create(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr)
        return true;  // no such folder: the open fails by itself
    const std::string_view real_folder(resolved);
    const bool device_folder = real_folder == "/dev" || real_folder.starts_with("/dev/");
    std::free(resolved);
    return !device_folder;
}


// A terminal emulator rather than a printer: phonsort's own terminal, /dev/tty, the
// console, a pseudo-terminal (either side) or a virtual console and its screen memory.
// A serial port stays a printer.
bool is_terminal_emulator(int fd, const struct stat& info)
{
    if (!S_ISCHR(info.st_mode))
        return false;
    const unsigned major_number = major(info.st_rdev);
    const unsigned minor_number = minor(info.st_rdev);
    if (major_number == 7)
        return true;  // vcs, vcsa: the text of a virtual console
    if (::isatty(fd) != 1)
        return false;
    for (const int own : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat terminal {};
        if (::fstat(own, &terminal) == 0 && S_ISCHR(terminal.st_mode) && terminal.st_rdev == info.st_rdev)
            return true;
    }
    return major_number == 5                              // tty, console, ptmx
           || (major_number == 4 && minor_number < 64)    // tty0 to tty63
           || major_number == 2 || major_number == 3      // old-style pseudo-terminals
           || (major_number >= 136 && major_number <= 143);  // /dev/pts/N
}

// The file's name once its folder's links are followed (the file itself may be missing).
std::string resolved_name(const std::string& path)
{
    if (char* whole = ::realpath(path.c_str(), nullptr)) {
        std::string name(whole);
        std::free(whole);
        return name;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    std::string name(resolved);
    std::free(resolved);
    return (name == "/" ? "" : name) + "/" + base;
}

// A printer device or a file standing in for the printer, opened at the first byte.
class DevicePort final : public PrinterPort {
public:
    DevicePort(std::string path, std::vector<std::string> directory_files, std::function<void()> while_waiting)
        : path_(std::move(path)), directory_files_(std::move(directory_files)), while_waiting_(std::move(while_waiting))
    {
    }
    ~DevicePort() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DevicePort(const DevicePort&) = delete;
    DevicePort& operator=(const DevicePort&) = delete;

    bool present() override { return true; }
    // Nothing to reset before the first byte: the device is opened only when printing starts.
    void initialize() override {}

    std::uint8_t print_byte(std::uint8_t byte) override
    {
        if (fd_ < 0) {
            if (refused_)
                return kPrinterIoError;
            if (!open_target())
                return refused_ ? kPrinterIoError : kPrinterTimeOut;
        }
        std::uint8_t status = kPrinterReady;
        if (answers_lp_status_) {
            int lp_status = 0;
            int result;
            do
                result = ::ioctl(fd_, LPGETSTATUS, &lp_status);
            while (result < 0 && errno == EINTR);
            if (result < 0) {
                trouble(std::string("cannot read the status: ") + std::strerror(errno));
                return status_from_write_error(errno);
            }
            status = bios_status_from_lp_status(lp_status);
            // The driver would wait for the trouble to clear; the byte is not offered.
            if (shows_trouble(status)) {
                trouble((status & 0x20) != 0 ? "out of paper" : (status & 0x08) != 0 ? "reports an error" : "busy");
                return status;
            }
        }
        const WriteOutcome outcome = write(std::span<const std::uint8_t>(&byte, 1));
        if (outcome.error == 0)
            return status;
        trouble(outcome.reason);
        return status_from_write_error(outcome.error);
    }

    // A file or a device that reports no status takes the bytes in as few writes as it will;
    // a parallel port's status is looked at before every byte, as print_byte does.
    Printed print_bytes(std::span<const std::uint8_t> bytes) override
    {
        if (bytes.empty())
            return {};
        Printed printed;
        if (fd_ < 0) {
            // The first byte opens the printer and finds out what it is.
            printed.status = print_byte(bytes.front());
            if (shows_trouble(printed.status))
                return printed;
            printed.count = 1;
        }
        if (answers_lp_status_) {
            for (; printed.count < bytes.size(); ++printed.count) {
                printed.status = print_byte(bytes[printed.count]);
                if (shows_trouble(printed.status))
                    break;
            }
            return printed;
        }
        if (printed.count == bytes.size())
            return printed;
        const WriteOutcome outcome = write(bytes.subspan(printed.count));
        printed.count += outcome.written;
        if (outcome.error == 0)
            return {printed.count, kPrinterReady};
        trouble(outcome.reason);
        return {printed.count, status_from_write_error(outcome.error)};
    }

    std::uint8_t close() override
    {
        if (fd_ < 0)
            return 0;
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) < 0 && errno != EINTR) {
            trouble(std::string("cannot close: ") + std::strerror(errno));
            return status_from_write_error(errno);
        }
        return 0;
    }

    std::string trouble_reason() override { return reason_; }

private:
    void trouble(const std::string& what) { reason_ = "printer " + path_ + ": " + what; }

    WriteOutcome write(std::span<const std::uint8_t> bytes)
    {
        if (!is_pipe_)
            return write_bounded(fd_, bytes, while_waiting_);
        const QuietBrokenPipe quiet;
        return write_bounded(fd_, bytes, while_waiting_);
    }

    struct Guarded {
        std::string name;
        std::string what;  // what a printer of that name would be
    };

    // The directory file and its journal, in the current folder and beside the file its
    // name leads to. Checked by name before anything is created, and by identity once open.
    std::vector<Guarded> guarded_names() const
    {
        std::vector<Guarded> names;
        for (const std::string& file : directory_files_) {
            names.push_back({file, "is the directory file " + file});
            names.push_back({file + "-journal", "is the journal of " + file});
            names.push_back({resolved_name(file) + "-journal", "is the journal of " + file});
        }
        return names;
    }

    // Why the open file may not be a printer, or nothing.
    std::optional<std::string> guarded_identity(const struct stat& target) const
    {
        for (const Guarded& guarded : guarded_names()) {
            struct stat info {};
            if (::stat(guarded.name.c_str(), &info) == 0 && info.st_dev == target.st_dev &&
                info.st_ino == target.st_ino)
                return guarded.what;
        }
        return std::nullopt;
    }

    std::optional<std::string> guarded_name() const
    {
        const std::string target = resolved_name(path_);
        for (const Guarded& guarded : guarded_names()) {
            if (resolved_name(guarded.name) == target)
                return guarded.what;
        }
        return std::nullopt;
    }

    void refuse(const std::string& what)
    {
        refused_ = true;
        trouble(what);
    }

    bool open_target()
    {
        if (const auto what = guarded_name()) {
            refuse(*what + ", not a printer");
            return false;
        }
        // Without O_NONBLOCK a FIFO with no reader would hang the open forever; it stays
        // set, so that no write waits without a bound.
        int flags = O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
        // A link that leads nowhere is not followed to make a file (it might lead to the journal).
        struct stat link {};
        struct stat followed {};
        const bool dangling = ::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
                              ::stat(path_.c_str(), &followed) != 0;
        if (may_create(path_) && !dangling)
            flags |= O_CREAT;
        int fd;
        do
            fd = ::open(path_.c_str(), flags, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            trouble(errno == ENXIO ? "no reader (a pipe nobody reads, or a device that is not there)"
                                   : std::string("cannot open: ") + std::strerror(errno));
            return false;
        }
        struct stat info {};
        if (::fstat(fd, &info) < 0) {
            trouble(std::string("cannot look at it: ") + std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (is_terminal_emulator(fd, info)) {
            ::close(fd);
            refuse("is a terminal, not a printer");
            return false;
        }
        if (const auto what = guarded_identity(info)) {
            ::close(fd);
            refuse(*what + ", not a printer");
            return false;
        }
        fd_ = fd;
        is_pipe_ = S_ISFIFO(info.st_mode);
        if (S_ISCHR(info.st_mode)) {
            int lp_status = 0;
            answers_lp_status_ = ::ioctl(fd, LPGETSTATUS, &lp_status) == 0;
        }
        return true;
    }

    std::string path_;
    std::vector<std::string> directory_files_;
    std::function<void()> while_waiting_;
    int fd_ = -1;
    bool is_pipe_ = false;
    bool answers_lp_status_ = false;
    bool refused_ = false;
    std::string reason_;
};

}

std::unique_ptr<PrinterPort> make_first_printer_port(const char* lpt1_setting, std::vector<std::string> directory_files,
                                                     std::function<void()> while_waiting)
{
    if (lpt1_setting == nullptr)
        return make_spool_port(std::nullopt);
    const std::string_view setting(lpt1_setting);
    if (setting == "none")
        return std::make_unique<NoPrinterPort>("no first printer port: PHONSORT_LPT1 is \"none\"");
    if (setting == "spool" || setting.starts_with("spool:"))
        return make_spool_port(setting == "spool" ? std::string_view{} : setting.substr(6));
    return std::make_unique<DevicePort>(std::string(setting), std::move(directory_files), std::move(while_waiting));
}

}
