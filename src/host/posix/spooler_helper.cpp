// The helper's side of a conversation with the print spooler: plain blocking library calls,
// since the program that started it ends it when the step's time is up.

#include "host/posix/spooler_helper.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/make_hosts.h"
#include "host/posix/cups_library.h"
#include "host/posix/platform.h"
#include "host/posix/printer_ports.h"
#include "host/posix/spooler_conversation.h"
#include "host/shared/port_trouble.h"

namespace phonsort::host::posix {

namespace {

struct Wanted {
    std::string name;      // empty: the default destination
    std::string instance;
};

Wanted parse_wanted(std::string_view text)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return {std::string(text), {}};
    return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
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
// plainly, on a new connection.
std::string missing_destination(const CupsLibrary& cups, const Records& out, const Wanted& wanted)
{
    Conversation conversation(cups, out);
    IppRequest ask(cups, wanted.name.empty() ? kCupsGetDefault : kIppGetPrinterAttributes,
                   wanted.name.empty() ? std::string() : "ipp://localhost/printers/" + wanted.name);
    ask.add(kIppTagKeyword, "requested-attributes", "printer-name");
    const IppAnswer answer(cups, conversation.request(ask.message(), "/"));
    if (!answer.received())
        return conversation.failure();
    if (answer.status() > kIppOkConflicting && answer.status() != kIppNotFound)
        return conversation.refusal(answer.status());
    return wanted.name.empty() ? "the print spooler has no default destination"
                               : "the print spooler has no such destination";
}

// The resource a request for a destination goes to: a class lives under /classes/, a
// printer under /printers/.
std::string destination_resource(std::string_view uri, std::string_view name)
{
    const std::size_t scheme = uri.find("://");
    const std::size_t path = scheme == std::string_view::npos ? std::string_view::npos : uri.find('/', scheme + 3);
    return path == std::string_view::npos ? "/printers/" + std::string(name) : std::string(uri.substr(path));
}

// The destination as the spooler and the user's own settings (lpoptions) give it.
class FoundDest {
public:
    FoundDest(const CupsLibrary& cups, HttpConnection* http, const Wanted& wanted) : cups_(cups)
    {
        if (http == nullptr)
            return;
        // When the request on this connection fails, the library looks again on a connection
        // of its own: that one is sent where no spooler can be.
        const std::string server = cups.server();
        cups.set_server("/dev/null/no-spooler");
        dest_ = cups.get_named_dest(http, wanted.name.empty() ? nullptr : wanted.name.c_str(),
                                    wanted.instance.empty() ? nullptr : wanted.instance.c_str());
        cups.set_server(server.c_str());
    }
    ~FoundDest()
    {
        if (dest_ != nullptr)
            cups_.free_dests(1, dest_);
    }
    FoundDest(const FoundDest&) = delete;
    FoundDest& operator=(const FoundDest&) = delete;

