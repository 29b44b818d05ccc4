// The PC screen's cells as console cells.

#include <gtest/gtest.h>

#include "host/windows/screen_cells.h"

namespace phonsort::host::windows {
namespace {

TEST(ConsoleGlyph, ShowsThePcGlyphForEveryKindOfCode)
{
    const struct {
        std::uint8_t code;
        wchar_t glyph;
    } cases[] = {
        {0x00, L' '},       {0x01, L'\u263A'}, {0x03, L'\u2665'}, {0x07, L'\u2022'}, {0x0A, L'\u25D9'},
        {0x0D, L'\u266A'},  {0x1E, L'\u25B2'}, {0x1F, L'\u25BC'}, {0x20, L' '},      {0x41, L'A'},
        {0x7E, L'~'},       {0x7F, L'\u2302'}, {0x82, L'\u00E9'}, {0xB3, L'\u2502'}, {0xC9, L'\u2554'},
        {0xDB, L'\u2588'},  {0xE1, L'\u00DF'}, {0xFE, L'\u25A0'}, {0xFF, L'\u00A0'},
    };
    for (const auto& c : cases) EXPECT_EQ(console_glyph(c.code), c.glyph) << "code " << int(c.code);
}

TEST(ConsoleAttribute, KeepsColoursAndIntensityAndLeavesOutBlink)
{
    EXPECT_EQ(console_attribute(0x07), 0x07);  // grey on black
    EXPECT_EQ(console_attribute(0x1F), 0x1F);  // bright white on blue
    EXPECT_EQ(console_attribute(0x70), 0x70);  // black on grey (reverse)
    EXPECT_EQ(console_attribute(0x4E), 0x4E);  // yellow on red
    // Blink would be a bright background on the console: the Linux host's colours instead.
    EXPECT_EQ(console_attribute(0x9F), 0x1F);
    EXPECT_EQ(console_attribute(0xFF), 0x7F);
    for (int attribute = 0; attribute < 256; ++attribute)
        EXPECT_EQ(console_attribute(static_cast<std::uint8_t>(attribute)) & 0xFF00, 0) << attribute;
}

TEST(BorderAttribute, IsGreyOnTheBorderColour)
{
    EXPECT_EQ(border_attribute(0), 0x07);
    EXPECT_EQ(border_attribute(1), 0x17);
    EXPECT_EQ(border_attribute(0x0E), 0xE7);
    EXPECT_EQ(border_attribute(0xF1), 0x17);
}

}
}
