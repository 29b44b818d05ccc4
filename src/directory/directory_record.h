#pragma once

// One 48-byte record of BRIXEL.FON: its layout, the two rules by which it counts as
// empty, and its encoding from values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace phonsort {

// The directory file: BRIXEL.FON in the current folder.
inline constexpr std::string_view kDirectoryFileName = "BRIXEL.FON";

constexpr int kRecordLength = 48;
constexpr int kMaxEntries = 200;
constexpr std::uint64_t kDirectoryBytes = static_cast<std::uint64_t>(kRecordLength) * kMaxEntries;

using RecordBytes = std::array<std::uint8_t, kRecordLength>;

// Offsets and widths of the eight fields.
struct FieldSlice {
    std::size_t offset;
    std::size_t width;
};
constexpr FieldSlice kNameLength{0, 1};
constexpr FieldSlice kName{1, 25};
constexpr FieldSlice kPhoneLength{26, 1};
constexpr FieldSlice kPhone{27, 14};
constexpr FieldSlice kBaudRate{41, 2};
constexpr FieldSlice kDataBits{43, 2};
constexpr FieldSlice kStopBits{45, 2};
constexpr FieldSlice kParity{47, 1};

static_assert(kNameLength.width + kName.width + kPhoneLength.width + kPhone.width + kBaudRate.width +
                      kDataBits.width + kStopBits.width + kParity.width ==
                  kRecordLength,
              "the eight fields fill the record exactly");
static_assert(kParity.offset + kParity.width == kRecordLength, "parity is the last byte");
static_assert(kPhone.offset + kPhone.width == kBaudRate.offset, "the integers follow the telephone number");

// The field view over a record's bytes: windows, not copies.
struct RecordFields {
    std::span<const std::uint8_t> name_length;
    std::span<const std::uint8_t> name;
    std::span<const std::uint8_t> phone_length;
    std::span<const std::uint8_t> phone;
    std::span<const std::uint8_t> baud_rate;
    std::span<const std::uint8_t> data_bits;
    std::span<const std::uint8_t> stop_bits;
    std::span<const std::uint8_t> parity;
};

RecordFields field_view(const RecordBytes& record);
// The view would outlive a temporary record.
RecordFields field_view(const RecordBytes&& record) = delete;

// A record's contents as values, for whoever writes a directory file of its own (the
// sample generator, the tests); the program itself only copies records whole.
struct RecordContents {
    std::string_view name{};                     // cut to 25 bytes, padded with blanks
    std::string_view phone{};                    // cut to 14 bytes, padded with blanks
    std::optional<std::uint8_t> name_length{};   // nothing: the length of the name as stored
    std::optional<std::uint8_t> phone_length{};  // nothing: the length of the phone as stored
    // Kept as the terminal program keeps them, in 16 bits, so 38400 reads back as -27136.
    int baud_rate = 1200;
    int data_bits = 8;
    int stop_bits = 1;
    std::uint8_t parity = 0;  // 0 none, anything else even
};

RecordBytes encode_record(const RecordContents& contents);

// Loading rule: name characters 1 to 6 are six dashes.
bool is_empty_slot(std::span<const std::uint8_t> whole_record);
// Listing rule: the whole 25-byte name is dashes.
bool is_listing_end(std::span<const std::uint8_t> name);

// The decoders of a field's bytes: the code of its first byte, and the 16-bit signed
// little-endian number of its first two. Too short a string raises IllegalFunctionCall.
int first_byte_code(std::span<const std::uint8_t> bytes);
int decode_int16(std::span<const std::uint8_t> bytes);

}
