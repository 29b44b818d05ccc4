#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/guarded_files.h"
#include "host/host.h"

namespace phonsort::host::posix {

// Chooses the first printer port from the value of PHONSORT_LPT1 (nullptr when unset), as
// host/shared/printer_setting.h reads it: the print spooler is CUPS, a device or file is a
// path. Whether the port is present is decided here, once. A target that is a terminal
// emulator, one of the descriptors phonsort holds, or a `guarded` file (by identity,
// whatever the name) is refused.
// A write to a device that waits calls `while_waiting` each time a signal wakes it, so that
// a terminal continued after a stop or resized is drawn again meanwhile.
std::unique_ptr<PrinterPort> make_first_printer_port(const char* lpt1_setting,
                                                     GuardedFiles guarded = {},
                                                     std::function<void()> while_waiting = {});

// The status a device or file answers with when a write to it fails with this errno.
std::uint8_t status_from_write_error(int error_number);

// The status a spooler destination answers with, from its printer-state, printer-state-reasons
// (comma-separated keywords) and printer-is-accepting-jobs attributes.
std::uint8_t status_from_destination(std::string_view printer_state, std::string_view state_reasons,
                                     std::string_view accepting_jobs);

// The status a spooler answers with when it refuses or fails a request with this IPP status.
std::uint8_t status_from_spooler_error(int ipp_status);

// The plain-text document a spooler is sent for bytes printed in code page 437: each byte in
// UTF-8, with carriage return, line feed, form feed and tab kept as they are, and the other
// control codes (0 to 31), which take no column on a printer, left out; and nothing after
// the last form feed but line ends, which would start one more, empty, sheet.
std::string spool_document_from_cp437(std::string_view printed);

}
