#pragma once

// The first printer port as the print spooler (CUPS) offers it.

#include <memory>
#include <optional>
#include <string_view>

#include "host/host.h"

namespace phonsort::host::posix {

// The spooler's destination (empty: its default one, "NAME" or "NAME/INSTANCE"); or, for
// nullopt, the default destination looked up when the listing first asks for the printer,
// a port that is not there when the spooler has none. Without the spooler's library, no port.
std::unique_ptr<PrinterPort> make_spool_port(std::optional<std::string_view> destination);

}
