/*
 * Checks how the printer channel turns printed text into bytes at the port and port status into
 * failures. The channel holds a line back until it ends, by end_line, by a carriage return in the
 * text or by the 80th printable character, and then passes it on with its carriage return and line
 * feed. Because of this a refused byte surfaces at the line's end and not where the text was
 * printed. The tests read the fake port's counters: sends counts bytes offered, blocks counts
 * calls, and bytes holds what was accepted.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "textio/print_list.h"
#include "textio/printer_channel.h"

namespace phonsort {
namespace {

// The port is declared before the channel because members are built in that order and the channel
// is constructed from the port.
class PrinterChannelTest : public ::testing::Test {
protected:
    void SetUp() override { channel.init_printer_channel(); }
    testing::FakePrinterPort port;
    PrinterChannel channel{port};
};

TEST_F(PrinterChannelTest, InitializesThePortOnceBeforeItsFirstByte)
{
    EXPECT_EQ(port.sends, 0);
    print_text(channel, "A");
    channel.end_line();
    EXPECT_EQ(port.initializations, 1);
}

TEST_F(PrinterChannelTest, LinesEndWithCarriageReturnAndLineFeed)
{
    print_text(channel, "AB");
    channel.end_line();
    EXPECT_EQ(port.bytes, "AB\r\n");
    // A form feed takes no column, but it still needs end_line to reach the port. An empty text
    // adds nothing, so its line is just the two end bytes.
    print_text(channel, "\f");
    EXPECT_EQ(channel.column(), 0);
    channel.end_line();
    EXPECT_EQ(port.bytes, "AB\r\n\f\r\n");
    print_text(channel, "");
    channel.end_line();
    EXPECT_EQ(port.bytes, "AB\r\n\f\r\n\r\n");
}

TEST_F(PrinterChannelTest, EndsALineByItselfAfterEightyPrintableCharacters)
{
    // The 80th character already ends the line, so the end_line after it produces an empty second
    // line.
    print_text(channel, std::string(80, 'x'));
    channel.end_line();
    EXPECT_EQ(port.bytes, std::string(80, 'x') + "\r\n\r\n");

    port.bytes.clear();
    print_text(channel, std::string(81, 'y'));
    EXPECT_EQ(port.bytes, std::string(80, 'y') + "\r\n") << "the line it ended has gone to the printer";
    // The 81st character waits in the channel as the start of the next line.
    EXPECT_EQ(channel.column(), 1);
    channel.end_line();
    EXPECT_EQ(port.bytes, std::string(80, 'y') + "\r\ny\r\n");
}

TEST_F(PrinterChannelTest, EachLineGoesToThePortInOneCallAtItsEnd)
{
    print_text(channel, "Dial #");
    move_to_column(channel, 12);
    // "Dial #" fills 6 columns, five blanks lead to column 12, and the number brings its own blank
    // on each side.
    print_number(channel, 42);
    EXPECT_EQ(port.blocks, 0);
    EXPECT_EQ(port.bytes, "");
    channel.end_line();
    EXPECT_EQ(port.blocks, 1);
    EXPECT_EQ(port.bytes, "Dial #      42 \r\n");
    print_text(channel, "\f");
    channel.end_line();
    EXPECT_EQ(port.blocks, 2);
    // The first line is 15 characters and two end bytes, 17 in all; the form feed line adds 3.
    EXPECT_EQ(port.sends, 20);
}

TEST_F(PrinterChannelTest, AFailureComesAtTheRefusedByteAndTheRestOfItsLineIsNeverOffered)
{
    print_text(channel, "first");
    channel.end_line();
    // The first line used sends 1 to 7, so "a" and "b" are 8 and 9.
    port.fail_at_send = 10;  // the "c" of the second line
    print_text(channel, "abcdef");
    try {
        channel.end_line();
        ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), ErrorCode::DeviceTimeout);
    }
    EXPECT_EQ(port.sends, 10);
    EXPECT_EQ(port.bytes, "first\r\nab");
    // Nothing is left over for the program end to send.
    EXPECT_EQ(channel.close(), 0);
    EXPECT_EQ(port.sends, 10);
}

TEST_F(PrinterChannelTest, ControlBytesDoNotCountAsColumns)
{
    print_text(channel, "ab");
    print_text(channel, std::string(25, '\0'));
    EXPECT_EQ(channel.column(), 2);
    print_text(channel, "\t\x0c\x0a");
    EXPECT_EQ(channel.column(), 2);
    // A carriage return inside a text starts a new line, followed by its line feed.
    print_text(channel, "x\ry");
    EXPECT_EQ(channel.column(), 1);
    EXPECT_EQ(port.bytes.substr(port.bytes.size() - 3), "x\r\n");
    // From column 1 this adds two blanks, which leaves the channel at column 3 for the two high
    // bytes.
    move_to_column(channel, 4);
    // High bytes print and count.
    print_text(channel, "\xB0\xFF");
    EXPECT_EQ(channel.column(), 5);
    channel.end_line();
    EXPECT_EQ(port.bytes.substr(port.bytes.size() - 7), "y  \xB0\xFF\r\n");
}

TEST_F(PrinterChannelTest, StatusBitsBecomeFailures)
{
    struct Case {
        std::uint8_t status;
        std::optional<ErrorCode> code;
    };
    using namespace host;
    // The names stand for the bits of the BIOS status byte.
    static_assert(kPrinterTimeOut == 0x01 && kPrinterIoError == 0x08 && kPrinterSelected == 0x10 &&
                  kPrinterPaperEnd == 0x20 && kPrinterNotBusy == 0x80);
    // Out of paper is 0x20 with 0x08, so it contains the I/O error bit and has to be recognised
    // before the plain fault. Paper end alone, 0x20, is no failure. The time-out bit decides only
    // when neither of the others applies.
    static_assert(kPrinterReady == 0x90 && kPrinterOutOfPaper == 0x28);
    const Case cases[] = {
        {kPrinterPaperEnd, std::nullopt},
        {kPrinterReady, std::nullopt},
        {kPrinterOutOfPaper, ErrorCode::OutOfPaper},
        {kPrinterOutOfPaper | kPrinterTimeOut, ErrorCode::OutOfPaper},
        {kPrinterIoError, ErrorCode::DeviceFault},
        {kPrinterIoError | kPrinterTimeOut, ErrorCode::DeviceFault},
        {kPrinterTimeOut, ErrorCode::DeviceTimeout},
    };
    // Each case gets a fresh port and channel, so its failure falls on the first byte sent.
    for (const Case& c : cases) {
        testing::FakePrinterPort failing;
        failing.fail_at_send = 1;
        failing.fail_status = c.status;
        PrinterChannel printer(failing);
        printer.init_printer_channel();
        // The byte goes to the printer with its line's end.
        printer.write_byte('A');
        if (!c.code) {
            EXPECT_NO_THROW(printer.end_line()) << int(c.status);
            continue;
        }
        try {
            printer.end_line();
            ADD_FAILURE() << "no failure for status " << int(c.status);
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), *c.code) << int(c.status);
            EXPECT_EQ(failing.bytes, "") << int(c.status);
            EXPECT_EQ(failing.sends, 1) << "nothing after the failing byte is offered";
        }
    }
}

TEST_F(PrinterChannelTest, FailedCarriageReturnSendsNoLineFeed)
{
    print_text(channel, "ab");
    // Sends 1 and 2 are the letters and 3 is the carriage return; a fourth would be the line feed.
    port.fail_at_send = 3;
    EXPECT_THROW(channel.end_line(), Failure);
    EXPECT_EQ(port.sends, 3);
    EXPECT_EQ(port.bytes, "ab");
}

TEST(PrinterChannelWithoutPort, EveryOperationRaisesDeviceUnavailableAndNothingIsSent)
{
    testing::FakePrinterPort port;
    port.has_port = false;
    PrinterChannel channel(port);
    channel.init_printer_channel();
    EXPECT_EQ(port.initializations, 0);
    // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
    // its own type and the list could not be looped over. Even the two queries, line_width and
    // column, must raise the failure.
    for (auto operation : {+[](PrinterChannel& c) { c.line_width(); }, +[](PrinterChannel& c) { c.column(); },
                           +[](PrinterChannel& c) { c.write_byte('x'); }, +[](PrinterChannel& c) { c.end_line(); },
                           +[](PrinterChannel& c) { print_text(c, "x"); }}) {
        try {
            operation(channel);
            ADD_FAILURE();
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), ErrorCode::DeviceUnavailable);
        }
    }
    EXPECT_EQ(port.sends, 0);
    // Closing raises nothing here, so a run can end normally without a port, and the port itself
    // is never asked to close.
    EXPECT_EQ(channel.close(), 0);
    EXPECT_EQ(port.closes, 0);
}

}
}
