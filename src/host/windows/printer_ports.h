#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/host.h"

namespace phonsort::host::windows {

// Chooses the first printer port from the value of PHONSORT_LPT1 (nullptr when unset):
//   "none"                   no first printer port
//   "spool", "spool:NAME"    the Windows print spooler, its default printer or NAME
//   anything else            a device (LPT1, \\.\LPT1, \\server\printer) or a file
//   unset                    the default printer if there is one, else none
std::unique_ptr<PrinterPort> make_first_printer_port(const char* lpt1_setting);

// The status a device or file answers with when a write to it fails with this error.
std::uint8_t status_from_write_error(DWORD error);

// The status a spooler printer answers with, from the Status field of its PRINTER_INFO_2.
std::uint8_t status_from_printer_status(DWORD printer_status);

// The text a spooler's printer is sent for bytes printed in code page 437, in the given
// code page (the printer's, CP_ACP in practice): each PC character as that code page's
// character where it has one, a look-alike otherwise; carriage return, line feed, form
// feed and tab kept as they are.
std::string spool_text_from_cp437(std::string_view printed, UINT code_page);

// True when the setting names a device rather than a file: a DOS device name (LPT1, PRN,
// COM2), a \\.\ device path or a \\server\printer share. Devices are never created.
bool names_device(std::string_view setting);

}
