#include "directory/directory_record.h"

#include <algorithm>

namespace phonsort {

namespace {
std::span<const std::uint8_t> slice(const RecordBytes& record, FieldSlice field)
{
    return std::span<const std::uint8_t>(record).subspan(field.offset, field.width);
}

bool all_dashes(std::span<const std::uint8_t> bytes)
{
    return std::ranges::all_of(bytes, [](std::uint8_t byte) { return byte == '-'; });
}
}

RecordFields field_view(const RecordBytes& record)
{
    return {slice(record, kNameLength), slice(record, kName),     slice(record, kPhoneLength),
            slice(record, kPhone),      slice(record, kBaudRate), slice(record, kDataBits),
            slice(record, kStopBits),   slice(record, kParity)};
}

bool is_empty_slot(std::span<const std::uint8_t> whole_record)
{
    return whole_record.size() == kRecordLength && all_dashes(whole_record.subspan(1, 6));
}

bool is_listing_end(std::span<const std::uint8_t> name)
{
    return name.size() == kName.width && all_dashes(name);
}

}
