#include "host/windows/spool_port.h"

#include <windows.h>
#include <winspool.h>

#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/shared/no_printer_port.h"
#include "host/shared/port_trouble.h"
#include "host/shared/printer_setting.h"
#include "host/windows/control_events.h"
#include "host/windows/printer_ports.h"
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


std::optional<std::wstring> default_printer()
{
    DWORD needed = 0;
    GetDefaultPrinterW(nullptr, &needed);
    if (needed == 0) return std::nullopt;
    std::wstring name(needed, L'\0');
    if (!GetDefaultPrinterW(name.data(), &needed)) return std::nullopt;
    name.resize(wcsnlen(name.c_str(), name.size()));
    if (name.empty()) return std::nullopt;
    return name;
}

class Printer {
public:
    explicit Printer(const std::wstring& name)
    {
        if (!OpenPrinterW(const_cast<wchar_t*>(name.c_str()), &handle_, nullptr)) handle_ = nullptr;
    }
    ~Printer()
    {
        if (handle_ != nullptr) ClosePrinter(handle_);
    }
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

// The spooler's words for a printer's trouble.
std::string printer_state_words(DWORD printer_status)
{
    if ((printer_status & PRINTER_STATUS_PAPER_OUT) != 0) return "out of paper";
    if ((printer_status & PRINTER_STATUS_PAPER_JAM) != 0) return "paper jam";
    if ((printer_status & PRINTER_STATUS_DOOR_OPEN) != 0) return "door open";
    if ((printer_status & PRINTER_STATUS_NO_TONER) != 0) return "out of toner";
    if ((printer_status & PRINTER_STATUS_PAUSED) != 0) return "paused";
    if ((printer_status & PRINTER_STATUS_USER_INTERVENTION) != 0) return "needs attention";
    if ((printer_status & PRINTER_STATUS_ERROR) != 0) return "reports an error";
    if ((printer_status & PRINTER_STATUS_OFFLINE) != 0) return "offline";
    return "not available";
}

SpoolAnswer failed(const char* what, DWORD error)
{
    return {status_from_write_error(error), std::string(what) + ": " + system_message(error)};
}

// The printer's state, as the spooler knows it.
SpoolAnswer look_at_printer(const std::wstring& name)
{
    const Printer printer(name);
    if (printer.get() == nullptr) return failed("cannot open", GetLastError());
    DWORD needed = 0;
    GetPrinterW(printer.get(), 2, nullptr, 0, &needed);
    if (needed < sizeof(PRINTER_INFO_2W)) return {};
    std::vector<BYTE> buffer(needed);
    if (!GetPrinterW(printer.get(), 2, buffer.data(), needed, &needed)) return {};
    const DWORD printer_status = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data())->Status;
    const std::uint8_t status = status_from_printer_status(printer_status);
    return {status, shows_trouble(status) ? printer_state_words(printer_status) : std::string()};
}

// Hands the text over as one document; status 0 when the spooler took it all.
SpoolAnswer submit_job(const std::wstring& name, const std::string& text)
{
    const Printer printer(name);
    if (printer.get() == nullptr) return failed("cannot open", GetLastError());
    // TEXT has the print processor set the characters in the printer's own font, which
    // any printer prints legibly; a spooler without it takes the bytes as they are.
    wchar_t document_name[] = L"phonsort";
    wchar_t text_type[] = L"TEXT";
    wchar_t raw_type[] = L"RAW";
    DOC_INFO_1W document{document_name, nullptr, text_type};
    DWORD job = StartDocPrinterW(printer.get(), 1, reinterpret_cast<BYTE*>(&document));
    if (job == 0) {
        document.pDatatype = raw_type;
        job = StartDocPrinterW(printer.get(), 1, reinterpret_cast<BYTE*>(&document));
    }
    if (job == 0) return failed("cannot start the job", GetLastError());
    DWORD written = 0;
    const bool sent = StartPagePrinter(printer.get()) &&
                      WritePrinter(printer.get(), const_cast<char*>(text.data()), static_cast<DWORD>(text.size()),
                                   &written) &&
                      written == text.size() && EndPagePrinter(printer.get());
    const DWORD error = sent ? 0 : GetLastError();
    if (!sent) {
        AbortPrinter(printer.get());
        if (error == 0) return {kPrinterTimeOut, "took only part of the job"};
        return failed("cannot send the job", error);
    }
    if (!EndDocPrinter(printer.get())) return failed("cannot end the job", GetLastError());
    return {0, {}};
}

