#include "host/posix/spool_port.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "host/posix/cups_library.h"
#include "host/posix/printer_ports.h"
#include "host/posix/quiet_broken_pipe.h"
#include "host/posix/signals.h"
#include "host/shared/port_trouble.h"
#include "host/shared/printer_setting.h"

namespace phonsort::host::posix {

namespace {

// A spooler destination: a name with an optional "/instance", or empty for the default one.
struct Destination {
    std::string name;
    std::string instance;
    std::string uri;  // as the spooler gave it at the lookup; empty before
};

// The spooler's URI of a destination, and the resource a request for it goes to: a class
// lives under /classes/, a printer under /printers/.
std::string destination_uri(const Destination& destination)
{
    return destination.uri.empty() ? "ipp://localhost/printers/" + destination.name : destination.uri;
}

std::string destination_resource(const Destination& destination)
{
    const std::string uri = destination_uri(destination);
    const std::size_t scheme = uri.find("://");
    const std::size_t path = scheme == std::string::npos ? std::string::npos : uri.find('/', scheme + 3);
    return path == std::string::npos ? "/printers/" + destination.name : uri.substr(path);
}

Destination parse_destination(std::string_view text)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return {std::string(text), {}, {}};
    return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1)), {}};
}

using Clock = std::chrono::steady_clock;

// Cuts a connection's socket off once its deadline has passed or the run is interrupted,
// for the one wait the library's own time-out cannot end: a spooler that sends without
// pause. Checked every 50 ms on a thread of its own that takes no signal.
class ConnectionWatch {
public:
    explicit ConnectionWatch(Clock::time_point deadline) : deadline_(deadline) {}
    ~ConnectionWatch() { stop(); }
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // Watches the connection whose socket `fd_now` gives from now on; without a thread
    // (none can be had) the library's time-out alone bounds the wait.
    void watch(std::function<int()> fd_now)
    {
        fd_now_ = std::move(fd_now);
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    void stop()
    {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stopped_) {
            // Cut off, and cut off again until the step gives up: the library reconnects on
            // its own after some answers, and a spooler that answers that way every time
            // would otherwise hold the step beyond its deadline.
            if (Clock::now() >= deadline_ || break_requested() || termination_signalled()) {
                const int fd = fd_now_();
                struct stat status {};
                if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode))
                    ::shutdown(fd, SHUT_RDWR);
            }
            wake_.wait_for(lock, std::chrono::milliseconds(50));
        }
    }

    Clock::time_point deadline_;
    std::function<int()> fd_now_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

// One connection to the spooler, made by the program itself, for the requests of one step
// (the destination lookup, the hand-over of the job); the step ends by `deadline` whatever
// the spooler does, and the break key and a request to end cut it short at once. Nothing
// on it opens a connection of the library's own.
class SpoolerConnection {
public:
    SpoolerConnection(const CupsLibrary& cups, Clock::time_point deadline) : cups_(cups), deadline_(deadline), watch_(deadline)
    {
        const QuietBrokenPipe quiet;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() > 0)
            http_ = cups.connect(cups.server(), cups.ipp_port(), nullptr, AF_UNSPEC, cups.encryption(), 1,
                                 static_cast<int>(left.count()), wait_cancel_flag());
        if (http_ != nullptr) {
            cups.set_timeout(http_, kCheckInterval, &SpoolerConnection::keep_waiting, this);
            watch_.watch([this] { return cups_.connection_fd(http_); });
        } else if (termination_signalled()) {
            cut_short_ = CutShort::Termination;
        } else if (break_requested()) {
            cut_short_ = CutShort::Break;
        }
    }
    ~SpoolerConnection()
    {
        watch_.stop();
        if (http_ != nullptr)
            cups_.close_connection(http_);
    }
    SpoolerConnection(const SpoolerConnection&) = delete;
    SpoolerConnection& operator=(const SpoolerConnection&) = delete;

    HttpConnection* http() const { return http_; }
    // Cut short by a signal or by the deadline (the watch may have cut the socket off
    // before the library looked at the time).
    bool cut_short() const { return why_cut_short() != CutShort::No; }

    // Sends an IPP request (with `document` after it) and gives the spooler's answer, or
    // nullptr; the caller deletes the answer.
    IppMessage* request(IppMessage* message, const char* resource, std::string_view document = {})
    {
        if (http_ == nullptr)
            return nullptr;
        const QuietBrokenPipe quiet;
        IppMessage* answer = nullptr;
        const int sent = cups_.send_request(http_, message, resource, kLengthVariable);
        if (sent == kHttpContinue &&
            (document.empty() || cups_.write_request_data(http_, document.data(), document.size()) == kHttpContinue))
            answer = cups_.get_response(http_, resource);
        else
            answered_ = sent != -1 && sent != kHttpContinue;
        if (answer == nullptr) {
            note_cut_short();
            note_hang_up();
        }
        return answer;
    }

    // Why a request failed: the spooler's silence, the break key, a hang-up, an answer
    // that is no spooler's, or the spooler's own reason.
    std::string failure() const
    {
        const std::string at = "the print spooler at " + std::string(cups_.server());
        switch (why_cut_short()) {
        case CutShort::Silence:
            return at + " did not answer in " + seconds_of(kSpoolerPatience);
        case CutShort::Break:
            return "the request to the print spooler was abandoned by the break key";
        case CutShort::Termination:
            return "the request to the print spooler was abandoned: the run was asked to end";
        case CutShort::No:
            break;
        }
        if (http_ == nullptr)
            return "cannot reach " + at;
        const int error = cups_.last_error();
        if (error == kIppForbidden || error == kIppNotAuthenticated || error == kIppNotAuthorized ||
            error == kIppAuthenticationCanceled || answered_) {
            const char* text = cups_.last_error_string();
            return std::string("the print spooler answered: ") + (text != nullptr ? text : "no reason");
        }
        if (hung_up_)
            return at + " hung up without an answer";
        return at + " answered something that is not a print spooler's answer";
    }

