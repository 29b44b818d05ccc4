#include "host/posix/spool_port.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "host/posix/cups_library.h"
#include "host/posix/printer_ports.h"
#include "host/posix/spooler_call.h"
#include "host/posix/spooler_helper.h"
#include "host/shared/no_printer_port.h"
#include "host/shared/port_trouble.h"
#include "host/shared/printer_setting.h"

namespace phonsort::host::posix {

namespace {

// A spooler destination as the setting names it: a name with an optional "/instance", or
// empty for the default one.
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

std::string spooler_name(const Destination& destination)
{
    if (destination.name.empty())
        return "spool";
    return "spool:" + destination.name + (destination.instance.empty() ? "" : "/" + destination.instance);
}

std::string setting_text(const Destination& destination)
{
    return destination.name + (destination.instance.empty() ? "" : "/" + destination.instance);
}

SpoolerReply look_up(const Destination& destination)
{
    return ask_spooler_helper({std::string(kLookupStep), setting_text(destination)}, {});
}

std::uint8_t reply_status(const SpoolerReply& reply)
{
    const std::string status = reply.value("status");
    return status.empty() ? kPrinterTimeOut : static_cast<std::uint8_t>(std::stoi(status));
}

// What a job needs of the lookup: the destination, its options and its paper.
std::string job_header(const SpoolerReply& lookup)
{
    std::string header;
    for (const auto& [key, value] : lookup.records)
        if (key == "name" || key == "uri" || key == "resource" || key == "option" || key == "printable")
            header += key + " " + value + "\n";
    return header + "\n";
}

// The print spooler: the destination is looked at when the first byte comes, the bytes are
// collected and handed over as one plain-text job when the port is closed. Each step is a
// conversation of the program's helper, ended when its time is up or a signal comes.
class SpoolPort final : public PrinterPort {
public:
    SpoolPort(Destination destination, std::optional<SpoolerReply> lookup = std::nullopt)
        : destination_(std::move(destination)), trouble_("printer " + spooler_name(destination_))
    {
        if (lookup)
            destination_status_ = take_lookup(*lookup);
    }

    bool present() override { return true; }
    void initialize() override {}

    std::uint8_t print_byte(std::uint8_t byte) override
    {
        if (!destination_status_)
            destination_status_ = take_lookup(look_up(destination_));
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
        const SpoolerReply reply = ask_spooler_helper({std::string(kJobStep)}, job_header_ + document);
        return answered(reply);
    }

    std::string trouble_reason() override { return trouble_.reason(); }

private:
    std::uint8_t answered(const SpoolerReply& reply)
    {
        if (reply.end != SpoolerReply::End::Answered) {
            trouble_.note(unanswered_reason(reply));
            return kPrinterTimeOut;
        }
        if (const std::string reason = reply.value("reason"); !reason.empty())
            trouble_.note(reason);
        return reply_status(reply);
    }

    std::uint8_t take_lookup(const SpoolerReply& reply)
    {
        const std::uint8_t status = answered(reply);
        job_header_ = job_header(reply);
        return reply.value("name").empty() ? static_cast<std::uint8_t>(status | kPrinterTimeOut) : status;
    }

    Destination destination_;
    PortTrouble trouble_;
    std::optional<std::uint8_t> destination_status_;
    std::string job_header_;
    std::string printed_;
};

std::string no_spooler_library()
{
    return "no first printer port: " + no_cups_library();
}

std::unique_ptr<PrinterPort> default_destination_port()
{
    if (cups_library() == nullptr)
        return std::make_unique<NoPrinterPort>(no_spooler_library() + " and PHONSORT_LPT1 is not set");
    SpoolerReply reply = look_up({});
    if (reply.end == SpoolerReply::End::Answered && !reply.value("name").empty())
        return std::make_unique<SpoolPort>(Destination{}, std::move(reply));
    const std::string why = reply.end == SpoolerReply::End::Answered ? reply.value("reason") : unanswered_reason(reply);
    const std::string none = "the print spooler has no default destination";
    return std::make_unique<NoPrinterPort>(std::string(kNoPortUnsetAnd) + (why == none ? why : none + " (" + why + ")"));
}

// Looks for the spooler's default destination only when the listing first asks for the
// printer, so that a run without a listing never asks the spooler anything.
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
    if (cups_library() == nullptr)
        return std::make_unique<NoPrinterPort>(no_spooler_library());
    return std::make_unique<SpoolPort>(parse_destination(*destination));
}

}
