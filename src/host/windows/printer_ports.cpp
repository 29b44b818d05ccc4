#include "host/windows/printer_ports.h"

#include <winspool.h>

#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "host/cp437.h"
#include "host/windows/control_events.h"

namespace phonsort::host::windows {

// The disk-quota error, which mingw-w64's headers leave out.
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

std::uint8_t status_from_write_error(DWORD error)
{
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kErrorDiskQuotaExceeded:
    case ERROR_FILE_TOO_LARGE:
    case ERROR_OUT_OF_PAPER:
        return kPrinterOutOfPaper;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
    case ERROR_NOT_READY:
    case ERROR_OPERATION_ABORTED:
    case ERROR_PRINTER_NOT_FOUND:
    case ERROR_INVALID_PRINTER_NAME:
        return kPrinterTimeOut;
    default:
        return kPrinterIoError;
    }
}

std::uint8_t status_from_printer_status(DWORD printer_status)
{
    if ((printer_status & PRINTER_STATUS_PAPER_OUT) != 0) return kPrinterOutOfPaper;
    if ((printer_status & (PRINTER_STATUS_ERROR | PRINTER_STATUS_PAUSED | PRINTER_STATUS_PAPER_JAM |
                           PRINTER_STATUS_USER_INTERVENTION | PRINTER_STATUS_DOOR_OPEN | PRINTER_STATUS_NO_TONER)) != 0)
        return kPrinterIoError;
    if ((printer_status & (PRINTER_STATUS_OFFLINE | PRINTER_STATUS_NOT_AVAILABLE)) != 0) return kPrinterTimeOut;
    return kPrinterReady;
}

std::string spool_text_from_cp437(std::string_view printed, UINT code_page)
{
    std::string text;
    text.reserve(printed.size());
    for (const char byte : printed) {
        const auto code = static_cast<std::uint8_t>(byte);
        if (code == 0x0D || code == 0x0A || code == 0x0C || code == 0x09 || (code >= 0x20 && code < 0x7F)) {
            text += byte;
            continue;
        }
        const wchar_t glyph = static_cast<wchar_t>(cp437_to_unicode(code));
        char converted[8];
        BOOL lossy = FALSE;
        const int length = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, &glyph, 1, converted,
                                               sizeof converted, nullptr, &lossy);
        if (length > 0 && !lossy)
            text.append(converted, static_cast<std::size_t>(length));
        else
            text += cp437_to_ascii(code);
    }
    return text;
}

bool names_device(std::string_view setting)
{
    if (setting.starts_with("\\\\.\\") || setting.starts_with("//./")) return true;
    // \\server\printer: a share with no path below it.
    if (setting.starts_with("\\\\")) {
        const std::string_view rest = setting.substr(2);
        const std::size_t separator = rest.find_first_of("\\/");
        return separator != std::string_view::npos && rest.find_first_of("\\/", separator + 1) == std::string_view::npos;
    }
    std::string name(setting);
    if (!name.empty() && name.back() == ':') name.pop_back();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "PRN" || name == "AUX" || name == "NUL" || name == "CON") return true;
    return name.size() == 4 && (name.starts_with("LPT") || name.starts_with("COM")) && name[3] >= '1' && name[3] <= '9';
}

namespace {

std::wstring wide(std::string_view text)
{
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
    return result;
}

bool shows_trouble(std::uint8_t status)
{
    return (status & (kPrinterIoError | kPrinterTimeOut)) != 0;
}

class NoPrinterPort final : public PrinterPort {
public:
    bool present() override { return false; }
    void initialize() override {}
    std::uint8_t print_byte(std::uint8_t) override { return kPrinterTimeOut; }
    std::uint8_t close() override { return 0; }
};

// A printer device or a file standing in for the printer, opened at the first byte. Each
// byte is written with overlapped I/O, so that a printer that takes nothing holds up the
// program only until it is asked to end.
class DevicePort final : public PrinterPort {
public:
    explicit DevicePort(std::string setting) : setting_(std::move(setting)) {}
    ~DevicePort() override
    {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        if (written_ != nullptr) CloseHandle(written_);
    }
    DevicePort(const DevicePort&) = delete;
    DevicePort& operator=(const DevicePort&) = delete;

    bool present() override { return true; }
    void initialize() override {}

    std::uint8_t print_byte(std::uint8_t byte) override
    {
        if (handle_ == INVALID_HANDLE_VALUE) {
            if (const auto failed = open_target()) return *failed;
        }
        OVERLAPPED position{};
        // A file is written at its end, as the printer's paper goes on. A device ignores the
        // offset, except where it is a file after all (Wine's LPT1 can be): there the bytes
        // follow each other from where this open began.
        position.Offset = is_file_ ? 0xFFFFFFFFu : static_cast<DWORD>(device_offset_ & 0xFFFFFFFFu);
        position.OffsetHigh = is_file_ ? 0xFFFFFFFFu : static_cast<DWORD>(device_offset_ >> 32);
        position.hEvent = written_;
        ResetEvent(written_);
        DWORD put = 0;
        if (!WriteFile(handle_, &byte, 1, &put, &position)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) return status_from_write_error(error);
            const HANDLE waits[2] = {written_, control_wake_event()};
            for (;;) {
                const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
                if (woke == WAIT_OBJECT_0) break;
                // A break wakes the wait too; only an end request gives up on the printer.
                if (termination_requested()) {
                    CancelIoEx(handle_, &position);
                    GetOverlappedResult(handle_, &position, &put, TRUE);
                    return kPrinterTimeOut;
                }
                // A break: the console looks at its requests after it resets the event.
                ResetEvent(control_wake_event());
            }
            if (!GetOverlappedResult(handle_, &position, &put, FALSE)) return status_from_write_error(GetLastError());
        }
        device_offset_ += put;
        return put == 1 ? kPrinterReady : kPrinterTimeOut;
    }

