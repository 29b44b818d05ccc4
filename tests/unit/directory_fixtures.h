#pragma once

// Builders for directory records and an independent model of what a sort run must
// write, for checking the passes against.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "directory/directory_record.h"

namespace phonsort::testing {

// A record's contents that own their texts, so that tables of entries can be kept.
struct Entry {
    std::string name;
    std::string phone;
    std::optional<std::uint8_t> phone_length;  // nothing: the length of `phone` as stored
    int baud = 1200;
    int data = 8;
    int stop = 1;
    std::uint8_t parity = 0;
    std::optional<std::uint8_t> name_length;  // nothing: the length of `name` as stored
};

inline std::string record(const Entry& entry)
{
    const RecordBytes bytes = encode_record({.name = entry.name,
                                             .phone = entry.phone,
                                             .name_length = entry.name_length,
                                             .phone_length = entry.phone_length,
                                             .baud_rate = entry.baud,
                                             .data_bits = entry.data,
                                             .stop_bits = entry.stop,
                                             .parity = entry.parity});
    return std::string(bytes.begin(), bytes.end());
}

// An empty slot: name length 0, 25 dashes, and the filler in every byte after them.
inline std::string empty_slot(char filler = '\0')
{
    return std::string(1, '\0') + std::string(kName.width, '-') + std::string(kRecordLength - 1 - kName.width, filler);
}

// Six entries out of either order, each after an empty slot, then empty slots to the full
// file: a directory every pass moves.
inline std::string unsorted_directory()
{
    const std::vector<Entry> entries = {
        {.name = "Zephyr Exchange", .phone = "555-0199"},
        {.name = "Alpha Net", .phone = "1-800-555-0100", .baud = 2400},
        {.name = "Midtown Library", .phone = "555-0123", .baud = 300, .data = 7, .stop = 2, .parity = 1},
        {.name = "Club 84", .phone = "9,555-0142"},
        {.name = "Bits and Bytes", .phone = "555-0111"},
        {.name = "Harbor Board", .phone = "555-0188", .baud = 2400},
    };
    std::string file;
    for (const Entry& entry : entries)
        file += empty_slot() + record(entry);
    while (file.size() < kDirectoryBytes)
        file += empty_slot(' ');
    return file;
}

inline bool model_is_empty_slot(const std::string& rec)
{
    return rec.compare(kName.offset, 6, "------") == 0;
}

// What a run that sorts `file` must leave in it, worked out independently of the passes:
// a stable sort by whole record or by the right-aligned telephone key.
inline std::string expected_after_sort(const std::string& file, bool by_telephone)
{
    std::vector<std::string> entries;
    std::string last_empty;
    bool have_empty = false;
    for (int n = 0; n < kMaxEntries; ++n) {
        std::string rec(kRecordLength, '\0');
        for (std::size_t i = 0; i < kRecordLength; ++i) {
            const std::size_t at = static_cast<std::size_t>(n) * kRecordLength + i;
            if (at < file.size())
                rec[i] = file[at];
        }
        if (model_is_empty_slot(rec)) {
            last_empty = rec;
            have_empty = true;
        } else {
            entries.push_back(rec);
        }
    }
    auto key = [by_telephone](const std::string& rec) {
        if (!by_telephone)
            return rec;
        const auto length = static_cast<std::size_t>(static_cast<unsigned char>(rec[kPhoneLength.offset]));
        return std::string(kPhone.width - length, ' ') + rec.substr(kPhone.offset, length);
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const std::string& a, const std::string& b) {
        const std::string ka = key(a), kb = key(b);
        return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end(),
                                            [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });
    std::string out;
    for (const std::string& e : entries)
        out += e;
    while (out.size() < kDirectoryBytes)
        out += have_empty ? last_empty : std::string(kRecordLength, ' ');
    if (file.size() > kDirectoryBytes)
        out += file.substr(kDirectoryBytes);
    return out;
}

}
