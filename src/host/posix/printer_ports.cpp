#include "host/posix/printer_ports.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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

#include "host/posix/platform.h"
#include "host/posix/printer_path_walk.h"
#include "host/posix/printer_refusals.h"
#include "host/posix/quiet_broken_pipe.h"
#include "host/posix/process.h"
#include "host/posix/signals.h"
#include "host/posix/spool_port.h"
#include "host/shared/guarded_names.h"
#include "host/shared/name_in_any_case.h"
#include "host/shared/port_trouble.h"
#include "host/shared/printer_setting.h"

namespace phonsort::host::posix {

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
                    written == 0 ? kTookNoByte : std::string("cannot write: ") + std::strerror(errno), done};
        if (termination_signalled())
            return {ETIMEDOUT, kAbandonedByEnd, done};
        if (break_requested())
            return {ETIMEDOUT, kAbandonedByBreak, done};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return {ETIMEDOUT, no_byte_taken_for(kPrinterPatience), done};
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
    DevicePort(std::string path, GuardedFiles guarded, std::function<void()> while_waiting)
        : path_(std::move(path)), guarded_(std::move(guarded)), while_waiting_(std::move(while_waiting)),
          trouble_("printer " + path_)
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
            if (trouble_.refused())
                return kPrinterIoError;
            if (!open_target())
                return trouble_.refused() ? kPrinterIoError : kPrinterTimeOut;
        }
        std::uint8_t status = kPrinterReady;
        if (answers_parallel_status_) {
            if (const int error = platform::read_parallel_status(fd_, status); error != 0) {
                trouble_.note(std::string("cannot read the status: ") + std::strerror(error));
                return status_from_write_error(error);
            }
            // The driver would wait for the trouble to clear; the byte is not offered. A
            // parallel port's trouble is its error line, with paper end when out of paper.
            if (shows_trouble(status)) {
                trouble_.note((status & kPrinterPaperEnd) != 0 ? "out of paper" : "reports an error");
                return status;
            }
        }
        const WriteOutcome outcome = write(std::span<const std::uint8_t>(&byte, 1));
        if (outcome.error == 0)
            return status;
        trouble_.note(outcome.reason);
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
        if (answers_parallel_status_) {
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
        trouble_.note(outcome.reason);
        return {printed.count, status_from_write_error(outcome.error)};
    }

    std::uint8_t close() override
    {
        if (fd_ < 0)
            return 0;
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) < 0 && errno != EINTR) {
            trouble_.note(std::string("cannot close: ") + std::strerror(errno));
            return status_from_write_error(errno);
        }
        return 0;
    }

    std::string trouble_reason() override { return trouble_.reason(); }

private:
    WriteOutcome write(std::span<const std::uint8_t> bytes)
    {
        if (!is_pipe_)
            return write_bounded(fd_, bytes, while_waiting_);
        const QuietBrokenPipe quiet;
        return write_bounded(fd_, bytes, while_waiting_);
    }

    // The directory file and its journal, by the name the program opens and beside the
    // file that name leads to. Checked by name before anything is created, and by identity
    // once open.
    std::vector<GuardedName> guarded_names() const { return host::guarded_names(guarded_, resolved_name); }

    // Why the open file may not be a printer, or nothing.
    std::optional<std::string> guarded_identity(const struct stat& target) const
    {
        for (const GuardedName& guarded : guarded_names()) {
            struct stat info {};
            if (::stat(guarded.name.c_str(), &info) == 0 && info.st_dev == target.st_dev &&
                info.st_ino == target.st_ino)
                return guarded.what;
        }
        return std::nullopt;
    }

    // Why a new file named `base` in the folder `folder` would be the directory file or its
    // journal, or nothing.
    std::optional<std::string> guarded_place(const struct stat& folder, const std::string& base) const
    {
        for (const GuardedName& guarded : guarded_names()) {
            const auto [place, own_base] = split_path(guarded.name);
            struct stat info {};
            // A journal is found in any case, so a file in another case would be taken for one.
            const bool same_base = base == own_base || (guarded.is_journal && same_name_in_any_case(base, own_base));
            if (same_base && ::stat(place.c_str(), &info) == 0 && info.st_dev == folder.st_dev &&
                info.st_ino == folder.st_ino)
                return guarded.what;
        }
        return std::nullopt;
    }

    std::optional<std::string> guarded_name() const
    {
        const std::string target = resolved_name(path_);
        for (const GuardedName& guarded : guarded_names()) {
            if (resolved_name(guarded.name) == target)
                return guarded.what;
        }
        return std::nullopt;
    }

    // Why the opened target may not be a printer, or nothing.
    std::optional<std::string> refusal(int fd, const struct stat& info) const
    {
        if (is_terminal_emulator(fd, info))
            return "is a terminal, not a printer";
        if (auto what = guarded_identity(info))
            return *what + ", not a printer";
        return held_identity(fd, info);
    }

    bool open_target()
    {
        if (const auto what = guarded_name()) {
            trouble_.refuse(*what + ", not a printer");
            return false;
        }
        // A name of one of phonsort's own descriptors is what that descriptor really holds:
        // standard error is on /dev/null during the run, but /dev/stderr means the terminal.
        if (const auto own = own_descriptor_named(path_)) {
            const int held = *own == STDERR_FILENO ? real_standard_error() : *own;
            struct stat info {};
            if (::fstat(held, &info) == 0) {
                trouble_.refuse(held_kind(held, info));
                return false;
            }
        }
        // Without O_NONBLOCK a FIFO with no reader would hang the open forever; it stays
        // set, so that no write waits without a bound.
        const int flags = O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
        // The walk's folder handles are closed once it ends, before what was opened is judged.
        const int fd = PathWalk(path_, trouble_, [this](const struct stat& folder, const std::string& base) {
                           return guarded_place(folder, base);
                       }).open(flags);
        if (fd < 0)
            return false;
        // Checked on what was opened, before the first byte: a name swapped on the way is
        // caught by what it leads to.
        struct stat info {};
        if (::fstat(fd, &info) < 0) {
            trouble_.note(std::string("cannot look at it: ") + std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (const auto what = refusal(fd, info)) {
            ::close(fd);
            trouble_.refuse(*what);
            return false;
        }
        fd_ = fd;
        is_pipe_ = S_ISFIFO(info.st_mode);
        if (S_ISCHR(info.st_mode)) {
            std::uint8_t status = 0;
            answers_parallel_status_ = platform::read_parallel_status(fd, status) == 0;
        }
        return true;
    }

    std::string path_;
    GuardedFiles guarded_;
    std::function<void()> while_waiting_;
    PortTrouble trouble_;
    int fd_ = -1;
    bool is_pipe_ = false;
    bool answers_parallel_status_ = false;
};

}

std::unique_ptr<PrinterPort> make_first_printer_port(const char* lpt1_setting, GuardedFiles guarded,
                                                     std::function<void()> while_waiting)
{
    const PrinterSetting setting = read_printer_setting(lpt1_setting);
    switch (setting.kind) {
    case PrinterSetting::Kind::Unset:
        return make_spool_port(std::nullopt);
    case PrinterSetting::Kind::None:
        return std::make_unique<NoPrinterPort>(std::string(kNoPortByNone));
    case PrinterSetting::Kind::Spool:
        return make_spool_port(setting.target);
    case PrinterSetting::Kind::Device:
        break;
    }
    return std::make_unique<DevicePort>(setting.target, std::move(guarded), std::move(while_waiting));
}

}