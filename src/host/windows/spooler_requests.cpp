/*
 * Carries one print spooler conversation from end to end: it turns requests and answers into
 * bytes, and makes the winspool calls in between. The asking program encodes a request and decodes
 * the answer, while the helper decodes the request, holds the conversation and encodes the answer,
 * so each encoder must change together with its decoder. Conversations go through function
 * pointers found at run time and kept for the rest of the process. Failures travel as a status and
 * a line of text, never as exceptions of this code's own.
 */
#include "host/windows/spooler_requests.h"

#include <windows.h>
#include <winspool.h>

#include <charconv>
#include <vector>

#include "host/shared/port_trouble.h"
#include "host/windows/system_message.h"

namespace phonsort::host::windows {

namespace {

// The spooler's library, loaded by the helper alone, at its first request: under Wine its
// loading already asks the print server, and one that never answers would hold up the
// program's start.
struct SpoolerLibrary {
    decltype(&GetDefaultPrinterW) get_default_printer = nullptr;
    decltype(&OpenPrinterW) open_printer = nullptr;
    decltype(&ClosePrinter) close_printer = nullptr;
    decltype(&GetPrinterW) get_printer = nullptr;
    decltype(&StartDocPrinterW) start_doc_printer = nullptr;
    decltype(&StartPagePrinter) start_page_printer = nullptr;
    decltype(&WritePrinter) write_printer = nullptr;
    decltype(&EndPagePrinter) end_page_printer = nullptr;
    decltype(&AbortPrinter) abort_printer = nullptr;
    decltype(&EndDocPrinter) end_doc_printer = nullptr;
    DWORD error = 0;  // why it could not be loaded
};

// Fills one pointer and tells whether the export exists, so that calls can be chained with && and
// stop at the first missing one. Function is deduced from the field, which gives the export its
// real signature.
template <typename Function>
bool find(HMODULE module, const char* name, Function& function)
{
    // The step through void (*)() keeps compilers from warning about a cast between unlike
    // function types.
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return function != nullptr;
}

SpoolerLibrary load_spooler_library()
{
    SpoolerLibrary library;
    const HMODULE module = LoadLibraryExW(L"winspool.drv", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr ||
        !(find(module, "GetDefaultPrinterW", library.get_default_printer) &&
          find(module, "OpenPrinterW", library.open_printer) && find(module, "ClosePrinter", library.close_printer) &&
          find(module, "GetPrinterW", library.get_printer) &&
          find(module, "StartDocPrinterW", library.start_doc_printer) &&
          find(module, "StartPagePrinter", library.start_page_printer) &&
          find(module, "WritePrinter", library.write_printer) &&
          find(module, "EndPagePrinter", library.end_page_printer) &&
          find(module, "AbortPrinter", library.abort_printer) &&
          find(module, "EndDocPrinter", library.end_doc_printer))) {
        // One missing export drops every pointer already found, so the library is either complete
        // or wholly null. That lets hold_conversation test a single pointer for all of them.
        library = SpoolerLibrary{};
        library.error = GetLastError();
    }
    return library;
}

// The static is initialised once, at the first call; a failed load is kept too and not tried
// again.
const SpoolerLibrary& spooler()
{
    static const SpoolerLibrary library = load_spooler_library();
    return library;
}

// Asks twice: the first call, without a buffer, only yields the needed length in characters, and
// zero means there is no name to fetch.
std::optional<std::wstring> default_printer()
{
    DWORD needed = 0;
    spooler().get_default_printer(nullptr, &needed);
    if (needed == 0) return std::nullopt;
    std::wstring name(needed, L'\0');
    if (!spooler().get_default_printer(name.data(), &needed)) return std::nullopt;
    // The needed length counts the terminating null, so a seven-letter name arrives in eight
    // characters and is cut back to seven here.
    name.resize(wcsnlen(name.c_str(), name.size()));
    if (name.empty()) return std::nullopt;
    return name;
}

// Owns an open printer handle for one conversation. Callers must check get() for null before using
// it; the handle is closed on every return path.
class Printer {
public:
    explicit Printer(const std::wstring& name)
    {
        if (!spooler().open_printer(const_cast<wchar_t*>(name.c_str()), &handle_, nullptr)) handle_ = nullptr;
    }
    ~Printer()
    {
        if (handle_ != nullptr) spooler().close_printer(handle_);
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

// Derives both the status byte and the text from one error code, so callers must fetch
// GetLastError before any other call can replace it.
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
    spooler().get_printer(printer.get(), 2, nullptr, 0, &needed);
    // A size too small for the structure means the query itself gave nothing usable. The printer
    // did open, so this yields a default answer without a reason rather than a failure.
    if (needed < sizeof(PRINTER_INFO_2W)) return {};
    std::vector<BYTE> buffer(needed);
    if (!spooler().get_printer(printer.get(), 2, buffer.data(), needed, &needed)) return {};
    // The buffer is larger than the structure because the strings it points to follow it in the
    // same block.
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
    DWORD job = spooler().start_doc_printer(printer.get(), 1, reinterpret_cast<BYTE*>(&document));
    if (job == 0) {
        // Any failure of the first start leads to this second try, and the error reported below is
        // then that of the RAW attempt.
        document.pDatatype = raw_type;
        job = spooler().start_doc_printer(printer.get(), 1, reinterpret_cast<BYTE*>(&document));
    }
    if (job == 0) return failed("cannot start the job", GetLastError());
    DWORD written = 0;
    // The calls must run in this order, and the first failure skips the rest. A write that
    // succeeds but takes 300 of 500 bytes also counts as failed.
    const bool sent = spooler().start_page_printer(printer.get()) &&
                      spooler().write_printer(printer.get(), const_cast<char*>(text.data()),
                                              static_cast<DWORD>(text.size()), &written) &&
                      written == text.size() && spooler().end_page_printer(printer.get());
    // Read before the abort, which could overwrite the code.
    const DWORD error = sent ? 0 : GetLastError();
    if (!sent) {
        spooler().abort_printer(printer.get());
        if (error == 0) return {kPrinterTimeOut, "took only part of the job"};
        return failed("cannot send the job", error);
    }
    if (!spooler().end_doc_printer(printer.get())) return failed("cannot end the job", GetLastError());
    return {0, {}};
}

// Indexed by the value of SpoolerRequest::Kind, so the words must stay in the order of its
// enumerators.
constexpr std::string_view kKindWords[] = {"default", "look", "job"};

// A reason on one line of its own: the spooler's words never break the answer's lines.
std::string one_line(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}

// The name's length is counted in UTF-8 bytes, not characters, and the text runs to the end of the
// input, so neither needs escaping. A job for "Büro" with the text "Hi" becomes "job", "5" and
// "BüroHi", parted by line feeds.
std::string encode_request(const SpoolerRequest& request)
{
    const std::string name = utf8_from_wide(request.printer);
    return std::string(kKindWords[static_cast<int>(request.kind)]) + "\n" + std::to_string(name.size()) + "\n" + name +
           request.text;
}

std::optional<SpoolerRequest> decode_request(std::string_view bytes)
{
    const std::size_t kind_end = bytes.find('\n');
    if (kind_end == std::string_view::npos) return std::nullopt;
    SpoolerRequest request;
    const std::string_view kind = bytes.substr(0, kind_end);
    if (kind == kKindWords[0]) request.kind = SpoolerRequest::Kind::DefaultPrinter;
    else if (kind == kKindWords[1]) request.kind = SpoolerRequest::Kind::LookAtPrinter;
    else if (kind == kKindWords[2]) request.kind = SpoolerRequest::Kind::SubmitJob;
    else return std::nullopt;
    bytes.remove_prefix(kind_end + 1);
    const std::size_t length_end = bytes.find('\n');
    std::size_t length = 0;
    // The digits must reach right up to the line feed, and the name must fit in what follows it;
    // this keeps the substr calls below within the bytes.
    if (length_end == std::string_view::npos ||
        std::from_chars(bytes.data(), bytes.data() + length_end, length).ptr != bytes.data() + length_end ||
        length > bytes.size() - length_end - 1)
        return std::nullopt;
    bytes.remove_prefix(length_end + 1);
    request.printer = wide_from_utf8(bytes.substr(0, length));
    request.text = std::string(bytes.substr(length));
    return request;
}

std::string encode_answer(const SpoolerAnswer& answer)
{
    std::string lines = "status " + std::to_string(answer.answer.status) + "\n";
    if (!answer.answer.trouble.empty()) lines += "reason " + one_line(answer.answer.trouble) + "\n";
    if (answer.default_printer) lines += "name " + one_line(utf8_from_wide(*answer.default_printer)) + "\n";
    return lines + "end\n";
}

// Unknown keys are passed over, and a last line without its line feed is not read. An "end" before
// any valid status gives nothing, so a helper cut off midway is not taken for an answer.
std::optional<SpoolerAnswer> decode_answer(std::string_view lines)
{
    SpoolerAnswer answer;
    bool has_status = false;
    for (std::size_t end; (end = lines.find('\n')) != std::string_view::npos; lines.remove_prefix(end + 1)) {
        const std::string_view line = lines.substr(0, end);
        const std::size_t blank = line.find(' ');
        const std::string_view key = line.substr(0, blank);
        // Only the first blank parts key from value, so "name Front Desk" keeps "Front Desk"
        // whole.
        const std::string_view value = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        unsigned status = 0;
        if (key == "end") return has_status ? std::optional(answer) : std::nullopt;
        if (key == "status" && std::from_chars(value.data(), value.data() + value.size(), status).ec == std::errc() &&
            status <= 0xFF) {
            answer.answer.status = static_cast<std::uint8_t>(status);
            has_status = true;
        }
        if (key == "reason") answer.answer.trouble = std::string(value);
        if (key == "name" && !value.empty()) answer.default_printer = wide_from_utf8(value);
    }
    return std::nullopt;
}

SpoolerAnswer hold_conversation(const SpoolerRequest& request)
{
    if (spooler().open_printer == nullptr)
        return {failed("cannot load the spooler's library winspool.drv", spooler().error), std::nullopt};
    switch (request.kind) {
    case SpoolerRequest::Kind::DefaultPrinter:
        // Having no default printer is a valid answer here, not trouble: the name is simply left
        // out.
        return {{}, default_printer()};
    case SpoolerRequest::Kind::LookAtPrinter:
        return {look_at_printer(request.printer), std::nullopt};
    case SpoolerRequest::Kind::SubmitJob:
        return {submit_job(request.printer, request.text), std::nullopt};
    }
    return {};
}

}