    CupsDest* get() const { return dest_; }
    std::string_view option(const char* name) const
    {
        const char* value = cups_.get_option(name, dest_->num_options, dest_->options);
        return value == nullptr ? std::string_view{} : std::string_view(value);
    }

private:
    const CupsLibrary& cups_;
    CupsDest* dest_ = nullptr;
};

// The part of a sheet of the paper the job will get (the user's "media", else the
// destination's default) that can be printed on, in hundredths of a millimetre; nothing
// when the spooler does not say.
std::optional<std::pair<int, int>> printable_area(const CupsLibrary& cups, HttpConnection* http, const FoundDest& dest)
{
    CupsDestInfo* info = cups.copy_dest_info(http, dest.get());
    if (info == nullptr)
        return std::nullopt;
    std::string media(dest.option("media"));
    if (media.empty()) {
        void* fallback = cups.find_dest_default(http, dest.get(), info, "media");
        const char* text = fallback == nullptr ? nullptr : cups.attribute_text(fallback, 0, nullptr);
        media = text == nullptr ? "" : text;
    }
    // The user's setting may name the paper as a PPD file or lp does ("Letter", "a4").
    const char* const* names = media.empty() ? nullptr : cups.media_for_ppd_name(media.c_str());
    if (names == nullptr && !media.empty())
        names = cups.media_for_legacy_name(media.c_str());
    if (names != nullptr && names[0] != nullptr)
        media = names[0];
    CupsSize size{};
    const bool known = !media.empty() && cups.media_by_name(http, dest.get(), info, media.c_str(), 0, &size) != 0;
    cups.free_dest_info(info);
    const int width = size.width - size.left - size.right;
    const int height = size.length - size.top - size.bottom;
    if (!known || width <= 0 || height <= 0)
        return std::nullopt;
    return std::pair{width, height};
}

// Says what the helper found of the destination: the records the program and the job
// need, then the printer status it shows.
void tell_destination(const CupsLibrary& cups, HttpConnection* http, const FoundDest& dest, const Records& out)
{
    const CupsDest& found = *dest.get();
    const std::string uri(dest.option("printer-uri-supported"));
    out.put("name", found.name);
    if (found.instance != nullptr)
        out.put("instance", found.instance);
    out.put("uri", uri.empty() ? "ipp://localhost/printers/" + std::string(found.name) : uri);
    out.put("resource", destination_resource(uri, found.name));
    for (int k = 0; k < found.num_options; ++k) {
        const std::string_view name = found.options[k].name;
        const std::string_view value = found.options[k].value;
        if (name.find_first_of("=\n") == std::string_view::npos && value.find('\n') == std::string_view::npos)
            out.put("option", std::string(name) + "=" + std::string(value));
    }
    if (const auto area = printable_area(cups, http, dest))
        out.put("printable", std::to_string(area->first) + " " + std::to_string(area->second));
    const std::uint8_t status = status_from_destination(
        dest.option("printer-state"), dest.option("printer-state-reasons"), dest.option("printer-is-accepting-jobs"));
    out.answer(status, shows_trouble(status) ? destination_trouble(dest.option("printer-state-reasons"),
                                                                   dest.option("printer-is-accepting-jobs"))
                                             : std::string());
}

int serve_lookup(const CupsLibrary& cups, const Records& out, const Wanted& wanted)
{
    std::string missing;
    {
        const Conversation conversation(cups, out);
        const FoundDest dest(cups, conversation.http(), wanted);
        if (dest.get() != nullptr) {
            tell_destination(cups, conversation.http(), dest, out);
            return 0;
        }
        if (conversation.http() == nullptr) {
            out.answer(kPrinterTimeOut, conversation.failure());
            return 0;
        }
    }
    out.answer(kPrinterTimeOut, missing_destination(cups, out, wanted));
    return 0;
}

// A job's header as the program sends it, then its document.
struct JobOrder {
    std::string name;
    std::string uri;
    std::string resource;
    std::vector<std::pair<std::string, std::string>> options;
    int printable_width = 0;  // hundredths of a millimetre; 0: not known
    int printable_height = 0;
    std::string document;
};

JobOrder read_job_order()
{
    std::string input;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(STDIN_FILENO, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        input.append(buffer, static_cast<std::size_t>(got));
    }
    JobOrder order;
    std::size_t at = 0;
    for (std::size_t end; (end = input.find('\n', at)) != std::string::npos && end > at; at = end + 1) {
        const std::string_view line = std::string_view(input).substr(at, end - at);
        const std::size_t blank = line.find(' ');
        const std::string_view key = line.substr(0, blank);
        const std::string value(blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1));
        if (key == "name")
            order.name = value;
        else if (key == "uri")
            order.uri = value;
        else if (key == "resource")
            order.resource = value;
        else if (key == "printable")
            std::sscanf(value.c_str(), "%d %d", &order.printable_width, &order.printable_height);
        else if (key == "option" && value.find('=') != std::string::npos)
            order.options.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    }
    order.document = input.substr(std::min(input.size(), at + 1));
    return order;
}

// The most lines a page of the document holds (between two form feeds), and the most
// characters a line holds.
std::pair<int, int> longest_page_and_line(std::string_view document)
{
    int lines = 0;
    int columns = 0;
    int most_lines = 0;
    int most_columns = 0;
    for (const char c : document) {
        if (c == '\f') {
            lines = 0;
        } else if (c == '\n') {
            most_lines = std::max(most_lines, ++lines);
            columns = 0;
        } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            most_columns = std::max(most_columns, ++columns);
        }
    }
    return {most_lines, most_columns};
}

bool has_option(const JobOrder& order, std::string_view name)
{
    for (const auto& option : order.options)
        if (option.first == name)
            return true;
    return false;
}

// How many to the inch `count` must be set at for `count` to fit `room` (hundredths of a
// millimetre), when more than `usual` to the inch; 0 when the usual fits.
int needed_per_inch(int count, int room, int usual)
{
    constexpr int kHundredthsMmPerInch = 2540;
    if (room <= 0 || count * kHundredthsMmPerInch <= room * usual)
        return 0;
    return (count * kHundredthsMmPerInch + room - 1) / room;
}

