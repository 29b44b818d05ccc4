#pragma once

#include <functional>

#include "directory/directory_file.h"
#include "host/host.h"
#include "textio/console.h"
#include "textio/printer_channel.h"

namespace phonsort {

constexpr int kLinesPerPageLimit = 56;
constexpr int kSeparatorLength = 69;

// Asks for the printer, then prints the rewritten directory from the file, page by page,
// and closes the file. `arm_printer_route` runs once the prompt has been answered.
void print_listing(DirectoryFile& file, Console& console, PrinterChannel& printer, host::Clock& clock,
                   const std::function<void()>& arm_printer_route);

}
