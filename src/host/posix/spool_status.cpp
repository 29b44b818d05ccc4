// The spooler's answers as the printer channel reads them, and the document it is sent.

#include <cstdint>
#include <string>
#include <string_view>

#include "host/cp437.h"
#include "host/posix/printer_ports.h"

namespace phonsort::host::posix {

namespace {

// Splits the list at commas and trims only spaces, so "none, paused" tries "none" and then
// "paused". An empty list returns false without calling the predicate.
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

// The order of the tests sets the priority: "media-empty-error" also ends in "-error", so paper is
// tested first or it would be reported as an I/O error.
std::uint8_t status_from_destination(std::string_view printer_state, std::string_view state_reasons,
                                     std::string_view accepting_jobs)
{
    if (has_reason(state_reasons, [](std::string_view keyword) {
            return keyword.starts_with("media-empty") || keyword.starts_with("media-needed");
        }))
        return kPrinterOutOfPaper;
    // Only the exact text "false" counts as refusing jobs; an empty or unknown value falls through
    // to the later tests.
    if (accepting_jobs == "false" || has_reason(state_reasons, [](std::string_view keyword) {
            return keyword == "paused" || keyword.ends_with("-error");
        }))
        return kPrinterIoError;
    // IPP printer-state 5: stopped, with no reason that says why.
    if (printer_state == "5")
        return kPrinterTimeOut;
    return kPrinterReady;
}

// Any code but these two gives a time-out, even one that means success, so call this only after a
// failure.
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
    // The line end after the last form feed would start one more sheet, an empty one, in
    // the spooler's text filter.
    const std::size_t last_feed = document.find_last_of(static_cast<char>(kFormFeed));
    if (last_feed != std::string::npos && document.find_first_not_of("\r\n", last_feed + 1) == std::string::npos)
        document.resize(last_feed + 1);
    return document;
}


}
