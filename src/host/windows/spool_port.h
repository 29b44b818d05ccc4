#pragma once

// The Windows print spooler as the first printer port.

#include <memory>
#include <optional>
#include <string>

#include "host/host.h"

namespace phonsort::host::windows {

// The spooler's printer NAME, or its default printer (looked up at the first byte).
std::unique_ptr<PrinterPort> make_spool_port(std::optional<std::wstring> name);
// The default printer, or no port when Windows has none; looked for only when the listing
// first asks for the printer, so that a run without a listing never asks the spooler.
std::unique_ptr<PrinterPort> make_default_printer_port();

// The same, with the spooler's conversations held by the program `helper` started in its
// helper mode rather than by this program: for tests, whose helper can be one that stalls.
std::unique_ptr<PrinterPort> make_spool_port(std::optional<std::wstring> name, std::wstring helper);
std::unique_ptr<PrinterPort> make_default_printer_port(std::wstring helper);

}
