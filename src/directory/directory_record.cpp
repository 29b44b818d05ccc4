/*
 * Packs a directory entry into the fixed 48-byte record and reads the fields back out of it.
 * Encoding starts from a zeroed record and fills each field at the offset and width its slice
 * gives; field_view hands out windows on those same bytes, which the two dash rules and the number
 * decoders then take. The windows hold no copy, so the record must outlive them.
 */
#include "directory/directory_record.h"

#include <algorithm>
#include <string>

#include "host/error_code.h"

namespace phonsort {

namespace {
std::span<const std::uint8_t> slice(const RecordBytes& record, FieldSlice field)
{
    return std::span<const std::uint8_t>(record).subspan(field.offset, field.width);
}

bool all_dashes(std::span<const std::uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == '-'; });
}

// Gives the length stored, at most the field's width.
std::uint8_t put_text(RecordBytes& record, FieldSlice field, std::string_view text)
{
    // Longer text is cut and shorter text padded: "Bob" as a name stores 3 bytes, then 22 blanks,
    // and gives 3.
    const std::size_t stored = std::min(text.size(), field.width);
    for (std::size_t i = 0; i < field.width; ++i)
        record[field.offset + i] = static_cast<std::uint8_t>(i < stored ? text[i] : ' ');
    return static_cast<std::uint8_t>(stored);
}

void put_int16(RecordBytes& record, FieldSlice field, int value)
{
    // Low byte first, modulo 65536: 38400 is stored as 0x00, 0x96, which decode_int16 turns into
    // 150 * 256 = 38400, less 65536, so -27136.
    const auto bits = static_cast<std::uint16_t>(value);
    record[field.offset] = static_cast<std::uint8_t>(bits & 0xFF);
    record[field.offset + 1] = static_cast<std::uint8_t>(bits >> 8);
}
}

RecordBytes encode_record(const RecordContents& contents)
{
    RecordBytes record{};
    const std::uint8_t name_stored = put_text(record, kName, contents.name);
    const std::uint8_t phone_stored = put_text(record, kPhone, contents.phone);
    // A length given by the caller is stored unchecked, even where it differs from the text.
    record[kNameLength.offset] = contents.name_length.value_or(name_stored);
    record[kPhoneLength.offset] = contents.phone_length.value_or(phone_stored);
    put_int16(record, kBaudRate, contents.baud_rate);
    put_int16(record, kDataBits, contents.data_bits);
    put_int16(record, kStopBits, contents.stop_bits);
    record[kParity.offset] = contents.parity;
    return record;
}

RecordFields field_view(const RecordBytes& record)
{
    return {slice(record, kNameLength), slice(record, kName),     slice(record, kPhoneLength),
            slice(record, kPhone),      slice(record, kBaudRate), slice(record, kDataBits),
            slice(record, kStopBits),   slice(record, kParity)};
}

bool is_empty_slot(std::span<const std::uint8_t> whole_record)
{
    // The size test must come first, since subspan needs those bytes to exist.
    return whole_record.size() == kRecordLength && all_dashes(whole_record.subspan(kName.offset, 6));
}

bool is_listing_end(std::span<const std::uint8_t> name)
{
    // An empty span would pass all_dashes, so the width is tested too.
    return name.size() == kName.width && all_dashes(name);
}

int first_byte_code(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        throw Failure(ErrorCode::IllegalFunctionCall, "an empty field has no first byte");
    return bytes[0];
}

int decode_int16(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 2)
        throw Failure(ErrorCode::IllegalFunctionCall,
                      "a field of " + std::to_string(bytes.size()) + " bytes is too short for a number");
    const int value = bytes[0] + 256 * bytes[1];
    return value >= 32768 ? value - 65536 : value;
}

}