// The options the job goes with: the destination's own (its lpoptions), and where the user
// has set no spacing or margins of their own, the lines and characters per inch that fit a
// page of the document on the printable part of the paper (a text filter sets 6 lines and
// 10 characters to the inch).
int job_options(const CupsLibrary& cups, const JobOrder& order, CupsOption** options)
{
    int count = 0;
    for (const auto& option : order.options)
        count = cups.add_option(option.first.c_str(), option.second.c_str(), count, options);
    const auto [lines, columns] = longest_page_and_line(order.document);
    const int lpi = needed_per_inch(lines, order.printable_height, 6);
    const int cpi = needed_per_inch(columns, order.printable_width, 10);
    if (lpi > 0 && !has_option(order, "lpi") && !has_option(order, "page-top") && !has_option(order, "page-bottom"))
        count = cups.add_option("lpi", std::to_string(lpi).c_str(), count, options);
    if (cpi > 0 && !has_option(order, "cpi") && !has_option(order, "page-left") && !has_option(order, "page-right"))
        count = cups.add_option("cpi", std::to_string(cpi).c_str(), count, options);
    return count;
}

// Why the destination says it does not accept jobs (cupsreject -r), as " (WHY)"; empty when
// it does not say.
std::string state_message(const CupsLibrary& cups, Conversation& conversation, const JobOrder& order)
{
    IppRequest ask(cups, kIppGetPrinterAttributes, order.uri);
    ask.add(kIppTagKeyword, "requested-attributes", "printer-state-message");
    IppMessage* answer = conversation.request(ask.message(), order.resource.c_str());
    const IppAnswer owned(cups, answer);
    void* attribute = answer == nullptr ? nullptr : cups.find_attribute(answer, "printer-state-message", kIppTagZero);
    const char* text = attribute == nullptr ? nullptr : cups.attribute_text(attribute, 0, nullptr);
    return text == nullptr || *text == '\0' ? std::string() : " (" + std::string(text) + ")";
}

// The job is handed over in one request (Print-Job): it either arrives whole or not at all,
// and nothing is left to cancel.
int serve_job(const CupsLibrary& cups, const Records& out)
{
    const JobOrder order = read_job_order();
    Conversation conversation(cups, out);
    IppRequest job(cups, kIppPrintJob, order.uri);
    job.add(kIppTagName, "job-name", "phonsort");
    job.add(kIppTagMimeType, "document-format", "text/plain");
    CupsOption* options = nullptr;
    const int count = job_options(cups, order, &options);
    cups.encode_options(job.message(), count, options, kIppTagOperation);
    cups.encode_options(job.message(), count, options, kIppTagJob);
    cups.free_options(count, options);
    const IppAnswer answer(cups, conversation.request(job.message(), order.resource.c_str(), order.document));
    if (!answer.received()) {
        out.answer(kPrinterTimeOut, conversation.failure());
        return 0;
    }
    const int status = answer.status();
    if (status <= kIppOkConflicting)
        out.answer(0, {});
    else if (status == kIppNotFound || status == kIppGone)
        out.answer(status_from_spooler_error(status),
                   "the destination " + order.name + " was removed from the print spooler while the job was being made");
    else if (const std::string refusal = conversation.refusal(status); status == kIppNotAcceptingJobs)
        out.answer(status_from_spooler_error(status), refusal + state_message(cups, conversation, order));
    else
        out.answer(status_from_spooler_error(status), refusal);
    return 0;
}

// Descriptors the helper was given by mistake are not its to hold.
void close_inherited_descriptors()
{
    for (const int fd : platform::open_descriptors())
        if (fd > STDERR_FILENO)
            ::close(fd);
}

}

std::optional<int> serve_as_spooler_helper(int argc, char** argv)
{
    if (argc < 3 || argv[1] != kSpoolerHelperMode)
        return std::nullopt;
    close_inherited_descriptors();
    // Should the program that waits for it be gone, the helper does not outlive its step long.
    ::alarm(static_cast<unsigned>(2 * kSpoolerPatience.count() / 1000));
    const Records out;
    const CupsLibrary* cups = cups_library();
    if (cups == nullptr) {
        out.answer(kPrinterTimeOut, no_cups_library());
        return 0;
    }
    out.put("server", cups->server());
    if (argv[2] == kJobStep)
        return serve_job(*cups, out);
    return serve_lookup(*cups, out, parse_wanted(argc > 3 ? argv[3] : ""));
}

}

namespace phonsort::host {

std::optional<int> run_as_helper(int argc, char** argv)
{
    return posix::serve_as_spooler_helper(argc, argv);
}

}
