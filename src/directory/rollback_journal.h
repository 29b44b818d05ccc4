#pragma once

// The rollback journal that makes the rewrite of BRIXEL.FON all-or-nothing. Before the
// first record is rewritten, everything the rewrite can change is saved beside the file;
// removing the journal commits the rewrite, and a journal found at the next open is
// played back.
//
// Format (integers little-endian):
//   0   8 bytes  "PHSJRNL1": the family "PHSJRNL" and the format's version, '1'
//   8   8 bytes  the file's length before the rewrite
//   16  4 bytes  n, the count of saved bytes (0 to 9600)
//   20  n bytes  the file's first n bytes before the rewrite
//   20+n 4 bytes CRC-32 of all bytes before it
// A journal of any other length, magic or checksum is incomplete: the file was never
// touched while it was being written. One of the family with another version, or one whose
// checksum holds over a header this version does not know, was made by another version of
// the program and may be the only copy of the old entries.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directory/directory_record.h"

namespace phonsort {

// The one rule that names a file's journal: beside the file, its name and this suffix. The
// printer guard is handed it (host::GuardedFiles) rather than knowing it.
inline constexpr std::string_view kJournalSuffix = "-journal";
inline std::string journal_name_of(std::string_view file)
{
    std::string name(file);
    name += kJournalSuffix;
    return name;
}
namespace detail {
// Two names joined at compile time, for a name that follows from two others.
template <const std::string_view& First, const std::string_view& Second>
struct JoinedName {
    static constexpr std::array<char, First.size() + Second.size()> text = [] {
        std::array<char, First.size() + Second.size()> joined{};
        for (std::size_t i = 0; i < First.size(); ++i)
            joined[i] = First[i];
        for (std::size_t i = 0; i < Second.size(); ++i)
            joined[First.size() + i] = Second[i];
        return joined;
    }();
    static constexpr std::string_view value{text.data(), text.size()};
};
}
// The journal of BRIXEL.FON, by that rule.
inline constexpr std::string_view kJournalName = detail::JoinedName<kDirectoryFileName, kJournalSuffix>::value;
// The fields of the table above, by offset and width.
constexpr std::size_t kJournalMagicLength = 8;
constexpr std::size_t kJournalFamilyLength = 7;  // the magic without its version
constexpr std::size_t kJournalLengthOffset = 8;
constexpr int kJournalLengthWidth = 8;
constexpr std::size_t kJournalCountOffset = 16;
constexpr int kJournalCountWidth = 4;
constexpr std::size_t kJournalHeaderLength = 20;  // where the saved bytes begin
constexpr int kJournalChecksumWidth = 4;
constexpr std::size_t kJournalTrailerLength = kJournalChecksumWidth;
static_assert(kJournalLengthOffset == kJournalMagicLength &&
                  kJournalCountOffset == kJournalLengthOffset + kJournalLengthWidth &&
                  kJournalHeaderLength == kJournalCountOffset + kJournalCountWidth,
              "the header's fields follow each other");

struct JournalContents {
    std::uint64_t original_length = 0;
    std::vector<std::uint8_t> saved;
};

std::uint32_t crc32(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_journal(const JournalContents& contents);
// Nothing when the bytes are not a complete journal.
std::optional<JournalContents> decode_journal(std::span<const std::uint8_t> bytes);
// Whether bytes that this version cannot decode are a journal of another version: the
// magic's family with another version byte, or a checksum that holds over all before it.
bool is_other_version_journal(std::span<const std::uint8_t> bytes);
// The sector a disk writes whole or not at all: a journal cut short by a power cut holds,
// sector by sector, what was written or what was there before (zeros, in a new file).
constexpr std::size_t kJournalSectorLength = 512;
// Whether bytes that are no complete journal can be a journal cut short while it was
// written, given `would_hold`, the journal that a rewrite of the file as it is now writes
// (nothing is written to the file before its journal is complete, so it is the one that
// was cut): they are empty, begin as every journal begins, or are no longer than
// `would_hold` and each of their sectors holds zeros or what `would_hold` holds there.
// Anything else carries another program's header.
bool may_be_cut_journal(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> would_hold);

}
