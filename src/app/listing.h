#pragma once

#include <functional>

#include "directory/directory_file.h"
#include "host/host.h"
#include "textio/console.h"
#include "textio/printer_channel.h"

namespace phonsort {

// A page holds 55 entry lines. The page-line counter stands at 1 at the top of a page and
// counts each entry line printed; when it reaches the limit, one more than a page holds,
// the page is full: a form feed line, and the counter is 1 again.
constexpr int kEntryLinesPerPage = 55;
constexpr int kLinesPerPageLimit = kEntryLinesPerPage + 1;
constexpr int kSeparatorLength = 69;

// Asks for the printer, then prints the rewritten directory from the file, page by page,
// and closes the file. `arm_printer_route` runs once the prompt has been answered.
void print_listing(DirectoryFile& file, Console& console, PrinterChannel& printer, host::Clock& clock,
                   const std::function<void()>& arm_printer_route);

}
