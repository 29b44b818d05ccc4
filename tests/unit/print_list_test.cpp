/*
 * Checks how a print list lays out numbers, texts, fields, blanks and zones, and when an item
 * starts a new line. The tests write through a channel that keeps the bytes in a string, so a line
 * end shows up as "\n" in the expected text. Many cases start the channel at a chosen column with
 * nothing written, which puts them right at the edge of an 80-column line. The last test covers
 * the text helpers and takes its date from a fake clock.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "textio/print_list.h"

namespace phonsort {
namespace {

// A channel that records what it receives, with the console's wrapping at its width.
class RecordingChannel final : public OutputChannel {
public:
    explicit RecordingChannel(int width = 80, int start_column = 0) : width_(width), column_(start_column) {}
    int line_width() override { return width_; }
    int column() override { return column_; }
    // Counts each byte as one column, control bytes too, and goes on counting past the width;
    // end_line is what brings the column back to 0.
    void write_byte(std::uint8_t byte) override
    {
        text += static_cast<char>(byte);
        ++column_;
    }
    void end_line() override
    {
        text += '\n';
        column_ = 0;
    }
    std::string text;

private:
    int width_;
    int column_;
};

TEST(PlainNumberText, SignPositionAndDigits)
{
    // Zero and positive values keep a blank in the sign's place, so 7 gives " 7" where -7 gives
    // "-7".
    const std::pair<int, const char*> cases[] = {
        {7, " 7"}, {-7, "-7"}, {0, " 0"}, {32767, " 32767"}, {-32768, "-32768"}, {200, " 200"},
    };
    for (auto [value, text] : cases)
        EXPECT_EQ(plain_number_text(value), text) << value;
}

TEST(NumberFieldText, RightAlignedWithOverflowMark)
{
    struct Case {
        int value;
        int width;
        const char* text;
    };
    // A number that just fills its field, like -32768 in 6, stays unmarked. One that is too wide
    // is written whole behind the mark: 123 in 2 gives "%123".
    const Case cases[] = {
        {7, 11, "          7"}, {-5, 6, "    -5"}, {-32768, 6, "-32768"}, {0, 6, "     0"},
        {32767, 6, " 32767"},   {123, 2, "%123"},  {-12345, 2, "%-12345"}, {123456, 1, "%*"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(number_field_text(c.value, c.width), c.text) << c.value << " in " << c.width;
}

TEST(FitRule, ItemsMoveToANewLineOnlyWhenTheyDoNotFit)
{
    struct Case {
        int start_column;
        int value;
        const char* expected;
    };
    // " 5 " fits exactly in the last three columns; " 10 " does not.
    const Case cases[] = {{77, 5, " 5 "}, {77, 10, "\n 10 "}, {0, 10, " 10 "}};
    for (const Case& c : cases) {
        RecordingChannel channel(80, c.start_column);
        print_number(channel, c.value);
        EXPECT_EQ(channel.text, c.expected) << c.start_column;
    }
}

TEST(FitRule, LongTextAtColumnZeroIsWrittenWholeWithoutLineEnd)
{
    // A line end at column 0 would gain no room, so 300 characters go out unbroken. From column 1
    // a long text gets one line end first.
    RecordingChannel channel;
    const std::string text(300, 'x');
    print_text(channel, text);
    EXPECT_EQ(channel.text, text);

    RecordingChannel elsewhere(80, 1);
    print_text(elsewhere, std::string(256, 'y'));
    EXPECT_EQ(elsewhere.text, "\n" + std::string(256, 'y'));
}

TEST(PrintField, NeverEndsTheLineAndAddsTheTail)
{
    // From column 75 the 13 characters of this field reach 88, past the width, and still no line
    // end comes first.
    RecordingChannel channel(80, 75);
    print_field(channel, "###########  ", 1);
    EXPECT_EQ(channel.text, "          1  ");
    RecordingChannel other;
    print_field(other, "###### ", -27136);
    EXPECT_EQ(other.text, "-27136 ");
}

TEST(MoveToColumn, NeverMovesBackwardsWithinALine)
{
    struct Case {
        int start_column;
        int target;
        std::string expected;
    };
    // Targets count from 1 but the channel's column counts from 0: at column 40 target 41 is
    // already reached, and target 6 from column 0 takes five blanks.
    const Case cases[] = {
        {40, 41, ""},
        {45, 41, "\n" + std::string(40, ' ')},
        {0, 6, "     "},
        {3, 1, "\n"},
        {0, -4, ""},
        {0, 81, ""},  // wraps to the first column
    };
    for (const Case& c : cases) {
        RecordingChannel channel(80, c.start_column);
        move_to_column(channel, c.target);
        EXPECT_EQ(channel.text, c.expected) << c.start_column << " -> " << c.target;
    }
}

TEST(WriteBlanks, NegativeWritesNothing)
{
    RecordingChannel channel;
    write_blanks(channel, -3);
    EXPECT_EQ(channel.text, "");
    write_blanks(channel, 14);
    EXPECT_EQ(channel.text, std::string(14, ' '));
    RecordingChannel wide;
    // The count is reduced by the width: 83 - 80 leaves 3.
    write_blanks(wide, 83);
    EXPECT_EQ(wide.text, "   ");
}

TEST(NextZone, AdvancesOnlyWhenTheNextZoneHasRoom)
{
    struct Case {
        int start_column;
        std::string expected;
    };
    // Zones start every 14 columns. From 53 the next is 56, three blanks on. From 56 it would be
    // 70, but 70 + 14 passes 80, so the line ends instead.
    const Case cases[] = {{53, "   "}, {0, std::string(14, ' ')}, {14, std::string(14, ' ')},
                          {55, " "},   {56, "\n"},                {70, "\n"}};
    for (const Case& c : cases) {
        RecordingChannel channel(80, c.start_column);
        next_zone(channel);
        EXPECT_EQ(channel.text, c.expected) << c.start_column;
    }
}

TEST(PrintList, WorkedExampleOfOneList)
{
    RecordingChannel channel;
    move_to_column(channel, 6);
    print_text(channel, "PAGE");
    print_number(channel, 3);
    print_text(channel, ".");
    channel.end_line();
    EXPECT_EQ(channel.text, "     PAGE 3 .\n");
}

TEST(TextFunctions, RepeatLeftAndDate)
{
    EXPECT_EQ(repeat_char(69, '='), std::string(69, '='));
    EXPECT_EQ(repeat_char(0, '='), "");
    EXPECT_THROW(repeat_char(-1, '='), Failure);
    EXPECT_EQ(left_chars("1-800-555-0147", 20), "1-800-555-0147");
    EXPECT_EQ(left_chars("1-800-555-0147", 0), "");
    EXPECT_EQ(left_chars("1-800-555-0147", 5), "1-800");
    try {
        left_chars("abc", -1);
        FAIL();
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), ErrorCode::IllegalFunctionCall);
    }

    testing::FakeClock clock;
    clock.date = {1985, 10, 9};
    EXPECT_EQ(date_text(clock), "10-09-1985");
    clock.date = {2003, 3, 5};
    EXPECT_EQ(date_text(clock), "03-05-2003");
    // One clock read for each date_text call.
    EXPECT_EQ(clock.date_reads, 2);
}

}
}
