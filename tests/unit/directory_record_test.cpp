/*
 * Checks that encode_record lays a directory entry out in 48 bytes and that field_view,
 * first_byte_code and decode_int16 find the parts again. The layout is a length byte, 25 name
 * bytes, a length byte, 14 phone bytes, three 16-bit integers and a parity byte. The tests share
 * no state: they encode records from literal contents and compare the raw bytes or the decoded
 * fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "directory/directory_file.h"
#include "directory/directory_record.h"

namespace phonsort {
namespace {

// The view borrows the bytes, so the record or literal behind the span must outlive it.
std::string_view text_of(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(RecordEncoder, WritesEveryFieldWhereTheLayoutHasIt)
{
    const RecordBytes record = encode_record(
        {.name = "Harbor Bulletin Board", .phone = "1-800-555-0147", .baud_rate = 2400, .data_bits = 7, .stop_bits = 2, .parity = 1});
    std::string expected;
    expected += '\x15';
    expected += "Harbor Bulletin Board    ";
    expected += '\x0E';
    expected += "1-800-555-0147";
    // The explicit length 7 is needed because the literal holds zero bytes, the first of which
    // would otherwise end the string. Integers go low byte first: 0x60 0x09 is 0x0960, or 2400.
    expected += std::string("\x60\x09\x07\x00\x02\x00\x01", 7);
    EXPECT_EQ(text_of(record), expected);

    const RecordFields fields = field_view(record);
    EXPECT_EQ(first_byte_code(fields.name_length), 21);
    EXPECT_EQ(text_of(fields.name), "Harbor Bulletin Board    ");
    EXPECT_EQ(first_byte_code(fields.phone_length), 14);
    EXPECT_EQ(decode_int16(fields.baud_rate), 2400);
    EXPECT_EQ(decode_int16(fields.data_bits), 7);
    EXPECT_EQ(decode_int16(fields.stop_bits), 2);
    EXPECT_EQ(first_byte_code(fields.parity), 1);
}

TEST(RecordEncoder, CutsLongTextsPadsShortOnesAndKeepsGivenLengths)
{
    struct Case {
        const char* what;
        RecordContents contents;
        std::string_view name;
        std::string_view phone;
        int name_length;
        int phone_length;
    };
    // A length left out is taken from the text as stored, so 30 characters give 25. A given 0 is
    // kept as 0 and not mistaken for a missing one.
    const Case cases[] = {
        {"texts longer than their fields are cut, the lengths say what was stored",
         {.name = "A Name Of Thirty Characters...", .phone = "1-800-555-0147-9"},
         "A Name Of Thirty Characte", "1-800-555-0147", 25, 14},
        {"empty texts are blanks of length 0", {.name = "", .phone = ""}, std::string_view("                         "),
         "              ", 0, 0},
        {"given lengths are stored as they are, even past the field",
         {.name = "abc", .phone = "555", .name_length = 0, .phone_length = 200},
         "abc                      ", "555           ", 0, 200},
        {"bytes of every value go in unchanged", {.name = std::string_view("\0\r\xFF", 3), .phone = "\t"},
         std::string_view("\0\r\xFF                      ", 25), "\t             ", 3, 1},
    };
    for (const Case& c : cases) {
        const RecordBytes record = encode_record(c.contents);
        const RecordFields fields = field_view(record);
        EXPECT_EQ(text_of(fields.name), c.name) << c.what;
        EXPECT_EQ(text_of(fields.phone), c.phone) << c.what;
        EXPECT_EQ(first_byte_code(fields.name_length), c.name_length) << c.what;
        EXPECT_EQ(first_byte_code(fields.phone_length), c.phone_length) << c.what;
    }
}

TEST(RecordEncoder, IntegersAreSixteenBitsAsTheTerminalProgramKeepsThem)
{
    // The low 16 bits survive and are read back as signed: 38400 is 0x9600, which gives 38400 -
    // 65536 = -27136, and 65536 gives 0. Values out of range wrap without an error.
    for (const auto& [given, read_back] : {std::pair{38400, -27136}, {-32768, -32768}, {-1, -1}, {65535, -1},
                                          {65536, 0}, {10000, 10000}, {0, 0}}) {
        const RecordBytes record = encode_record({.baud_rate = given, .data_bits = given, .stop_bits = given});
        const RecordFields fields = field_view(record);
        EXPECT_EQ(decode_int16(fields.baud_rate), read_back) << given;
        EXPECT_EQ(decode_int16(fields.data_bits), read_back) << given;
        EXPECT_EQ(decode_int16(fields.stop_bits), read_back) << given;
    }
}

}
}