    std::uint8_t close() override
    {
        if (handle_ == INVALID_HANDLE_VALUE) return 0;
        const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
        const bool flushed = !is_file_ || FlushFileBuffers(handle);
        const DWORD error = flushed ? 0 : GetLastError();
        CloseHandle(handle);
        return flushed ? 0 : status_from_write_error(error);
    }

private:
    std::optional<std::uint8_t> open_target()
    {
        const bool device = names_device(setting_);
        const std::wstring path = wide(setting_);
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          device ? OPEN_EXISTING : OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return kPrinterTimeOut;
        if (written_ == nullptr) written_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (written_ == nullptr) {
            CloseHandle(handle);
            return kPrinterIoError;
        }
        handle_ = handle;
        device_offset_ = 0;
        is_file_ = GetFileType(handle) == FILE_TYPE_DISK && !device;
        return std::nullopt;
    }

    std::string setting_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE written_ = nullptr;
    bool is_file_ = false;
    std::uint64_t device_offset_ = 0;
};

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

// The Windows print spooler: the printer is looked at when the first byte comes, the bytes
// are collected and handed over as one text document when the port is closed.
class SpoolPort final : public PrinterPort {
public:
    explicit SpoolPort(std::optional<std::wstring> name) : name_(std::move(name)) {}

    bool present() override { return true; }
    void initialize() override {}

    std::uint8_t print_byte(std::uint8_t byte) override
    {
        if (!printer_status_) printer_status_ = look_at_printer();
        if (shows_trouble(*printer_status_)) return *printer_status_;
        printed_ += static_cast<char>(byte);
        return *printer_status_;
    }

    std::uint8_t close() override
    {
        if (printed_.empty()) return 0;
        const std::string text = spool_text_from_cp437(printed_, GetACP());
        printed_.clear();
        return submit(text);
    }

private:
    std::uint8_t look_at_printer()
    {
        if (!name_) name_ = default_printer();
        if (!name_) return kPrinterTimeOut;
        const Printer printer(*name_);
        if (printer.get() == nullptr) return status_from_write_error(GetLastError());
        DWORD needed = 0;
        GetPrinterW(printer.get(), 2, nullptr, 0, &needed);
        if (needed < sizeof(PRINTER_INFO_2W)) return kPrinterReady;
        std::vector<BYTE> buffer(needed);
        if (!GetPrinterW(printer.get(), 2, buffer.data(), needed, &needed)) return kPrinterReady;
        return status_from_printer_status(reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data())->Status);
    }

    std::uint8_t submit(const std::string& text)
    {
        const Printer printer(*name_);
        if (printer.get() == nullptr) return status_from_write_error(GetLastError());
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
        if (job == 0) return status_from_write_error(GetLastError());
        DWORD written = 0;
        const bool sent = StartPagePrinter(printer.get()) &&
                          WritePrinter(printer.get(), const_cast<char*>(text.data()),
                                       static_cast<DWORD>(text.size()), &written) &&
                          written == text.size() && EndPagePrinter(printer.get());
        const DWORD error = sent ? 0 : GetLastError();
        if (!sent) {
            AbortPrinter(printer.get());
            return status_from_write_error(error);
        }
        if (!EndDocPrinter(printer.get())) return status_from_write_error(GetLastError());
        return 0;
    }

    std::optional<std::wstring> name_;
    std::optional<std::uint8_t> printer_status_;
    std::string printed_;
};

// Looks for the default printer only when the listing first asks for the printer, so that
// a run without a listing never asks the spooler anything.
class DefaultPrinterPort final : public PrinterPort {
public:
    bool present() override { return port().present(); }
    void initialize() override { port().initialize(); }
    std::uint8_t print_byte(std::uint8_t byte) override { return port().print_byte(byte); }
    std::uint8_t close() override { return port_ ? port_->close() : 0; }

private:
    PrinterPort& port()
    {
        if (!port_) {
            if (auto name = default_printer())
                port_ = std::make_unique<SpoolPort>(std::move(name));
            else
                port_ = std::make_unique<NoPrinterPort>();
        }
        return *port_;
    }
    std::unique_ptr<PrinterPort> port_;
};

}

std::unique_ptr<PrinterPort> make_first_printer_port(const char* lpt1_setting)
{
    if (lpt1_setting == nullptr) return std::make_unique<DefaultPrinterPort>();
    const std::string_view setting(lpt1_setting);
    if (setting == "none") return std::make_unique<NoPrinterPort>();
    if (setting == "spool") return std::make_unique<SpoolPort>(std::nullopt);
    if (setting.starts_with("spool:")) return std::make_unique<SpoolPort>(wide(setting.substr(6)));
    return std::make_unique<DevicePort>(std::string(setting));
}

}
