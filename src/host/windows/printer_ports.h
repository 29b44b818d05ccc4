#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/guarded_files.h"
#include "host/host.h"

namespace phonsort::host::windows {

// Chooses the first printer port from the value of PHONSORT_LPT1 (nullptr when unset), as
// host/shared/printer_setting.h reads it: the print spooler is Windows's, a device is LPT1,
// \\.\LPT1 or \\server\printer, anything else a file. The `guarded` files (the directory
// file and its journal, by any name) are never taken for a printer.
std::unique_ptr<PrinterPort> make_first_printer_port(const char* lpt1_setting, GuardedFiles guarded = {});

// A device or file printer with its own patience (make_first_printer_port gives it
// kPrinterPatience).
std::unique_ptr<PrinterPort> make_device_port(std::string setting, GuardedFiles guarded,
                                              std::chrono::milliseconds patience);

// What the spooler answered a request with: the status, and why it shows trouble.
struct SpoolAnswer {
    std::uint8_t status = kPrinterReady;
    std::string trouble;
};

// The status a device or file answers with when a write to it fails with this error.
std::uint8_t status_from_write_error(DWORD error);

// The status a spooler printer answers with, from the Status field of its PRINTER_INFO_2.
std::uint8_t status_from_printer_status(DWORD printer_status);

// The text a spooler's printer is sent for bytes printed in code page 437, in the given
// code page (the printer's, CP_ACP in practice): each PC character as that code page's
// character where it has one, a look-alike otherwise; carriage return, line feed, form
// feed and tab kept as they are, the other control codes (NUL and 1 to 31) left out, as
// they take no column on a printer.
std::string spool_text_from_cp437(std::string_view printed, UINT code_page);

// True when the setting names a device rather than a file: a DOS device name (LPT1, PRN,
// COM2), a \\.\ device path or a \\server\printer share. Devices are never created.
bool names_device(std::string_view setting);

// True when the setting names the null device (NUL, NUL:, \\.\NUL), which takes every byte
// and keeps none.
bool names_null_device(std::string_view setting);

// True when the setting's last part is one of the console's own names (CON, CONIN$,
// CONOUT$), whatever the folder before it: those open the console, never a printer.
bool names_console(std::string_view setting);

}
