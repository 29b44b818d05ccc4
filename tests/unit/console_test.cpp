/*
 * Drives a Console over a fake display, keyboard, tone and clock, and checks the screen image, the
 * cursor and what reached the fakes. Input goes in through the console's calls and the fakes'
 * fields; results are read from the console or from what the fakes recorded. Each console is
 * started before use, by the fixture or, in the last test, by hand. That test runs two consoles
 * side by side and takes byte-by-byte writing as the standard for writing a text at once. Cursor
 * rows and columns count from 1, while column() counts from 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "textio/console.h"
#include "textio/print_list.h"

namespace phonsort {
namespace {

using testing::row_text;

// The console is built from the four fakes, so it is declared after them: members are initialised
// in order of declaration and destroyed in reverse.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { console.start(); }
    testing::FakeDisplay display;
    testing::FakeKeys keys;
    testing::FakeTone tone;
    testing::FakeClock clock;
    Console console{display, keys, tone, clock};
    const host::ScreenImage& screen() const { return console.screen(); }
};

TEST_F(ConsoleTest, StartsBlankGreyOnBlackWithHiddenCursor)
{
    for (const host::Cell& cell : screen().cells)
        EXPECT_EQ(cell, (host::Cell{0x20, 0x07}));
    EXPECT_FALSE(screen().cursor_visible);
    EXPECT_EQ(screen().cursor_row, 1);
    EXPECT_EQ(screen().cursor_column, 1);
}

TEST_F(ConsoleTest, FitRuleAgainstTheRightMargin)
{
    // From column 12 there are 80 - 12 + 1 = 69 columns left. A text of 75 does not fit, so the
    // line ends first and the text starts at column 1 of row 9, leaving row 8 blank.
    console.move_cursor(8, 12);
    print_text(console, std::string(75, 'a'));
    EXPECT_EQ(row_text(screen(), 8), std::string(80, ' '));
    EXPECT_EQ(row_text(screen(), 9), std::string(75, 'a') + "     ");
    EXPECT_EQ(screen().cursor_row, 9);
    EXPECT_EQ(screen().cursor_column, 76);

    // Exactly 69 characters fit: they fill columns 12 to 80 and the cursor wraps at once to row 9.
    // The line end after that still moves on to row 10, so the wrap does not stand in for it.
    console.move_cursor(8, 12);
    print_text(console, std::string(69, 'b'));
    EXPECT_EQ(screen().cursor_row, 9);
    EXPECT_EQ(screen().cursor_column, 1);
    EXPECT_EQ(console.column(), 0);
    console.end_line();
    EXPECT_EQ(screen().cursor_row, 10);
}

TEST_F(ConsoleTest, LineEndOnRows24And25ScrollsTheWindowOnly)
{
    console.move_cursor(1, 1);
    print_text(console, "top");
    console.move_cursor(2, 1);
    print_text(console, "second");
    console.move_cursor(25, 1);
    print_text(console, "status");
    // A line end on row 24 moves the window up by one: "second" reaches row 1, "top" is lost and
    // row 24 comes in blank. Row 25 lies outside the window and keeps its text.
    console.move_cursor(24, 5);
    console.end_line();
    EXPECT_EQ(row_text(screen(), 1).substr(0, 6), "second");
    EXPECT_EQ(row_text(screen(), 24), std::string(80, ' '));
    EXPECT_EQ(row_text(screen(), 25).substr(0, 6), "status");
    EXPECT_EQ(screen().cursor_row, 24);
    EXPECT_EQ(screen().cursor_column, 1);

    console.move_cursor(25, 10);
    console.end_line();
    EXPECT_EQ(row_text(screen(), 25).substr(0, 6), "status");
    EXPECT_EQ(screen().cursor_row, 24);
}

TEST_F(ConsoleTest, ScrolledInRowTakesTheBlankAttribute)
{
    // Foreground 15 on background 1 gives 1 * 16 + 15 = 0x1F. The row scrolled in takes it; the
    // old row 24, now row 23, keeps the 0x07 it had before.
    console.set_colors(15, 1, 0);
    console.move_cursor(24, 1);
    console.end_line();
    EXPECT_EQ(screen().at(24, 1).attribute, 0x1F);
    EXPECT_EQ(screen().at(23, 1).attribute, 0x07);
}

TEST_F(ConsoleTest, ControlCodes)
{
    using namespace host;
    static_assert(kBell == 7 && kTab == 9 && kLineFeed == 10 && kFormFeed == 12 && kCarriageReturn == 13 &&
                  kCursorRight == 28 && kCursorLeft == 29);
    // From column 76 the tab finds no stop before the margin, so it blanks columns 76 to 80 and
    // wraps to the next row; from column 3 it stops at 9.
    console.move_cursor(3, 76);
    console.write_char(kTab);
    EXPECT_EQ(row_text(screen(), 3).substr(75), "     ");
    EXPECT_EQ(screen().cursor_row, 4);
    EXPECT_EQ(screen().cursor_column, 1);

    console.move_cursor(5, 3);
    console.write_char(kTab);
    EXPECT_EQ(screen().cursor_column, 9);

    console.move_cursor(5, 80);
    console.write_char(kCursorRight);
    EXPECT_EQ(screen().cursor_row, 6);
    EXPECT_EQ(screen().cursor_column, 1);
    // Moving left undoes the wrap, from column 1 back to column 80 of the row above. At row 1,
    // column 1 there is nowhere to go and the cursor stays.
    console.write_char(kCursorLeft);
    EXPECT_EQ(screen().cursor_row, 5);
    EXPECT_EQ(screen().cursor_column, 80);
    console.move_cursor(1, 1);
    console.write_char(kCursorLeft);
    EXPECT_EQ(screen().cursor_row, 1);
    EXPECT_EQ(screen().cursor_column, 1);

    console.move_cursor(7, 7);
    console.write_char(kLineFeed);
    EXPECT_EQ(screen().cursor_row, 8);
    EXPECT_EQ(screen().cursor_column, 1);

    // Backspace, escape and NUL are glyphs, not actions.
    console.move_cursor(2, 1);
    for (std::uint8_t code : {std::uint8_t{8}, std::uint8_t{27}, std::uint8_t{0}, std::uint8_t{3}})
        console.write_char(code);
    EXPECT_EQ(row_text(screen(), 2).substr(0, 4), std::string("\x08\x1b\0\x03", 4));
    EXPECT_EQ(screen().cursor_column, 5);

    console.set_colors(15, 1, 0);
    console.write_char(kFormFeed);
    EXPECT_EQ(screen().cursor_row, 1);
    for (const host::Cell& cell : screen().cells)
        EXPECT_EQ(cell, (host::Cell{0x20, 0x1F}));
}

TEST_F(ConsoleTest, WrapsAtTheRightMargin)
{
    console.move_cursor(3, 1);
    print_text(console, std::string(80, 'w'));
    EXPECT_EQ(screen().cursor_row, 4);
    EXPECT_EQ(screen().cursor_column, 1);
    EXPECT_EQ(console.column(), 0);
}

TEST_F(ConsoleTest, MoveCursorRange)
{
    EXPECT_NO_THROW(console.move_cursor(25, 1));
    EXPECT_NO_THROW(console.move_cursor(1, 80));
    for (auto [row, column] : {std::pair{0, 1}, {26, 1}, {1, 81}, {1, 0}, {300, 1}}) {
        // Puts the cursor at a known place before each bad move, to show that a refused move
        // leaves it there.
        console.move_cursor(2, 2);
        EXPECT_THROW(console.move_cursor(row, column), Failure) << row << "," << column;
        EXPECT_EQ(screen().cursor_row, 2);
        EXPECT_EQ(screen().cursor_column, 2);
    }
}

TEST_F(ConsoleTest, SetColorsRangesAndAttributes)
{
    struct Case {
        int foreground, background, border;
        std::uint8_t attribute, border_register;
    };
    // The attribute is the foreground's low four bits, plus the background's low three bits times
    // 16, plus 0x80 when the foreground is 16 or more: 31 on 1 gives 0x80 + 0x10 + 0x0F = 0x9F,
    // and 7 on 9 gives 0x17. A background of 8 or more adds 16 to the border value instead, so
    // border 15 becomes 31.
    const Case cases[] = {
        {15, 1, 0, 0x1F, 0}, {7, 0, 0, 0x07, 0}, {31, 1, 0, 0x9F, 0}, {7, 9, 0, 0x17, 16}, {0, 15, 15, 0x70, 31},
    };
    for (const Case& c : cases) {
        console.set_colors(c.foreground, c.background, c.border);
        EXPECT_EQ(console.attribute(), c.attribute);
        EXPECT_EQ(console.blank_attribute(), c.attribute);
        EXPECT_EQ(screen().border, c.border_register);
    }
    console.set_colors(15, 1, 0);
    for (auto [f, b, r] : {std::tuple{32, 0, 0}, {-1, 0, 0}, {0, 16, 0}, {0, 0, 16}})
        EXPECT_THROW(console.set_colors(f, b, r), Failure);
    EXPECT_EQ(console.attribute(), 0x1F);
}

TEST_F(ConsoleTest, KeysComeInOrderAndBreakComesFirst)
{
    EXPECT_EQ(console.read_key(), "");
    keys.type("ab");
    keys.type_extended(host::Scan::F1);
    keys.break_pending = true;
    EXPECT_EQ(console.read_key(), std::string(1, static_cast<char>(host::kBreakKey)));
    EXPECT_EQ(console.read_key(), "a");
    EXPECT_EQ(console.wait_key(), "b");
    EXPECT_EQ(console.wait_key(), host::extended_key(host::Scan::F1));
    EXPECT_THROW(console.wait_key(), testing::NoMoreKeys);
}

TEST_F(ConsoleTest, WaitKeyPresentsTheScreenFirst)
{
    keys.type("x");
    const int before = display.forced_presents;
    console.wait_key();
    EXPECT_GT(display.forced_presents, before);
}

TEST_F(ConsoleTest, SecondBeepWaitsForTheFirstTone)
{
    console.beep();
    ASSERT_EQ(tone.starts.size(), 1u);
    EXPECT_NEAR(tone.starts[0].frequency_hz, 800.25, 0.01);
    EXPECT_NEAR(std::chrono::duration<double>(tone.starts[0].length).count(), 0.2197, 0.0001);
    EXPECT_TRUE(clock.sleeps.empty());

    // At 50 ms into a tone of 0.2197 s, 0.1697 s are left, and the second beep sleeps that long
    // before it starts its own tone.
    clock.now += std::chrono::milliseconds(50);
    console.beep();
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_NEAR(std::chrono::duration<double>(clock.sleeps[0]).count(), 0.1697, 0.0001);
    EXPECT_EQ(tone.starts.size(), 2u);

    // A tone that has run out is not waited for.
    clock.now += std::chrono::seconds(1);
    console.beep();
    EXPECT_EQ(clock.sleeps.size(), 1u);
}

TEST_F(ConsoleTest, WritingCodeSevenBeeps)
{
    console.move_cursor(4, 4);
    console.write_char(host::kBell);
    EXPECT_EQ(tone.starts.size(), 1u);
    EXPECT_EQ(screen().cursor_column, 4);
}

TEST_F(ConsoleTest, BeepWithBreakPendingGivesTheBreakInstead)
{
    keys.break_pending = true;
    // The exception uses up the pending break, so a later key read does not deliver it a second
    // time.
    EXPECT_THROW(console.beep(), BreakRequest);
    EXPECT_TRUE(tone.starts.empty());
    EXPECT_FALSE(keys.break_pending);
}

TEST_F(ConsoleTest, EndShowsTheCursorAndStopsTheTone)
{
    console.beep();
    console.end();
    EXPECT_EQ(tone.stops, 1);
    EXPECT_EQ(display.restores, 1);
    EXPECT_TRUE(display.last.cursor_visible);
}

TEST_F(ConsoleTest, TerminationInterruptsAtALineEndUnlessIgnored)
{
    keys.terminate = true;
    EXPECT_THROW(console.end_line(), TerminationRequest);
    console.ignore_termination();
    EXPECT_NO_THROW(console.end_line());
}


// A text written as a whole leaves the screen, the cursor and the presentations exactly as
// its bytes written one by one do: runs that reach the margin, the last row, the codes the
// screen acts on inside a run, and the other control codes, which are glyphs.
TEST(ConsoleTextTest, ATextAtOnceActsAsItsBytesOneByOne)
{
    struct Case {
        const char* name;
        int row, column;
        std::string text;
    };
    std::string every_code;
    for (int code = 0; code < 256; ++code)
        if (code != host::kBell)  // a tone of its own; the same either way, but it waits on the fake clock
            every_code += static_cast<char>(code);
    // The 200 bytes from column 70 of row 24 reach the margin after 11, 91 and 171 bytes, so that
    // text passes the end of the window's last row three times. Some literals are split after a
    // hex escape so that a letter such as E is not read as one more hex digit.
    std::vector<Case> cases = {
        {"within a row", 14, 12, "Resorting entry: Harbor BBS"},
        {"up to the margin", 3, 71, "0123456789"},
        {"past the margin", 3, 75, "0123456789abcdef"},
        {"past the margin of the window's last row", 24, 70, std::string(200, 'w')},
        {"on the row below the window", 25, 79, "xyz"},
        {"acted-on codes inside runs", 5, 40, "ab\tcd\x1c\x1d" "EF\rGH\nIJ\x0c" "KL"},
        {"glyphs below 0x20", 6, 1, "\x01\x02\x1b\x1f\x7f\xff|\x0b\x0e\x1e"},
        {"every code", 10, 33, every_code + every_code},
        {"cursor left at column 1", 7, 1, "\x1d\x1d" "ab"},
    };
    // Texts found and copied several bytes a step: a code at the start, the middle and the
    // end of each length about a step's edges, where the last step overlaps the one before.
    for (const std::size_t length : {7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 47, 79}) {
        for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
            for (const char code : {'\t', '\n', '\x01'}) {
                std::string text(length, 'g');
                // Differing letters make a byte copied to the wrong place show up; a run of one
                // letter would hide it.
                for (std::size_t i = 0; i < length; ++i)
                    text[i] = static_cast<char>('A' + i % 26);
                text[at] = code;
                cases.push_back({"a code in a text of its own length", 9, 2, text});
            }
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + std::to_string(c.text.size()) + " bytes");
        // Each console has its own display, so that the last image each presented can be compared.
        // The keys, tone and clock can be shared because no text holds the bell code.
        testing::FakeDisplay display_whole, display_bytes;
        testing::FakeKeys keys;
        testing::FakeTone tone;
        testing::FakeClock clock;
        Console whole{display_whole, keys, tone, clock};
        Console bytes{display_bytes, keys, tone, clock};
        for (Console* console : {&whole, &bytes}) {
            console->start();
            console->set_colors(14, 1, 0);
            console->move_cursor(c.row, c.column);
        }
        whole.write_text(c.text);
        for (const char byte : c.text)
            bytes.write_byte(static_cast<std::uint8_t>(byte));
        EXPECT_TRUE(whole.screen().cells == bytes.screen().cells);
        EXPECT_EQ(whole.cursor_row(), bytes.cursor_row());
        EXPECT_EQ(whole.cursor_column(), bytes.cursor_column());
        // Equal screens at the end are not enough: the two could have been presented at different
        // moments and left different images behind.
        EXPECT_TRUE(display_whole.last.cells == display_bytes.last.cells) << "the last image presented";
    }
}

}
}
