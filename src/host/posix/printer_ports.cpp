#include "host/posix/printer_ports.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/lp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "host/cp437.h"
#include "host/posix/signals.h"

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

bool has_reason(std::string_view reasons, bool (*matches)(std::string_view keyword))
{
    while (!reasons.empty()) {
        const std::size_t comma = reasons.find(',');
        std::string_view keyword = reasons.substr(0, comma);
        reasons = comma == std::string_view::npos ? std::string_view{} : reasons.substr(comma + 1);
        while (!keyword.empty() && keyword.front() == ' ')
            keyword.remove_prefix(1);
        while (!keyword.empty() && keyword.back() == ' ')
            keyword.remove_suffix(1);
        if (matches(keyword))
            return true;
    }
    return false;
}

}

std::uint8_t status_from_destination(std::string_view printer_state, std::string_view state_reasons,
                                     std::string_view accepting_jobs)
{
    if (has_reason(state_reasons, [](std::string_view keyword) {
            return keyword.starts_with("media-empty") || keyword.starts_with("media-needed");
        }))
        return kPrinterOutOfPaper;
    if (accepting_jobs == "false" || has_reason(state_reasons, [](std::string_view keyword) {
            return keyword == "paused" || keyword.ends_with("-error");
        }))
        return kPrinterIoError;
    // IPP printer-state 5: stopped, with no reason that says why.
    if (printer_state == "5")
        return kPrinterTimeOut;
    return kPrinterReady;
}

std::uint8_t status_from_spooler_error(int ipp_status)
{
    constexpr int kIppDeviceError = 0x0504;
    constexpr int kIppNotAcceptingJobs = 0x0506;
    if (ipp_status == kIppDeviceError || ipp_status == kIppNotAcceptingJobs)
        return kPrinterIoError;
    return kPrinterTimeOut;
}

std::string spool_document_from_cp437(std::string_view printed)
{
    std::string document;
    document.reserve(printed.size() + printed.size() / 4);
    for (const char byte : printed) {
        const auto code = static_cast<std::uint8_t>(byte);
        if (code == kCarriageReturn || code == kLineFeed || code == kFormFeed || code == kTab)
            document += byte;
        else
            document += cp437_to_utf8(code);
    }
    return document;
}

namespace {

bool shows_trouble(std::uint8_t status)
{
    return (status & (kPrinterIoError | kPrinterTimeOut)) != 0;
}

// Blocks SIGPIPE on this thread while a pipe or the spooler's socket is written, so that a
// reader that went away gives EPIPE instead of ending the program; swallows the raised signal.
class QuietBrokenPipe {
public:
    QuietBrokenPipe()
    {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved_);
    }
    ~QuietBrokenPipe()
    {
        sigset_t pending;
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec no_wait{};
            sigtimedwait(&pipe_only_, nullptr, &no_wait);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    QuietBrokenPipe(const QuietBrokenPipe&) = delete;
    QuietBrokenPipe& operator=(const QuietBrokenPipe&) = delete;

private:
    sigset_t pipe_only_{};
    sigset_t saved_{};
    bool was_pending_ = false;
};

// Writes every byte, going on after EINTR and short writes. Gives 0 or the errno that stopped it.
int write_all(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // A printer that takes no bytes must not hold up a program asked to end.
            if (errno == EINTR && !termination_signalled())
                continue;
            return errno == EINTR ? ETIMEDOUT : errno;
        }
        if (written == 0)
            return EAGAIN;  // the device took nothing: it is not answering
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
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

class NoPrinterPort final : public PrinterPort {
public:
    bool present() override { return false; }
    void initialize() override {}
    std::uint8_t print_byte(std::uint8_t) override { return kPrinterTimeOut; }
    std::uint8_t close() override { return 0; }
};

// A printer device or a file standing in for the printer, opened at the first byte.
class DevicePort final : public PrinterPort {
public:
    explicit DevicePort(std::string path) : path_(std::move(path)) {}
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
        if (fd_ < 0 && !open_target())
            return kPrinterTimeOut;
        std::uint8_t status = kPrinterReady;
        if (answers_lp_status_) {
            int lp_status = 0;
            int result;
            do
                result = ::ioctl(fd_, LPGETSTATUS, &lp_status);
            while (result < 0 && errno == EINTR);
            if (result < 0)
                return status_from_write_error(errno);
            status = bios_status_from_lp_status(lp_status);
            // The driver would wait for the trouble to clear; the byte is not offered.
            if (shows_trouble(status))
                return status;
        }
        const std::span<const std::uint8_t> one(&byte, 1);
        int error;
        if (is_pipe_) {
            const QuietBrokenPipe quiet;
            error = write_all(fd_, one);
        } else {
            error = write_all(fd_, one);
        }
        return error == 0 ? status : status_from_write_error(error);
    }

