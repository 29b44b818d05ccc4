// The Linux parallel port driver's status as the printer channel reads it.

#include "host/linux/lp_status.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "channel_code.h"

namespace phonsort::host {
namespace {

using testing::channel_code;

// Each row is checked twice: the converted byte itself, then the code the channel draws from it, 0
// meaning no failure.
TEST(LpStatusTest, BecomesTheBiosStatusTheChannelEvaluates)
{
    struct Case {
        const char* what;
        int lp_status;
        std::uint8_t bios_status;
        int code;
    };
    // In every row the BIOS byte is the lp status masked with 0xF8, then XORed with 0x48: 0x1DF
    // gives 0xD8, then 0x90. The code follows bit 0x08 of the result: clear gives 0, set gives 27
    // with bit 0x20 and 25 without it.
    const Case cases[] = {
        {"parallel printer ready", 0xD8, 0x90, 0},
        {"parallel printer busy", 0x58, 0x10, 0},
        {"parallel printer acknowledging", 0x98, 0xD0, 0},
        {"parallel printer out of paper", 0xF0, 0xB8, 27},
        {"parallel printer off line", 0xC0, 0x88, 25},
        {"parallel printer in error but selected", 0xD0, 0x98, 25},
        {"out of paper without the error line is no failure", 0xF8, 0xB0, 0},
        {"USB printer ready (no busy bit)", 0x18, 0x50, 0},
        {"USB printer out of paper", 0x30, 0x78, 27},
        {"USB printer in error", 0x10, 0x58, 25},
        {"nothing connected", 0x00, 0x48, 25},
        {"bits 0 to 2 and above 7 are dropped", 0x1DF, 0x90, 0},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since the loop runs on after a failed EXPECT.
        SCOPED_TRACE(c.what);
        const std::uint8_t bios = linux_host::bios_status_from_lp_status(c.lp_status);
        EXPECT_EQ(bios, c.bios_status);
        EXPECT_EQ(channel_code(bios), c.code);
    }
}

}
}
