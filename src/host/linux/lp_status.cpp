/*
 * Turns the port's register into a BIOS status byte with masks alone, since both use the same bit
 * positions.
 */
#include "host/linux/lp_status.h"

#include <linux/lp.h>

namespace phonsort::host::linux_host {

std::uint8_t bios_status_from_lp_status(int lp_status)
{
    const int copied = lp_status & (LP_PBUSY | LP_POUTPA | LP_PSELECD);
    const int inverted = ~lp_status & (LP_PACK | LP_PERRORP);
    return static_cast<std::uint8_t>(copied | inverted);
}

}
