#include "host/windows/spool_port.h"

#include <windows.h>

#include <optional>
#include <utility>

#include "host/shared/no_printer_port.h"
#include "host/shared/port_trouble.h"
#include "host/shared/printer_setting.h"
#include "host/windows/printer_ports.h"
#include "host/windows/spooler_child.h"
#include "host/windows/system_message.h"

namespace phonsort::host::windows {

namespace {

// The code page in which the spooler reads a text document: the system's. The program's
// own (GetACP) is UTF-8 by its manifest.
UINT system_ansi_code_page()
{
    DWORD code_page = 0;
    if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                       reinterpret_cast<LPWSTR>(&code_page), sizeof code_page / sizeof(wchar_t)) == 0 ||
        code_page == 0)
        return 1252;
    return code_page;
}

// Holds one conversation with the spooler in the helper, for at most the spooler's patience.
SpoolerReply ask(const std::wstring& helper, SpoolerRequest request)
{
    return ask_spooler_child(helper, request, kSpoolerPatience);
}

// The Windows print spooler: the printer is looked at when the first byte comes, the bytes
// are collected and handed over as one text document when the port is closed. Each
// conversation is held by the helper and waited for at most the spooler's patience.
class SpoolPort final : public PrinterPort {
public:
    SpoolPort(std::optional<std::wstring> name, std::wstring helper)
        : name_(std::move(name)), helper_(std::move(helper)), trouble_(subject(name_))
    {
    }

    bool present() override { return true; }
    void initialize() override {}

    std::uint8_t print_byte(std::uint8_t byte) override
    {
        if (!printer_status_) printer_status_ = first_look();
        if (shows_trouble(*printer_status_)) return *printer_status_;
        printed_ += static_cast<char>(byte);
        return *printer_status_;
    }

    std::string trouble_reason() override { return trouble_.reason(); }

    std::uint8_t close() override
    {
        if (printed_.empty()) return 0;
        std::string text = spool_text_from_cp437(printed_, system_ansi_code_page());
        printed_.clear();
        return answered(ask(helper_, {SpoolerRequest::Kind::SubmitJob, *name_, std::move(text)}));
    }

private:
    // "printer NAME", or "the default printer" while it has no name.
    static std::string subject(const std::optional<std::wstring>& name)
    {
        return name ? "printer " + utf8_from_wide(*name) : std::string("the default printer");
    }

    std::uint8_t answered(const SpoolerReply& reply)
    {
        if (reply.end != SpoolerReply::End::Answered) {
            trouble_.note(unanswered_reason(reply, kSpoolerPatience));
            return kPrinterTimeOut;
        }
        if (!reply.answer.answer.trouble.empty()) trouble_.note(reply.answer.answer.trouble);
        return reply.answer.answer.status;
    }

    std::uint8_t first_look()
    {
        if (!name_) {
            const SpoolerReply reply = ask(helper_, {SpoolerRequest::Kind::DefaultPrinter, {}, {}});
            if (reply.end != SpoolerReply::End::Answered) return answered(reply);
            name_ = reply.answer.default_printer;
            trouble_.rename(subject(name_));
        }
        if (!name_) {
            trouble_.note("there is none (Windows has no default printer)");
            return kPrinterTimeOut;
        }
        return answered(ask(helper_, {SpoolerRequest::Kind::LookAtPrinter, *name_, {}}));
    }

    std::optional<std::wstring> name_;
    std::wstring helper_;
    std::optional<std::uint8_t> printer_status_;
    std::string printed_;
    PortTrouble trouble_;
};

// Looks for the default printer only when the listing first asks for the printer, so that
// a run without a listing never asks the spooler anything.
class DefaultPrinterPort final : public PrinterPort {
public:
    explicit DefaultPrinterPort(std::wstring helper) : helper_(std::move(helper)) {}

    bool present() override { return port().present(); }
    void initialize() override { port().initialize(); }
    std::uint8_t print_byte(std::uint8_t byte) override { return port().print_byte(byte); }
    std::uint8_t close() override { return port_ ? port_->close() : 0; }
    std::string trouble_reason() override { return port_ ? port_->trouble_reason() : std::string(); }

private:
    PrinterPort& port()
    {
        if (port_) return *port_;
        const SpoolerReply reply = ask(helper_, {SpoolerRequest::Kind::DefaultPrinter, {}, {}});
        if (reply.end == SpoolerReply::End::Answered && reply.answer.default_printer)
            port_ = std::make_unique<SpoolPort>(reply.answer.default_printer, helper_);
        else if (reply.end == SpoolerReply::End::Answered)
            port_ = std::make_unique<NoPrinterPort>(std::string(kNoPortUnsetAnd) + "Windows has no default printer");
        else
            port_ = std::make_unique<NoPrinterPort>(std::string(kNoPortUnsetAnd) +
                                                    "Windows did not say its default printer (" +
                                                    unanswered_reason(reply, kSpoolerPatience) + ")");
        return *port_;
    }

    std::wstring helper_;
    std::unique_ptr<PrinterPort> port_;
};

}

std::unique_ptr<PrinterPort> make_spool_port(std::optional<std::wstring> name)
{
    return make_spool_port(std::move(name), own_program());
}

std::unique_ptr<PrinterPort> make_spool_port(std::optional<std::wstring> name, std::wstring helper)
{
    return std::make_unique<SpoolPort>(std::move(name), std::move(helper));
}

std::unique_ptr<PrinterPort> make_default_printer_port()
{
    return make_default_printer_port(own_program());
}

std::unique_ptr<PrinterPort> make_default_printer_port(std::wstring helper)
{
    return std::make_unique<DefaultPrinterPort>(std::move(helper));
}

}
