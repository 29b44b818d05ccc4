#pragma once

// The rollback journal that makes the rewrite of BRIXEL.FON all-or-nothing. Before the
// first record is rewritten, everything the rewrite can change is saved beside the file;
// removing the journal commits the rewrite, and a journal found at the next open is
// played back.
//
// Format (integers little-endian):
//   0   8 bytes  "PHSJRNL1"
//   8   8 bytes  the file's length before the rewrite
//   16  4 bytes  n, the count of saved bytes (0 to 9600)
//   20  n bytes  the file's first n bytes before the rewrite
//   20+n 4 bytes CRC-32 of all bytes before it
// A journal of any other length, magic or checksum is incomplete: the file was never
// touched while it was being written.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace phonsort {

constexpr std::string_view kJournalName = "BRIXEL.FON-journal";
// The fields of the table above, by offset and width.
constexpr std::size_t kJournalMagicLength = 8;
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
// Whether the bytes can be a journal cut short while it was written: empty, zeros only (a
// power cut before its data reached the disk), or beginning as every journal begins.
// Anything else under the journal's name is some other program's file.
bool may_be_cut_journal(std::span<const std::uint8_t> bytes);

}
