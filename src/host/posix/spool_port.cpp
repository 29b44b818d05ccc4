#include "host/posix/spool_port.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "host/cp437.h"
#include "host/posix/printer_ports.h"
#include "host/posix/printer_support.h"
#include "host/posix/signals.h"

namespace phonsort::host::posix {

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
        else if (code >= 0x20)
            document += cp437_to_utf8(code);
        // The other control codes take no column on a printer, so they take none here.
    }
    return document;
}

namespace {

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
    const char* (*last_error_string)();
    void (*set_password_callback)(PasswordCallback callback, void* user_data);
    const char* (*server)();
    void (*set_server)(const char* server);
    int (*ipp_port)();
    int (*encryption)();
    HttpConnection* (*connect)(const char* host, int port, void* addresses, int family, int encryption,
                               int blocking, int msec, int* cancel);
    void (*close_connection)(HttpConnection*);
    void (*set_timeout)(HttpConnection*, double timeout, int (*callback)(HttpConnection*, void*), void* data);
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

// Why the library could not be loaded when it is there (a memory limit, a broken copy): the
// loader's own words. Empty when it is not installed.
std::string cups_load_failure;

std::optional<CupsLibrary> load_cups()
{
    // Kept loaded for the rest of the run: the library keeps per-thread state.
    void* library = ::dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        if (why != nullptr && std::string_view(why).find("No such file") == std::string_view::npos)
            cups_load_failure = why;
        return std::nullopt;
    }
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
        !bind_symbol(library, "cupsLastErrorString", cups.last_error_string) ||
        !bind_symbol(library, "cupsSetPasswordCB2", cups.set_password_callback) ||
        !bind_symbol(library, "cupsServer", cups.server) || !bind_symbol(library, "cupsSetServer", cups.set_server) || !bind_symbol(library, "ippPort", cups.ipp_port) ||
        !bind_symbol(library, "cupsEncryption", cups.encryption) ||
        !bind_symbol(library, "httpConnect2", cups.connect) ||
        !bind_symbol(library, "httpClose", cups.close_connection) ||
        !bind_symbol(library, "httpSetTimeout", cups.set_timeout)) {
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

// One connection to the spooler for a few requests, none of which may take longer than
// kSpoolerPatience; the break key and a request to end cut a request short at once.
class SpoolerConnection {
public:
    explicit SpoolerConnection(const CupsLibrary& cups)
        : cups_(cups), deadline_(std::chrono::steady_clock::now() + kSpoolerPatience)
    {
        const QuietBrokenPipe quiet;
        http_ = cups.connect(cups.server(), cups.ipp_port(), nullptr, AF_UNSPEC, cups.encryption(), 1,
                             static_cast<int>(std::chrono::milliseconds(kSpoolerPatience).count()),
                             wait_cancel_flag());
        if (http_ != nullptr)
            cups.set_timeout(http_, kCheckInterval, &SpoolerConnection::keep_waiting, this);
        else if (termination_signalled())
            cut_short_ = CutShort::Termination;
        else if (break_requested())
            cut_short_ = CutShort::Break;
    }
    ~SpoolerConnection()
    {
        if (http_ != nullptr)
            cups_.close_connection(http_);
    }
    SpoolerConnection(const SpoolerConnection&) = delete;
    SpoolerConnection& operator=(const SpoolerConnection&) = delete;

    HttpConnection* http() const { return http_; }
    bool cut_short() const { return cut_short_ != CutShort::No; }
    // Why a request failed: the spooler's silence, the break key, or the library's reason.
    std::string failure() const
    {
        if (http_ == nullptr && cut_short_ == CutShort::No)
            return "cannot reach the print spooler at " + std::string(cups_.server());
        switch (cut_short_) {
        case CutShort::Silence:
            return "the print spooler at " + std::string(cups_.server()) + " did not answer in " +
                   std::to_string(kSpoolerPatience.count()) + " s";
        case CutShort::Break:
            return "the request to the print spooler was abandoned by the break key";
        case CutShort::Termination:
            return "the request to the print spooler was abandoned: the run was asked to end";
        case CutShort::No:
            break;
        }
        const char* text = cups_.last_error_string();
        return std::string("the print spooler answered: ") + (text != nullptr ? text : "no reason");
    }

private:
    static constexpr double kCheckInterval = 0.1;  // seconds between looks at the flags
    enum class CutShort { No, Silence, Break, Termination };

    static int keep_waiting(HttpConnection*, void* data)
    {
        auto& self = *static_cast<SpoolerConnection*>(data);
        if (termination_signalled())
            self.cut_short_ = CutShort::Termination;
        else if (break_requested())
            self.cut_short_ = CutShort::Break;
        else if (std::chrono::steady_clock::now() >= self.deadline_)
            self.cut_short_ = CutShort::Silence;
        drain_wake();
        return self.cut_short_ == CutShort::No ? 1 : 0;
    }

    const CupsLibrary& cups_;
    std::chrono::steady_clock::time_point deadline_;
    HttpConnection* http_ = nullptr;
    CutShort cut_short_ = CutShort::No;
};

class SpooledDest {
public:
    SpooledDest(const CupsLibrary& cups, const SpoolerConnection& connection, const Destination& destination)
        : cups_(cups)
    {
        if (connection.http() == nullptr)
            return;
        const QuietBrokenPipe quiet;
        // When the request on the bounded connection fails, the library looks again on a
        // connection of its own that waits a minute: that one is sent where no spooler can be.
        const std::string server = cups.server();
        cups.set_server("/dev/null/no-spooler");
        dest_ = cups.get_named_dest(connection.http(), destination.name.empty() ? nullptr : destination.name.c_str(),
                                    destination.instance.empty() ? nullptr : destination.instance.c_str());
        cups.set_server(server.c_str());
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

std::string spooler_name(const Destination& destination)
{
    if (destination.name.empty())
        return "spool";
    return "spool:" + destination.name + (destination.instance.empty() ? "" : "/" + destination.instance);
}

std::string destination_trouble(std::string_view state_reasons, std::string_view accepting_jobs)
{
    std::string why = accepting_jobs == "false" ? "does not accept jobs" : "is stopped";
    if (!state_reasons.empty() && state_reasons != "none")
        why += " (" + std::string(state_reasons) + ")";
    return why;
}

// The print spooler: the destination is looked at when the first byte comes, the bytes are
// collected and handed over as one plain-text job when the port is closed.
class SpoolPort final : public PrinterPort {
public:
    SpoolPort(const CupsLibrary& cups, Destination destination)
        : cups_(cups), destination_(std::move(destination)), shown_name_(spooler_name(destination_))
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

    std::string trouble_reason() override { return reason_; }

private:
    void trouble(const std::string& what) { reason_ = "printer " + shown_name_ + ": " + what; }

    std::uint8_t look_at_destination()
    {
        const SpoolerConnection connection(cups_);
        const SpooledDest dest(cups_, connection, destination_);
        if (!dest.found()) {
            const int error = connection.http() == nullptr ? 0 : cups_.last_error();
            // The library answers a destination it does not know with "not found".
            constexpr int kIppNotFound = 0x0406;
            if (connection.http() != nullptr && !connection.cut_short() && (error == kIppNotFound || error == 0))
                trouble(destination_.name.empty() ? "the print spooler has no default destination"
                                                  : "the print spooler has no such destination");
            else
                trouble(connection.failure());
            return kPrinterTimeOut;
        }
        destination_ = dest.destination();
        const std::uint8_t status = status_from_destination(
            dest.option("printer-state"), dest.option("printer-state-reasons"), dest.option("printer-is-accepting-jobs"));
        if (shows_trouble(status))
            trouble(destination_trouble(dest.option("printer-state-reasons"), dest.option("printer-is-accepting-jobs")));
        return status;
    }

    std::uint8_t submit(const std::string& document)
    {
        const SpoolerConnection connection(cups_);
        if (connection.http() == nullptr) {
            trouble(connection.failure());
            return kPrinterTimeOut;
        }
        HttpConnection* http = connection.http();
        const QuietBrokenPipe quiet;
        const char* name = destination_.name.c_str();
        const int job = cups_.create_job(http, name, "phonsort", 0, nullptr);
        if (job == 0) {
            trouble(connection.failure());
            return status_from_spooler_error(cups_.last_error());
        }
        if (cups_.start_document(http, name, job, "phonsort", "text/plain", 1) != kHttpContinue ||
            cups_.write_request_data(http, document.data(), document.size()) != kHttpContinue) {
            const int error = cups_.last_error();
            trouble(connection.failure());
            cups_.finish_document(http, name);
            cups_.cancel_job(http, name, job, 0);
            return status_from_spooler_error(error);
        }
        if (cups_.finish_document(http, name) > kIppOkConflicting) {
            const int error = cups_.last_error();
            trouble(connection.failure());
            cups_.cancel_job(http, name, job, 0);
            return status_from_spooler_error(error);
        }
        return 0;
    }

    const CupsLibrary& cups_;
    Destination destination_;
    std::string shown_name_;
    std::optional<std::uint8_t> destination_status_;
    std::string printed_;
    std::string reason_;
};

std::string no_spooler_library()
{
    std::string reason = "no first printer port: the CUPS client library (libcups.so.2) ";
    return reason + (cups_load_failure.empty() ? "is not installed" : "cannot be loaded (" + cups_load_failure + ")");
}

std::unique_ptr<PrinterPort> default_destination_port()
{
    const CupsLibrary* cups = cups_library();
    if (cups == nullptr)
        return std::make_unique<NoPrinterPort>(no_spooler_library() + " and PHONSORT_LPT1 is not set");
    const SpoolerConnection connection(*cups);
    const SpooledDest dest(*cups, connection, {});
    if (!dest.found()) {
        return std::make_unique<NoPrinterPort>(
            "no first printer port: PHONSORT_LPT1 is not set and the print spooler has no default destination" +
            (connection.http() == nullptr ? " (" + connection.failure() + ")" : std::string()));
    }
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
    std::string trouble_reason() override { return port().trouble_reason(); }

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

std::unique_ptr<PrinterPort> make_spool_port(std::optional<std::string_view> destination)
{
    if (!destination)
        return std::make_unique<DefaultDestinationPort>();
    const CupsLibrary* cups = cups_library();
    if (cups == nullptr)
        return std::make_unique<NoPrinterPort>(no_spooler_library());
    return std::make_unique<SpoolPort>(*cups, parse_destination(*destination));
}

}
