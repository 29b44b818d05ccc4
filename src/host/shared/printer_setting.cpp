/*
 * Sorts the setting's text by exact, case-sensitive matches.
 */
#include "host/shared/printer_setting.h"

namespace phonsort::host {

PrinterSetting read_printer_setting(const char* value)
{
    if (value == nullptr)
        return {};
    const std::string_view setting(value);
    if (setting == "none")
        return {PrinterSetting::Kind::None, {}};
    if (setting == "spool")
        return {PrinterSetting::Kind::Spool, {}};
    // A bare "spool:" leaves an empty target, so it means the same as plain "spool".
    if (setting.starts_with("spool:"))
        return {PrinterSetting::Kind::Spool, std::string(setting.substr(6))};
    return {PrinterSetting::Kind::Device, std::string(setting)};
}

}