// The Windows print spooler: the printer is looked at when the first byte comes, the bytes
// are collected and handed over as one text document when the port is closed. Each request
// is waited for at most the patience.
class SpoolPort final : public PrinterPort {
public:
    explicit SpoolPort(std::optional<std::wstring> name) : name_(std::move(name)), trouble_(subject(name_)) {}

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
        return answered(ask_spooler([name = *name_, text = std::move(text)] { return submit_job(name, text); },
                                    kSpoolerPatience));
    }

private:
    // "printer NAME", or "the default printer" while it has no name.
    static std::string subject(const std::optional<std::wstring>& name)
    {
        return name ? "printer " + utf8_from_wide(*name) : std::string("the default printer");
    }

    std::uint8_t answered(const SpoolAnswer& answer)
    {
        if (!answer.trouble.empty()) trouble_.note(answer.trouble);
        return answer.status;
    }

    std::uint8_t first_look()
    {
        if (!name_) {
            name_ = default_printer();
            trouble_.rename(subject(name_));
        }
        if (!name_) {
            trouble_.note("there is none (Windows has no default printer)");
            return kPrinterTimeOut;
        }
        return answered(ask_spooler([name = *name_] { return look_at_printer(name); }, kSpoolerPatience));
    }

    std::optional<std::wstring> name_;
    std::optional<std::uint8_t> printer_status_;
    std::string printed_;
    PortTrouble trouble_;
};

// Looks for the default printer only when the listing first asks for the printer, so that
// a run without a listing never asks the spooler anything.
class DefaultPrinterPort final : public PrinterPort {
public:
    bool present() override { return port().present(); }
    void initialize() override { port().initialize(); }
    std::uint8_t print_byte(std::uint8_t byte) override { return port().print_byte(byte); }
    std::uint8_t close() override { return port_ ? port_->close() : 0; }
    std::string trouble_reason() override { return port_ ? port_->trouble_reason() : std::string(); }

private:
    PrinterPort& port()
    {
        if (!port_) {
            if (auto name = default_printer())
                port_ = std::make_unique<SpoolPort>(std::move(name));
            else
                port_ = std::make_unique<NoPrinterPort>(
                    std::string(kNoPortUnsetAnd) + "Windows has no default printer");
        }
        return *port_;
    }
    std::unique_ptr<PrinterPort> port_;
};

}

SpoolAnswer ask_spooler(std::function<SpoolAnswer()> call, std::chrono::milliseconds patience)
{
    struct Exchange {
        HANDLE answered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SpoolAnswer answer;
        ~Exchange()
        {
            if (answered != nullptr) CloseHandle(answered);
        }
    };
    const auto exchange = std::make_shared<Exchange>();
    if (exchange->answered == nullptr) return failed("cannot make an event", GetLastError());
    try {
        std::thread([exchange, call = std::move(call)] {
            exchange->answer = call();
            SetEvent(exchange->answered);
        }).detach();
    } catch (const std::system_error&) {
        return {kPrinterIoError, "cannot start a thread to ask the spooler"};
    }
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(patience.count());
    const HANDLE waits[2] = {exchange->answered, control_wake_event()};
    for (;;) {
        if (termination_requested()) return {kPrinterTimeOut, kRequestAbandonedByEnd};
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, left);
        // The answer is the thread's to write until it sets the event, and never after.
        if (woke == WAIT_OBJECT_0) return exchange->answer;
        if (woke == WAIT_TIMEOUT)
            return {kPrinterTimeOut, spooler_at({}) + " did not answer in " + seconds_of(patience)};
        if (woke == WAIT_OBJECT_0 + 1) {
            // A break does not end a request: only the patience and an end request do. The
            // console looks at its requests after it resets the event, and so does this.
            if (termination_requested()) continue;
            ResetEvent(control_wake_event());
            continue;
        }
        return failed("cannot wait for the spooler", GetLastError());
    }
}

std::unique_ptr<PrinterPort> make_spool_port(std::optional<std::wstring> name)
{
    return std::make_unique<SpoolPort>(std::move(name));
}

std::unique_ptr<PrinterPort> make_default_printer_port()
{
    return std::make_unique<DefaultPrinterPort>();
}

}