    std::uint8_t close() override
    {
        if (fd_ < 0)
            return 0;
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) < 0 && errno != EINTR)
            return status_from_write_error(errno);
        return 0;
    }

private:
    bool open_target()
    {
        // Without O_NONBLOCK a FIFO with no reader would hang the open forever.
        int flags = O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
        if (may_create(path_))
            flags |= O_CREAT;
        int fd;
        do
            fd = ::open(path_.c_str(), flags, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return false;
        // From here on a write waits until the printer has taken the byte.
        const int status_flags = ::fcntl(fd, F_GETFL);
        struct stat info {};
        if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) < 0 || ::fstat(fd, &info) < 0) {
            ::close(fd);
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
    int fd_ = -1;
    bool is_pipe_ = false;
    bool answers_lp_status_ = false;
};

// The few parts of the CUPS client library (libcups.so.2) that printing needs.
struct CupsOption {
    char* name;
    char* value;
};
struct CupsDest {
    char* name;
    char* instance;
    int is_default;
    int num_options;
    CupsOption* options;
};
struct HttpConnection;
using PasswordCallback = const char* (*)(const char* prompt, HttpConnection* http, const char* method,
                                         const char* resource, void* user_data);

constexpr int kHttpContinue = 100;
constexpr int kIppOkConflicting = 0x0002;

struct CupsLibrary {
    CupsDest* (*get_named_dest)(HttpConnection*, const char* name, const char* instance);
    void (*free_dests)(int count, CupsDest* dests);
    const char* (*get_option)(const char* name, int count, CupsOption* options);
    int (*create_job)(HttpConnection*, const char* name, const char* title, int count, CupsOption* options);
    int (*start_document)(HttpConnection*, const char* name, int job_id, const char* document_name,
                          const char* format, int last_document);
    int (*write_request_data)(HttpConnection*, const char* buffer, std::size_t length);
    int (*finish_document)(HttpConnection*, const char* name);
    int (*cancel_job)(HttpConnection*, const char* name, int job_id, int purge);
    int (*last_error)();
    void (*set_password_callback)(PasswordCallback callback, void* user_data);
};

template <typename Function>
bool bind_symbol(void* library, const char* name, Function& function)
{
    void* address = ::dlsym(library, name);
    if (address == nullptr)
        return false;
    function = reinterpret_cast<Function>(address);
    return true;
}

std::optional<CupsLibrary> load_cups()
{
    // Kept loaded for the rest of the run: the library keeps per-thread state.
    void* library = ::dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return std::nullopt;
    CupsLibrary cups{};
    if (!bind_symbol(library, "cupsGetNamedDest", cups.get_named_dest) ||
        !bind_symbol(library, "cupsFreeDests", cups.free_dests) ||
        !bind_symbol(library, "cupsGetOption", cups.get_option) ||
        !bind_symbol(library, "cupsCreateJob", cups.create_job) ||
        !bind_symbol(library, "cupsStartDocument", cups.start_document) ||
        !bind_symbol(library, "cupsWriteRequestData", cups.write_request_data) ||
        !bind_symbol(library, "cupsFinishDocument", cups.finish_document) ||
        !bind_symbol(library, "cupsCancelJob2", cups.cancel_job) ||
        !bind_symbol(library, "cupsLastError", cups.last_error) ||
        !bind_symbol(library, "cupsSetPasswordCB2", cups.set_password_callback)) {
        ::dlclose(library);
        return std::nullopt;
    }
    // A spooler asking for a password must not prompt on the terminal the screen is drawn on.
    cups.set_password_callback([](const char*, HttpConnection*, const char*, const char*, void*) -> const char* {
        return nullptr;
    }, nullptr);
    return cups;
}

const CupsLibrary* cups_library()
{
    static const std::optional<CupsLibrary> library = load_cups();
    return library ? &*library : nullptr;
}

// A spooler destination: a name with an optional "/instance", or empty for the default one.
struct Destination {
    std::string name;
    std::string instance;
};

Destination parse_destination(std::string_view text)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return {std::string(text), {}};
    return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

class SpooledDest {
public:
    SpooledDest(const CupsLibrary& cups, const Destination& destination) : cups_(cups)
    {
        const QuietBrokenPipe quiet;
        dest_ = cups.get_named_dest(nullptr, destination.name.empty() ? nullptr : destination.name.c_str(),
                                    destination.instance.empty() ? nullptr : destination.instance.c_str());
    }
    ~SpooledDest()
    {
        if (dest_ != nullptr)
            cups_.free_dests(1, dest_);
    }
    SpooledDest(const SpooledDest&) = delete;
    SpooledDest& operator=(const SpooledDest&) = delete;

