#include "host/windows/printer_ports.h"

#include <winspool.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "host/cp437.h"
#include "host/shared/guarded_names.h"
#include "host/shared/no_printer_port.h"
#include "host/shared/port_trouble.h"
#include "host/shared/printer_setting.h"
#include "host/windows/control_events.h"
#include "host/windows/spool_port.h"
#include "host/windows/system_message.h"

namespace phonsort::host::windows {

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
        if (code == kCarriageReturn || code == kLineFeed || code == kFormFeed || code == kTab ||
            (code >= 0x20 && code < 0x7F)) {
            text += byte;
            continue;
        }
        // The other control codes take no column on a printer, so they take none here.
        if (code < 0x20) continue;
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

bool names_null_device(std::string_view setting)
{
    std::string name(setting);
    if (name.starts_with("\\\\.\\") || name.starts_with("//./")) name.erase(0, 4);
    if (!name.empty() && name.back() == ':') name.pop_back();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name == "NUL";
}

bool names_console(std::string_view setting)
{
    const std::size_t separator = setting.find_last_of("\\/:");
    std::string_view last = separator == std::string_view::npos ? setting : setting.substr(separator + 1);
    // "CON:" names the device as "CON" does; Windows drops trailing blanks and dots.
    if (last.empty() && separator != std::string_view::npos && setting[separator] == ':') {
        const std::string_view before = setting.substr(0, separator);
        const std::size_t previous = before.find_last_of("\\/:");
        last = previous == std::string_view::npos ? before : before.substr(previous + 1);
    }
    while (!last.empty() && (last.back() == ' ' || last.back() == '.')) last.remove_suffix(1);
    std::string name(last);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name == "CON" || name == "CONIN$" || name == "CONOUT$";
}

namespace {

// Where a file lies: its volume and its number there, the same under every name it has.
struct FilePlace {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool operator==(const FilePlace&) const = default;
};

std::optional<FilePlace> place_of(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return FilePlace{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::optional<FilePlace> place_of(const std::wstring& path)
{
    // No access asked for: this only looks, and never stands in anyone's way.
    const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    const auto place = place_of(handle);
    CloseHandle(handle);
    return place;
}

std::wstring full_path(const std::wstring& path)
{
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return path;
    full.resize(length);
    return full;
}

bool same_path(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/' || c == L':';
}

// A path's folder ("." when it has none) and its last part, as the system reads them:
// trailing blanks and dots are not part of a name.
std::pair<std::wstring, std::wstring> split_path(const std::wstring& path)
{
    std::size_t begin = path.size();
    while (begin > 0 && !is_separator(path[begin - 1])) --begin;
    std::wstring leaf = path.substr(begin);
    while (!leaf.empty() && (leaf.back() == L' ' || leaf.back() == L'.')) leaf.pop_back();
    if (begin == 0) return {L".", leaf};
    std::wstring folder = path.substr(0, begin);
    if (path[begin - 1] == L':') folder += L'.';  // "C:x" is x in C:'s current folder
    return {folder, leaf};
}

// The file a name of one of its streams stands for: "NAME" for "NAME:notes" and
// for "NAME::$DATA" (the file's own data); any other name as it is.
std::wstring without_stream(const std::wstring& path)
{
    const std::size_t separator = path.find_last_of(L"\\/");
    std::size_t begin = separator == std::wstring::npos ? 0 : separator + 1;
    // "C:name" is a name in drive C's current folder.
    if (begin == 0 && path.size() >= 2 && path[1] == L':') begin = 2;
    const std::size_t colon = path.find(L':', begin);
    return colon == std::wstring::npos ? path : path.substr(0, colon);
}

// Where a file would lie: the folder it is in (by its place, whatever the folder's name)
// and its name there. A file that does not exist yet is told apart this way alone.
struct Spot {
    FilePlace folder;
    std::wstring leaf;
};

std::optional<Spot> spot_of(const std::wstring& path)
{
    auto [folder, leaf] = split_path(path);
    const auto place = place_of(folder);
    if (!place || leaf.empty()) return std::nullopt;
    return Spot{*place, leaf};
}

// The full name the system gives an open file (a link followed, the long names of its folders).
std::optional<std::wstring> final_path(HANDLE handle)
{
    std::wstring path(1024, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= path.size()) return std::nullopt;
    path.resize(length);
    return path;
}

// The file a name leads to, its links followed, as the system names it; the name itself
// when it leads nowhere.
std::string resolved_name(const std::string& file)
{
    const HANDLE handle = CreateFileW(wide_from_utf8(file).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return file;
    const auto target = final_path(handle);
    CloseHandle(handle);
    return target ? utf8_from_wide(*target) : file;
}

// A console handle answers GetConsoleMode; a serial port or a printer does not. The mode
// needs read access, which a printer opened for writing lacks (Wine refuses it then, and
// "CON" cannot be opened for both): such a handle is asked to write no characters at all,
// which only a console does, and the console is asked again through a handle with both.
bool is_console(HANDLE handle, const std::wstring& path)
{
    if (GetFileType(handle) != FILE_TYPE_CHAR) return false;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) return true;
    DWORD written = 0;
    if (WriteConsoleW(handle, L"", 0, &written, nullptr)) return true;
    const HANDLE again = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (again == INVALID_HANDLE_VALUE) return false;
    const bool console = GetFileType(again) == FILE_TYPE_CHAR && GetConsoleMode(again, &mode);
    CloseHandle(again);
    return console;
}

// A printer device or a file standing in for the printer, opened at the first byte. Each
// write (a byte, or a line of them) is made with overlapped I/O and waited for at most the
// patience: a printer that takes nothing times out, and the break key or a request to end
// gives up on it at once
// (as a time-out; the break itself is left for the program to handle).
class DevicePort final : public PrinterPort {
public:
    DevicePort(std::string setting, GuardedFiles guarded, std::chrono::milliseconds patience)
        : setting_(std::move(setting)), guarded_(std::move(guarded)), patience_(patience), trouble_("printer " + setting_)
    {
    }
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
        std::size_t put = 0;
        return write(std::span<const std::uint8_t>(&byte, 1), put);
    }

    // As many bytes per write as the printer takes; a short write goes on from the first
    // byte not taken.
    Printed print_bytes(std::span<const std::uint8_t> bytes) override
    {
        Printed printed;
        while (printed.count < bytes.size()) {
            std::size_t put = 0;
            printed.status = write(bytes.subspan(printed.count), put);
            printed.count += put;
            if (shows_trouble(printed.status)) break;
        }
        return printed;
    }

    std::uint8_t close() override
    {
        if (handle_ == INVALID_HANDLE_VALUE) return 0;
        const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
        const bool flushed = !is_file_ || FlushFileBuffers(handle);
        const DWORD error = flushed ? 0 : GetLastError();
        CloseHandle(handle);
        if (flushed) return 0;
        trouble("cannot flush: " + system_message(error));
        return status_from_write_error(error);
    }

    std::string trouble_reason() override { return trouble_.reason(); }

    std::string closing_note() override
    {
        if (!names_null_device(setting_) || printed_ == 0) return {};
        return "printer " + setting_ + ": the listing was discarded: NUL is the null device, which keeps nothing";
    }

private:
    void trouble(const std::string& what) { trouble_.note(what); }
    void refuse(const std::string& what) { trouble_.refuse(what); }

    // One write of the bytes, waited for at most the patience: `put` of them were taken.
    std::uint8_t write(std::span<const std::uint8_t> bytes, std::size_t& put_count)
    {
        if (handle_ == INVALID_HANDLE_VALUE) {
            if (trouble_.refused()) return kPrinterIoError;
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
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        if (!WriteFile(handle_, bytes.data(), size, &put, &position)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                trouble("cannot write: " + system_message(error));
                return status_from_write_error(error);
            }
            if (const auto abandoned = wait_for_write(position)) {
                // Some bytes may have gone in the meantime; those are printed.
                if (!GetOverlappedResult(handle_, &position, &put, TRUE)) put = 0;
                if (put == 0) {
                    trouble(*abandoned);
                    return kPrinterTimeOut;
                }
            } else if (!GetOverlappedResult(handle_, &position, &put, FALSE)) {
                const DWORD failed = GetLastError();
                trouble("cannot write: " + system_message(failed));
                return status_from_write_error(failed);
            }
        }
        device_offset_ += put;
        printed_ += put;
        put_count = put;
        if (put > 0) return kPrinterReady;
        trouble(kTookNoByte);
        return kPrinterTimeOut;
    }

    // Waits for the pending write; gives why it was given up (and cancelled), or nothing
    // once it has ended by itself.
    std::optional<std::string> wait_for_write(OVERLAPPED& position)
    {
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(patience_.count());
        const HANDLE waits[2] = {written_, control_wake_event()};
        std::optional<std::string> abandoned;
        while (!abandoned) {
            const ULONGLONG now = GetTickCount64();
            const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
            const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, left);
            if (woke == WAIT_OBJECT_0) return std::nullopt;
            if (woke == WAIT_OBJECT_0 + 1 && !termination_requested() && !break_requested()) {
                // Woken for a request already dealt with: the console looks at its requests
                // after it resets the event, and so does this wait.
                ResetEvent(control_wake_event());
                if (!termination_requested() && !break_requested()) continue;
            }
            if (termination_requested())
                abandoned = kAbandonedByEnd;
            else if (break_requested())
                abandoned = kAbandonedByBreak;
            else if (woke == WAIT_TIMEOUT || woke == WAIT_OBJECT_0 + 1)
                abandoned = no_byte_taken_for(patience_);
            else
                abandoned = "cannot wait for the write: " + system_message(GetLastError());
        }
        CancelIoEx(handle_, &position);
        return abandoned;
    }

    // The directory file and its journal, by the name the program opens and beside the
    // file that name leads to, by their full names.
    std::vector<std::pair<std::wstring, std::string>> guarded_files() const
    {
        std::vector<std::pair<std::wstring, std::string>> files;
        for (const GuardedName& guarded : guarded_names(guarded_, resolved_name))
            files.emplace_back(full_path(wide_from_utf8(guarded.name)), guarded.what);
        return files;
    }

    // Refuses a path that would name a journal of the directory file: where it would lie
    // tells, whatever the path to its folder.
    std::optional<std::uint8_t> refuse_journal_spot(const std::wstring& path)
    {
        const auto spot = spot_of(path);
        if (!spot) return std::nullopt;
        for (const GuardedName& guarded : guarded_names(guarded_, resolved_name)) {
            if (!guarded.is_journal) continue;
            const auto journal = spot_of(wide_from_utf8(guarded.name));
            if (journal && journal->folder == spot->folder && same_path(journal->leaf, spot->leaf)) {
                refuse(guarded.what + ", not a printer");
                return kPrinterIoError;
            }
        }
        return std::nullopt;
    }

    // Refuses the directory file and its journal by name, before anything is made: a
    // journal that is not there must not be created. A stream's name stands for its file,
    // which opening the stream would make.
    std::optional<std::uint8_t> refuse_guarded_name(const std::wstring& path, bool device)
    {
        const std::wstring file = without_stream(path);
        const std::wstring target = full_path(file);
        for (const auto& [name, what] : guarded_files()) {
            if (same_path(name, target)) {
                refuse(what + ", not a printer");
                return kPrinterIoError;
            }
        }
        // A journal that is not there yet, named through another path to its folder (a
        // linked folder, a short name, \\?\): where it would lie tells.
        if (!device) return refuse_journal_spot(file);
        return std::nullopt;
    }

    // An existing file or device; a missing file is then made where nothing is. `made`
    // tells which. INVALID_HANDLE_VALUE when neither can be had, the trouble noted.
    HANDLE open_or_make(const std::wstring& path, bool device, bool& made)
    {
        made = false;
        HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        if (handle == INVALID_HANDLE_VALUE && !device && GetLastError() == ERROR_FILE_NOT_FOUND) {
            handle = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
            made = handle != INVALID_HANDLE_VALUE;
        }
        if (handle == INVALID_HANDLE_VALUE) trouble("cannot open: " + system_message(GetLastError()));
        return handle;
    }

    // Refuses what the opened handle turns out to be: a journal where the path led once
    // made (removed again), the console, or the directory file or its journal under
    // another name (a link, a short name). The handle is closed when refused.
    std::optional<std::uint8_t> refuse_opened(HANDLE handle, const std::wstring& path, bool made)
    {
        if (made) {
            if (const auto lies_at = final_path(handle)) {
                if (const auto refused = refuse_journal_spot(*lies_at)) {
                    FILE_DISPOSITION_INFO disposition{};
                    disposition.DeleteFile = TRUE;
                    SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
                    CloseHandle(handle);
                    return refused;
                }
            }
        }
        if (is_console(handle, path)) {
            CloseHandle(handle);
            refuse("is the console, not a printer");
            return kPrinterIoError;
        }
        if (const auto place = place_of(handle)) {
            for (const auto& [name, what] : guarded_files()) {
                if (place_of(name) == place) {
                    CloseHandle(handle);
                    refuse(what + ", not a printer");
                    return kPrinterIoError;
                }
            }
        }
        return std::nullopt;
    }

    std::optional<std::uint8_t> open_target()
    {
        const std::wstring path = wide_from_utf8(setting_);
        if (names_console(setting_)) {
            refuse("is the console, not a printer");
            return kPrinterIoError;
        }
        const bool device = names_device(setting_);
        if (const auto refused = refuse_guarded_name(path, device)) return refused;
        bool made = false;
        const HANDLE handle = open_or_make(path, device, made);
        if (handle == INVALID_HANDLE_VALUE) return kPrinterTimeOut;
        // Looked at again once open: the path may have led elsewhere by then.
        if (const auto refused = refuse_opened(handle, path, made)) return refused;
        if (written_ == nullptr) written_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (written_ == nullptr) {
            trouble("cannot make an event: " + system_message(GetLastError()));
            CloseHandle(handle);
            return kPrinterIoError;
        }
        handle_ = handle;
        device_offset_ = 0;
        is_file_ = GetFileType(handle) == FILE_TYPE_DISK && !device;
        return std::nullopt;
    }

    std::string setting_;
    GuardedFiles guarded_;
    std::chrono::milliseconds patience_;
    PortTrouble trouble_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE written_ = nullptr;
    bool is_file_ = false;
    std::uint64_t device_offset_ = 0;
    std::uint64_t printed_ = 0;
};

}

std::unique_ptr<PrinterPort> make_device_port(std::string setting, GuardedFiles guarded,
                                              std::chrono::milliseconds patience)
{
    return std::make_unique<DevicePort>(std::move(setting), std::move(guarded), patience);
}

std::unique_ptr<PrinterPort> make_first_printer_port(const char* lpt1_setting, GuardedFiles guarded)
{
    const PrinterSetting setting = read_printer_setting(lpt1_setting, PathRules::Windows);
    switch (setting.kind) {
    case PrinterSetting::Kind::Unset: return make_default_printer_port();
    case PrinterSetting::Kind::None: return std::make_unique<NoPrinterPort>(std::string(kNoPortByNone));
    case PrinterSetting::Kind::Spool:
        return make_spool_port(setting.target.empty() ? std::nullopt : std::optional(wide_from_utf8(setting.target)));
    case PrinterSetting::Kind::Device: break;
    }
    return make_device_port(setting.target, std::move(guarded), kPrinterPatience);
}

}
