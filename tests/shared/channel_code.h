#pragma once

// What the printer channel makes of a port's status, for the host's printer tests.

#include <cstdint>

#include "host/error_code.h"
#include "textio/printer_channel.h"

namespace phonsort::testing {

// The error the printer channel raises for a status, or 0 when the status is no failure.
inline int channel_code(std::uint8_t status)
{
    try {
        raise_printer_status(status);
    } catch (const Failure& failure) {
        return static_cast<int>(failure.code());
    }
    return 0;
}

}
