#pragma once

// The conversations with the Windows print spooler, and how they travel to and from the
// child process that holds them (see host/windows/spooler_child.h): a request is its kind,
// the printer's name and, for a job, the text to print; an answer is a few "KEY VALUE"
// lines ("status", "reason", the default printer's "name"), closed by "end".

#include <optional>
#include <string>
#include <string_view>

#include "host/windows/printer_ports.h"

namespace phonsort::host::windows {

// The helper mode the program is started in to hold one conversation.
inline constexpr std::string_view kSpoolerHelperMode = "--spooler-helper";

struct SpoolerRequest {
    enum class Kind { DefaultPrinter, LookAtPrinter, SubmitJob };
    Kind kind = Kind::LookAtPrinter;
    std::wstring printer;
    std::string text;  // a job's text, in the spooler's code page
};

struct SpoolerAnswer {
    SpoolAnswer answer;
    std::optional<std::wstring> default_printer;  // for DefaultPrinter: none when Windows has none
};

// The request as the bytes the helper reads, and back (nothing when they are no request).
std::string encode_request(const SpoolerRequest& request);
std::optional<SpoolerRequest> decode_request(std::string_view bytes);

// The answer as the lines the helper writes, and back (nothing without the closing "end").
std::string encode_answer(const SpoolerAnswer& answer);
std::optional<SpoolerAnswer> decode_answer(std::string_view lines);

// Holds the conversation with the spooler itself, in this process, however long it takes.
SpoolerAnswer hold_conversation(const SpoolerRequest& request);

}
