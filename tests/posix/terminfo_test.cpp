#include "host/posix/terminfo.h"

#include <gtest/gtest.h>

#include <string>

namespace phonsort::host::posix {
namespace {

// Every use of a capability is held to the length the load holds it to: a cursor move that
// floods for one row only is refused there, whatever the load tried, and named.
TEST(CapabilityAtItsUse, LongerThanTheLimitIsRefusedAndNamed)
{
    TerminalCapabilities caps;
    caps.shown_type = "\"crafted\"";
    caps.cursor_address = "%?%p1%{40}%=%t" + std::string(300, 'Z') + "%;\x1b[%i%p1%d;%p2%dH";
    caps.column_address = "%?%p1%{90}%=%t" + std::string(kLongestCapability - 5, 'Z') + "%;\x1b[%i%p1%dG";
    EXPECT_EQ(with_parameters(caps.cursor_address, 39, 0), "\x1b[40;1H");
    try {
        with_parameters(caps.cursor_address, 40, 0);
        ADD_FAILURE() << "a move of 300 bytes was given";
    } catch (const CapabilityTooLong& too_long) {
        EXPECT_EQ(too_long_reason(caps, too_long),
                  "the terminal type \"crafted\" cannot be used safely: its cup is longer than 256 bytes once "
                  "filled in with 40 and 0");
    }
    // At the limit exactly it is still a move; one byte more is not.
    EXPECT_EQ(with_parameters(caps.column_address, 90).size(), kLongestCapability);
    caps.column_address.insert(caps.column_address.find("%;"), "Z");
    try {
        with_parameters(caps.column_address, 90);
        ADD_FAILURE() << "a move past the limit was given";
    } catch (const CapabilityTooLong& too_long) {
        EXPECT_EQ(too_long_reason(caps, too_long),
                  "the terminal type \"crafted\" cannot be used safely: its hpa is longer than 256 bytes once "
                  "filled in with 90");
    }
    EXPECT_EQ(with_parameters("", 1, 2), "");
}

}
}
