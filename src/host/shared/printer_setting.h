#pragma once

// The first printer port as PHONSORT_LPT1 chooses it, read the same way on every host:
//   "none"                   no first printer port
//   "spool", "spool:NAME"    the print spooler, its default printer or NAME
//   anything else            a device or a file standing in for the printer
//   unset                    the spooler's default printer if there is one, else none
// The words are read in any case and with blanks around them, as a shell's `set` line
// leaves them ("set PHONSORT_LPT1=none & phonsort" keeps the blank before the "&").

#include <string>
#include <string_view>

namespace phonsort::host {

inline constexpr const char* kPrinterVariable = "PHONSORT_LPT1";

struct PrinterSetting {
    enum class Kind { Unset, None, Spool, Device };
    Kind kind = Kind::Unset;
    std::string target;  // the spooler's printer ("" for its default), or the device or file
};

// How the system reads a path. Posix: every byte is part of the name, blanks included.
// Windows: cmd's quotes around a value are not part of it, nor are blanks before it, and a
// name's trailing blanks and dots are dropped, as the system itself drops them.
enum class PathRules { Posix, Windows };

// `value` is nullptr when the variable is not set.
PrinterSetting read_printer_setting(const char* value, PathRules rules = PathRules::Posix);

// A path as Windows opens it: its last part without trailing blanks and dots ("x.txt. "
// is "x.txt"); "." and ".." are left as they are.
std::string windows_path_as_opened(std::string_view path);

// Why there is no first printer port when the setting says "none".
inline constexpr std::string_view kNoPortByNone = "no first printer port: PHONSORT_LPT1 is \"none\"";
// Why there is none when the setting is unset and the spooler has no default printer:
// the start of the sentence, which the host ends with what it found.
inline constexpr std::string_view kNoPortUnsetAnd = "no first printer port: PHONSORT_LPT1 is not set and ";

}