private:
    static constexpr double kCheckInterval = 0.1;  // seconds between looks at the flags
    static constexpr std::size_t kLengthVariable = 0;  // the request is sent in chunks
    enum class CutShort { No, Silence, Break, Termination };

    CutShort why_cut_short() const
    {
        if (cut_short_ == CutShort::No && http_ != nullptr && Clock::now() >= deadline_)
            return CutShort::Silence;
        return cut_short_;
    }

    void note_cut_short()
    {
        if (termination_signalled())
            cut_short_ = CutShort::Termination;
        else if (break_requested())
            cut_short_ = CutShort::Break;
        else if (Clock::now() >= deadline_)
            cut_short_ = CutShort::Silence;
    }

    // A spooler that closed its end has nothing more to read.
    void note_hang_up()
    {
        const int fd = http_ == nullptr ? -1 : cups_.connection_fd(http_);
        if (fd < 0) {
            hung_up_ = true;
            return;
        }
        char byte;
        const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        hung_up_ = peeked == 0 || (peeked < 0 && (errno == ECONNRESET || errno == EPIPE));
    }

    static int keep_waiting(HttpConnection*, void* data)
    {
        auto& self = *static_cast<SpoolerConnection*>(data);
        self.note_cut_short();
        drain_wake();
        return self.cut_short_ == CutShort::No ? 1 : 0;
    }

    const CupsLibrary& cups_;
    Clock::time_point deadline_;
    ConnectionWatch watch_;
    HttpConnection* http_ = nullptr;
    CutShort cut_short_ = CutShort::No;
    bool hung_up_ = false;
    bool answered_ = false;   // the spooler refused the request with an HTTP status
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
        return {dest_->name, dest_->instance == nullptr ? std::string{} : std::string(dest_->instance),
                std::string(option("printer-uri-supported"))};
    }

private:
    const CupsLibrary& cups_;
    CupsDest* dest_ = nullptr;
};

// The answer to a request, deleted with it.
class IppAnswer {
public:
    IppAnswer(const CupsLibrary& cups, IppMessage* answer) : cups_(cups), answer_(answer) {}
    ~IppAnswer()
    {
        if (answer_ != nullptr)
            cups_.delete_message(answer_);
    }
    IppAnswer(const IppAnswer&) = delete;
    IppAnswer& operator=(const IppAnswer&) = delete;

    bool received() const { return answer_ != nullptr; }
    int status() const { return cups_.status_code(answer_); }

private:
    const CupsLibrary& cups_;
    IppMessage* answer_;
};

// An IPP request for a destination: the operation, the printer's URI and who asks.
class IppRequest {
public:
    // `printer_uri` empty: a request for no destination in particular.
    IppRequest(const CupsLibrary& cups, int operation, const std::string& printer_uri) : cups_(cups)
    {
        message_ = cups.new_request(operation);
        if (!printer_uri.empty())
            add(kIppTagUri, "printer-uri", printer_uri);
        add(kIppTagName, "requesting-user-name", cups.user());
    }
    ~IppRequest() { cups_.delete_message(message_); }
    IppRequest(const IppRequest&) = delete;
    IppRequest& operator=(const IppRequest&) = delete;

