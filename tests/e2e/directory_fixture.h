#pragma once

// Fixture files for the end-to-end runs, and what the program must make of them, worked
// out here independently of the program's own code.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/directory_record.h"

namespace phonsort::e2e {

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);
Bytes to_bytes(std::string_view text);
std::string to_string(const Bytes& bytes);
// Byte strings that differ, shown with the first difference, for failure messages.
std::string describe_difference(const Bytes& expected, const Bytes& actual);

// Runs the sample generator with the given options and gives the file it wrote.
Bytes make_sample(const std::filesystem::path& path, const std::vector<std::string>& options);

// One 48-byte record, built field by field. The name is padded with blanks to 25 bytes,
// the phone to 14; the length bytes default to the lengths of the texts.
class RecordFields {
public:
    RecordFields(std::string name, std::string phone) : name_(std::move(name)), phone_(std::move(phone)) {}
    RecordFields& baud(int value) { baud_ = value; return *this; }
    RecordFields& data(int value) { data_ = value; return *this; }
    RecordFields& stop(int value) { stop_ = value; return *this; }
    RecordFields& parity(std::uint8_t value) { parity_ = value; return *this; }
    RecordFields& name_length(std::uint8_t value) { name_length_ = value; return *this; }
    RecordFields& phone_length(std::uint8_t value) { phone_length_ = value; return *this; }
    Bytes bytes() const;

private:
    std::string name_;
    std::string phone_;
    int baud_ = 1200;
    int data_ = 8;
    int stop_ = 1;
    std::uint8_t parity_ = 0;
    std::optional<std::uint8_t> name_length_;
    std::optional<std::uint8_t> phone_length_;
};
inline Bytes record(const RecordFields& fields) { return fields.bytes(); }
// An empty slot whose name is 25 dashes.
Bytes dash_slot(int baud = 0);
void append(Bytes& to, const Bytes& bytes);

enum class SortKey { WholeRecord, Telephone };

// What one sort run must leave behind and show.
struct ExpectedRun {
    // A telephone length above 14 in a telephone sort stops the run; the file is untouched.
    bool rejected = false;
    Bytes file;                        // BRIXEL.FON afterwards
    int last_entry_number = 0;         // record number of the last gathered entry, 0: none
    Bytes last_entry_name;             // its 25 name bytes
    int last_empty_number = 0;         // record number of the last empty slot, 0: none
    Bytes last_empty_name;
    std::optional<Bytes> last_exchanged_name;  // the name shown by the last exchange
};
ExpectedRun expected_run(const Bytes& original, SortKey key);

// The printed listing of a rewritten directory file, every page dated `date_text`.
Bytes expected_listing(const Bytes& directory, std::string_view date_text);

}  // namespace phonsort::e2e
