#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directory/directory_record.h"
#include "host/host.h"

namespace phonsort {

// BRIXEL.FON in the current directory, read and written by record number through one
// 48-byte record buffer. The rewrite of records 1 to 200 is guarded by a rollback journal:
// between begin_rewrite and commit_rewrite a failure, a close or a crash leaves the file
// as it was before. The journal lies beside the file itself (a symbolic link resolved
// once, at the open), named after it; for a file with more than one name, a note in the
// machine's folder, keyed by the file's identity, leads a run through any other name to it.
//
// Every failure carries a reason naming the file, what was being done and why it failed.
class DirectoryFile {
public:
    static constexpr std::string_view kFileName = "BRIXEL.FON";

    explicit DirectoryFile(host::Storage& storage);

    // Opens (or creates) the file, locks it, and plays back a journal left by a crash:
    // only one that the file's owner, or a user allowed to write the file, could have
    // written, and only over a file whose length the rewrite could have left.
    void open_directory_file();
    void read_record(int record_number);
    // Left-justified: the bytes from offset 0, blanks after a shorter string.
    void assign_record(std::span<const std::uint8_t> bytes);
    void write_record(int record_number);
    // Closes the file if it is open, undoing an unfinished rewrite first.
    void close_all();

    bool is_open() const { return handle_.has_value(); }
    // What the opens did by themselves that the user should hear of (a stale journal
    // removed), one line each, for the error stream at the program end.
    const std::vector<std::string>& notices() const { return notices_; }
    const RecordBytes& whole_record() const { return buffer_; }
    RecordFields fields() const { return field_view(buffer_); }

    // Saves what the rewrite will overwrite, durably, before the first record write.
    void begin_rewrite();
    // Makes the rewrite final; on failure the file is put back as it was and the failure raised.
    void commit_rewrite();

private:
    enum class Rewrite { None, Journaled };

    void check_record_number(int record_number) const;
    void recover_from_journal();
    bool play_back(const std::string& journal);
    void play_back_noted_journal(const host::FileIdentity& identity);
    void note_hot_journal();
    bool lies_beside_this_file(const std::string& journal, const host::FileIdentity& identity);
    void remove_note();
    std::string note_name(const host::FileIdentity& identity);
    [[noreturn]] void refuse(const std::string& journal, const std::string& why,
                             std::string_view remedy = "Remove it if you did not put it there.");
    host::Storage::Handle open_trusted(const std::string& name, host::OpenMode mode = host::OpenMode::ReadExisting);
    void restore_saved_bytes();
    void close_quietly(host::Storage::Handle file);
    std::vector<std::uint8_t> read_whole(host::Storage::Handle file);

    host::Storage& storage_;
    std::string name_{kFileName};                  // the file itself, a link resolved
    std::string journal_name_{std::string(kFileName) + "-journal"};
    std::string note_;                             // the machine note of a hot journal, if written
    std::optional<host::Storage::Handle> handle_;
    RecordBytes buffer_{};
    Rewrite rewrite_ = Rewrite::None;
    std::uint64_t original_length_ = 0;
    std::vector<std::uint8_t> saved_;
    std::vector<std::string> notices_;
};

// `first_byte_code` and `decode_int16` raise IllegalFunctionCall for too short a string.
int first_byte_code(std::span<const std::uint8_t> bytes);
int decode_int16(std::span<const std::uint8_t> bytes);

}
