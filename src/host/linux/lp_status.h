#pragma once

// The Linux parallel port driver's status register, as the PC BIOS reported it.

#include <cstdint>

namespace phonsort::host::linux_host {

// The BIOS status byte for the status register that LPGETSTATUS reports: not busy, out of
// paper and selected copied, acknowledge and error (both active low there) inverted.
std::uint8_t bios_status_from_lp_status(int lp_status);

}