    bool found() const { return dest_ != nullptr; }
    std::string_view option(const char* name) const
    {
        const char* value = cups_.get_option(name, dest_->num_options, dest_->options);
        return value == nullptr ? std::string_view{} : std::string_view(value);
    }
    Destination destination() const
    {
        return {dest_->name, dest_->instance == nullptr ? std::string{} : std::string(dest_->instance)};
    }

private:
    const CupsLibrary& cups_;
    CupsDest* dest_ = nullptr;
};

// The print spooler: the destination is looked at when the first byte comes, the bytes are
// collected and handed over as one plain-text job when the port is closed.
class SpoolPort final : public PrinterPort {
public:
    SpoolPort(const CupsLibrary& cups, Destination destination)
        : cups_(cups), destination_(std::move(destination))
    {
    }

    bool present() override { return true; }
    void initialize() override {}

    std::uint8_t print_byte(std::uint8_t byte) override
    {
        if (!destination_status_)
            destination_status_ = look_at_destination();
        if (shows_trouble(*destination_status_))
            return *destination_status_;
        printed_ += static_cast<char>(byte);
        return *destination_status_;
    }

    std::uint8_t close() override
    {
        if (printed_.empty())
            return 0;
        const std::string document = spool_document_from_cp437(printed_);
        printed_.clear();
        return submit(document);
    }

private:
    std::uint8_t look_at_destination()
    {
        const SpooledDest dest(cups_, destination_);
        if (!dest.found())
            return kPrinterTimeOut;
        destination_ = dest.destination();
        return status_from_destination(dest.option("printer-state"), dest.option("printer-state-reasons"),
                                       dest.option("printer-is-accepting-jobs"));
    }

    std::uint8_t submit(const std::string& document)
    {
        const QuietBrokenPipe quiet;
        const char* name = destination_.name.c_str();
        const int job = cups_.create_job(nullptr, name, "phonsort", 0, nullptr);
        if (job == 0)
            return status_from_spooler_error(cups_.last_error());
        if (cups_.start_document(nullptr, name, job, "phonsort", "text/plain", 1) != kHttpContinue ||
            cups_.write_request_data(nullptr, document.data(), document.size()) != kHttpContinue) {
            const int error = cups_.last_error();
            cups_.finish_document(nullptr, name);
            cups_.cancel_job(nullptr, name, job, 0);
            return status_from_spooler_error(error);
        }
        if (cups_.finish_document(nullptr, name) > kIppOkConflicting) {
            const int error = cups_.last_error();
            cups_.cancel_job(nullptr, name, job, 0);
            return status_from_spooler_error(error);
        }
        return 0;
    }

    const CupsLibrary& cups_;
    Destination destination_;
    std::optional<std::uint8_t> destination_status_;
    std::string printed_;
};

}

namespace {

std::unique_ptr<PrinterPort> default_destination_port()
{
    const CupsLibrary* cups = cups_library();
    if (cups == nullptr)
        return std::make_unique<NoPrinterPort>();
    const SpooledDest dest(*cups, {});
    if (!dest.found())
        return std::make_unique<NoPrinterPort>();
    return std::make_unique<SpoolPort>(*cups, dest.destination());
}

// Looks for the spooler's default destination only when the listing first asks for the
// printer, so that a run without a listing never loads the spooler's library at all.
class DefaultDestinationPort final : public PrinterPort {
public:
    bool present() override { return port().present(); }
    void initialize() override { port().initialize(); }
    std::uint8_t print_byte(std::uint8_t byte) override { return port().print_byte(byte); }
    std::uint8_t close() override { return port().close(); }

private:
    PrinterPort& port()
    {
        if (!port_)
            port_ = default_destination_port();
        return *port_;
    }
    std::unique_ptr<PrinterPort> port_;
};

}

std::unique_ptr<PrinterPort> make_first_printer_port(const char* lpt1_setting)
{
    if (lpt1_setting == nullptr)
        return std::make_unique<DefaultDestinationPort>();
    const std::string_view setting(lpt1_setting);
    if (setting == "none")
        return std::make_unique<NoPrinterPort>();
    if (setting == "spool" || setting.starts_with("spool:")) {
        const CupsLibrary* cups = cups_library();
        if (cups == nullptr)
            return std::make_unique<NoPrinterPort>();
        const std::string_view name = setting == "spool" ? std::string_view{} : setting.substr(6);
        return std::make_unique<SpoolPort>(*cups, parse_destination(name));
    }
    return std::make_unique<DevicePort>(std::string(setting));
}

}
