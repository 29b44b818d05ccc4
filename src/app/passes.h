#pragma once

// The three passes over the directory: load and compaction, sort, write-back. The printed
// listing is in listing.h.

#include <array>
#include <cstdint>
#include <optional>

#include "directory/directory_file.h"
#include "directory/directory_record.h"
#include "host/host.h"
#include "textio/console.h"
#include "textio/printer_channel.h"

namespace phonsort {

enum class SortMode { ByName, ByTelephone };

// The telephone sort compares the numbers right-aligned in the field's own width.
constexpr int kPhoneKeyLength = static_cast<int>(kPhone.width);
using PhoneKey = std::array<std::uint8_t, kPhone.width>;

// The directory in memory between the passes. Slots count from 1 as record numbers do;
// slots 1 to count are filled.
struct EntryTable {
    std::array<RecordBytes, kMaxEntries + 1> records{};
    std::array<PhoneKey, kMaxEntries + 1> phone_keys{};
    int count = 0;
};

// The last empty slot met while loading, or nothing.
using EmptyTemplate = std::optional<RecordBytes>;

// The telephone number right-aligned behind blanks; IllegalFunctionCall when the record's
// telephone length is over the field's width.
PhoneKey build_phone_key(const RecordBytes& record);

void load_and_compact(DirectoryFile& file, Console& console, SortMode mode, EntryTable& table,
                      EmptyTemplate& empty_template);
// Gives the number of exchanges made.
long sort_entries(EntryTable& table, SortMode mode, Console& console);
void write_back(DirectoryFile& file, Console& console, const EntryTable& table, const EmptyTemplate& empty_template);

}