    void add(int value_tag, const char* name, const std::string& value)
    {
        cups_.add_string(message_, kIppTagOperation, value_tag, name, nullptr, value.c_str());
    }
    IppMessage* message() const { return message_; }

private:
    const CupsLibrary& cups_;
    IppMessage* message_;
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

// Why a lookup found no destination. The library answers "not found" for a spooler that
// hung up or spoke nonsense as well, so a spooler that seems to lack it is asked once more,
// plainly, within the same time.
std::string missing_destination(const CupsLibrary& cups, const SpoolerConnection& lookup,
                                const Destination& destination, Clock::time_point deadline)
{
    if (lookup.http() == nullptr || lookup.cut_short())
        return lookup.failure();
    SpoolerConnection connection(cups, deadline);
    IppRequest ask(cups, destination.name.empty() ? kCupsGetDefault : kIppGetPrinterAttributes,
                   destination.name.empty() ? std::string() : destination_uri(destination));
    ask.add(kIppTagKeyword, "requested-attributes", "printer-name");
    const IppAnswer answer(cups, connection.request(ask.message(), "/"));
    if (!answer.received())
        return connection.failure();
    if (answer.status() > kIppOkConflicting && answer.status() != kIppNotFound)
        return connection.failure();
    return destination.name.empty() ? "the print spooler has no default destination"
                                    : "the print spooler has no such destination";
}

// The print spooler: the destination is looked at when the first byte comes, the bytes are
// collected and handed over as one plain-text job when the port is closed.
class SpoolPort final : public PrinterPort {
public:
    SpoolPort(const CupsLibrary& cups, Destination destination)
        : cups_(cups), destination_(std::move(destination)), trouble_("printer " + spooler_name(destination_))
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

    std::string trouble_reason() override { return trouble_.reason(); }

private:
    std::uint8_t look_at_destination()
    {
        const auto deadline = Clock::now() + kSpoolerPatience;
        const SpoolerConnection connection(cups_, deadline);
        const SpooledDest dest(cups_, connection, destination_);
        if (!dest.found()) {
            trouble_.note(missing_destination(cups_, connection, destination_, deadline));
            return kPrinterTimeOut;
        }
        destination_ = dest.destination();
        const std::uint8_t status = status_from_destination(
            dest.option("printer-state"), dest.option("printer-state-reasons"), dest.option("printer-is-accepting-jobs"));
        if (shows_trouble(status))
            trouble_.note(destination_trouble(dest.option("printer-state-reasons"), dest.option("printer-is-accepting-jobs")));
        return status;
    }

    // The job is handed over in one request (Print-Job) on a connection of the program's
    // own: it either arrives whole or not at all, and nothing is left to cancel.
    std::uint8_t submit(const std::string& document)
    {
        SpoolerConnection connection(cups_, Clock::now() + kSpoolerPatience);
        IppRequest job(cups_, kIppPrintJob, destination_uri(destination_));
        job.add(kIppTagName, "job-name", "phonsort");
        job.add(kIppTagMimeType, "document-format", "text/plain");
        const std::string resource = destination_resource(destination_);
        const IppAnswer answer(cups_, connection.request(job.message(), resource.c_str(), document));
        if (!answer.received()) {
            trouble_.note(connection.failure());
            return connection.cut_short() ? kPrinterTimeOut : status_from_spooler_error(cups_.last_error());
        }
        const int status = answer.status();
        if (status <= kIppOkConflicting)
            return 0;
        if (status == kIppNotFound || status == kIppGone)
            trouble_.note("the destination " + destination_.name +
                    " was removed from the print spooler while the job was being made");
        else
            trouble_.note(connection.failure());
        return status_from_spooler_error(status);
    }

    const CupsLibrary& cups_;
    Destination destination_;
    PortTrouble trouble_;
    std::optional<std::uint8_t> destination_status_;
    std::string printed_;
};

std::string no_spooler_library()
{
    return "no first printer port: " + no_cups_library();
}

std::unique_ptr<PrinterPort> default_destination_port()
{
    const CupsLibrary* cups = cups_library();
    if (cups == nullptr)
        return std::make_unique<NoPrinterPort>(no_spooler_library() + " and PHONSORT_LPT1 is not set");
    const auto deadline = Clock::now() + kSpoolerPatience;
    const SpoolerConnection connection(*cups, deadline);
    const SpooledDest dest(*cups, connection, {});
    if (!dest.found()) {
        const std::string why = missing_destination(*cups, connection, {}, deadline);
        return std::make_unique<NoPrinterPort>(
            std::string(kNoPortUnsetAnd) +
            (why == "the print spooler has no default destination" ? why
                                                                    : "the print spooler has no default destination (" + why + ")"));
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
