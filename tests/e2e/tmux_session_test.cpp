// The harness itself: what it reads from tmux must be what a program wrote.

#include "tmux_session.h"

#include <gtest/gtest.h>

namespace phonsort::e2e {
namespace {

TEST(TmuxHarness, ReadsGlyphsColoursCursorAndExitStatus) {
    TmuxSession session;
    Launch launch;
    // Bright white on blue three ways, blink, a code page 437 glyph, an erased blue row,
    // then a hidden cursor parked at row 5, column 10, and exit status 3.
    launch.program = {"printf",
                      "\\033[97;44mA\\033[1;37mB\\033[0;38;5;15;48;5;4mC\\033[0;5;31mD\\033[0m\\342\\231\\245\\n"
                      "\\033[44m\\033[2K\\033[0m\\n"
                      "\\033[38;2;1;2;3mE\\033[0m\\033[?25l\\033[5;10H"};
    session.start(launch);
    ASSERT_EQ(session.wait_for_exit(), 0);
    const Screen screen = session.capture();

    EXPECT_TRUE(screen.shows(1, 1, "ABCD\u2665")) << screen.dump();
    for (const int column : {1, 2, 3}) {
        const ScreenCell& cell = screen.at(1, column);
        EXPECT_TRUE(cell.bright_white()) << "column " << column;
        EXPECT_EQ(cell.bg, kBlue) << "column " << column;
        EXPECT_FALSE(cell.blink);
    }
    EXPECT_TRUE(screen.at(1, 2).bold);
    EXPECT_EQ(screen.at(1, 4).fg, 1);
    EXPECT_TRUE(screen.at(1, 4).blink);
    EXPECT_EQ(screen.at(1, 4).bg, kDefaultColor);
    EXPECT_EQ(screen.at(1, 5).fg, kDefaultColor);
    EXPECT_TRUE(screen.at(1, 5).drawn);
    EXPECT_FALSE(screen.at(1, 6).drawn);
    // tmux does not report erased cells: colours of a row cleared by erasing are unknown.
    EXPECT_FALSE(screen.at(2, 1).drawn);
    EXPECT_EQ(screen.at(3, 1).fg, kRgb | 0x010203);
    EXPECT_EQ(screen.cursor_row, 5);
    EXPECT_EQ(screen.cursor_column, 10);
    EXPECT_FALSE(screen.cursor_visible);
}

TEST(TmuxHarness, ReportsTheExitStatusAndTypedKeys) {
    TmuxSession session;
    Launch launch;
    launch.program = {"sh", "-c",
                      "stty raw -echo; printf 'ready\\r\\n'; k=$(dd bs=1 count=3 2>/dev/null | od -An -c); "
                      "printf '%s' \"$k\"; exit 7"};
    session.start(launch);
    ASSERT_TRUE(session.wait_for_text(1, 1, "ready")) << session.capture().dump();
    session.send_text("a");
    session.send_key("Enter");
    session.send_key("C-l");
    ASSERT_EQ(session.wait_for_exit(), 7);
    EXPECT_NE(session.capture().row_text(2).find("a  \\r  \\f"), std::string::npos) << session.capture().dump();
}

}  // namespace
}  // namespace phonsort::e2e
