/*
 * Turns the saved start of the directory file into journal bytes and back, and judges bytes that
 * will not decode. A journal is the magic, the file's original length, the count of saved bytes,
 * those bytes, and a checksum over everything before it. Decoding gives nothing unless all of
 * these agree. For bytes it rejects, the other two tests tell a journal of another version from
 * one that was cut short.
 */
#include "directory/rollback_journal.h"

#include <algorithm>
#include <array>
#include <cstring>


namespace phonsort {

namespace {

constexpr std::array<std::uint8_t, kJournalMagicLength> kMagic{'P', 'H', 'S', 'J', 'R', 'N', 'L', '1'};

constexpr std::array<std::uint32_t, 256> make_crc_table()
{
    // Each entry is the effect of one byte value shifted out bit by bit, so crc32 can take a whole
    // byte per step.
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
        table[i] = value;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

// Low byte first whatever the machine's own order: 9600 in 4 bytes is 0x80, 0x25, 0, 0.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get_le(std::span<const std::uint8_t> bytes, std::size_t offset, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value |= static_cast<std::uint64_t>(bytes[offset + static_cast<std::size_t>(i)]) << (8 * i);
    return value;
}

}

std::uint32_t crc32(std::span<const std::uint8_t> bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : bytes)
        crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> encode_journal(const JournalContents& contents)
{
    std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
    put_le(out, contents.original_length, kJournalLengthWidth);
    put_le(out, contents.saved.size(), kJournalCountWidth);
    out.insert(out.end(), contents.saved.begin(), contents.saved.end());
    // The checksum is computed before put_le appends to the same vector, so it covers header and
    // saved bytes but not itself.
    put_le(out, crc32(out), kJournalChecksumWidth);
    return out;
}

std::optional<JournalContents> decode_journal(std::span<const std::uint8_t> bytes)
{
    // The fixed-offset reads below rely on this minimum size.
    if (bytes.size() < kJournalHeaderLength + kJournalTrailerLength)
        return std::nullopt;
    if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin()))
        return std::nullopt;
    // The count is capped at 9600 before it is used in a sum, so a damaged one cannot wrap around
    // and match the size.
    const std::uint64_t saved_length = get_le(bytes, kJournalCountOffset, kJournalCountWidth);
    if (saved_length > kDirectoryBytes ||
        bytes.size() != kJournalHeaderLength + saved_length + kJournalTrailerLength)
        return std::nullopt;
    const std::size_t body = kJournalHeaderLength + static_cast<std::size_t>(saved_length);  // at most 9620
    if (crc32(bytes.first(body)) != get_le(bytes, body, kJournalChecksumWidth))
        return std::nullopt;
    JournalContents contents;
    // A file of 4800 bytes must have all 4800 saved, one of 12000 just its first 9600.
    contents.original_length = get_le(bytes, kJournalLengthOffset, kJournalLengthWidth);
    // A journal that saved fewer bytes than the file had would undo only part of a rewrite.
    if (saved_length != std::min<std::uint64_t>(contents.original_length, kDirectoryBytes))
        return std::nullopt;
    contents.saved.assign(bytes.begin() + kJournalHeaderLength, bytes.begin() + static_cast<std::ptrdiff_t>(body));
    return contents;
}

bool is_other_version_journal(std::span<const std::uint8_t> bytes)
{
    // The same family with a different byte after it is enough, even if the rest is damaged or
    // cut.
    if (bytes.size() >= kMagic.size() &&
        std::equal(kMagic.begin(), kMagic.begin() + kJournalFamilyLength, bytes.begin()) &&
        bytes[kJournalFamilyLength] != kMagic[kJournalFamilyLength])
        return true;
    // A checksum that holds by chance is one in four thousand million; one over bytes this
    // version decodes would have made them a journal of its own.
    if (bytes.size() < kJournalHeaderLength + kJournalTrailerLength || decode_journal(bytes))
        return false;
    const std::size_t body = bytes.size() - kJournalTrailerLength;
    return crc32(bytes.first(body)) == get_le(bytes, body, kJournalChecksumWidth);
}

bool may_be_cut_journal(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> would_hold)
{
    // An empty file compares nothing here, skips the loop below and counts as cut short; a file
    // holding just "PHS" passes on the magic's first three bytes.
    const std::size_t compared = std::min(bytes.size(), kMagic.size());
    if (is_other_version_journal(bytes))
        return false;
    if (compared > 0 && std::equal(kMagic.begin(), kMagic.begin() + static_cast<std::ptrdiff_t>(compared), bytes.begin()))
        return true;
    // Cut short, it is no longer than it was to be.
    if (bytes.size() > would_hold.size())
        return false;
    // Each sector must either be all zeros, as if it never reached the disk, or equal the same
    // stretch of the expected journal. The last one may be shorter, and the size test above keeps
    // the comparison inside would_hold.
    for (std::size_t at = 0; at < bytes.size(); at += kJournalSectorLength) {
        const std::span<const std::uint8_t> sector = bytes.subspan(at, std::min(kJournalSectorLength, bytes.size() - at));
        if (std::all_of(sector.begin(), sector.end(), [](std::uint8_t byte) { return byte == 0; }))
            continue;
        if (!std::equal(sector.begin(), sector.end(), would_hold.begin() + static_cast<std::ptrdiff_t>(at)))
            return false;
    }
    return true;
}

}
