#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directory/directory_record.h"
#include "directory/rollback_journal.h"
#include "host/host.h"

namespace phonsort {

// BRIXEL.FON in the current directory, read and written by record number through one
// 48-byte record buffer. The rewrite of records 1 to 200 is guarded by a rollback journal:
// between begin_rewrite and commit_rewrite a failure, a close or a crash leaves the file
// as it was before. The journal lies beside the file itself (a symbolic link resolved
// once, at the open), named after it, in the folder that is held open from the open to
// the close. A file with more than one name is never rewritten: a run through another
// name would not find the journal.
//
// Every failure carries a reason naming the file, what was being done and why it failed.
class DirectoryFile {
public:
    static constexpr std::string_view kFileName = kDirectoryFileName;

    explicit DirectoryFile(host::Storage& storage);

    // Opens (or creates) the file, locks it, and plays back a journal left by a crash:
    // only one whose owner the user database shows may write the file now (or this run's
    // user's own), only over a file whose length the rewrite could have left, and only
    // when the journal can be removed or emptied afterwards. Then refuses a file of more
    // than one name.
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
    // Makes the rewrite final; on failure the file is put back as it was and the failure
    // raised. A file that no longer has its name keeps its journal, and the run stops.
    void commit_rewrite();

private:
    enum class Rewrite { None, Journaled };

    // A journal found beside the file, read whole through a handle now closed.
    struct FoundJournal {
        host::FileIdentity identity;
        std::vector<std::uint8_t> bytes;
        bool changeable = true;      // the file system lets it be removed and emptied
        bool writer_trusted = false;  // its owner may write the file, by the user database
    };

    void check_record_number(int record_number) const;
    void play_back_journal();
    FoundJournal read_trusted_journal(const host::Entry& entry);
    bool judge_writer(host::Storage::Handle journal, const host::FileIdentity& identity);
    void remove_stale_journal(const FoundJournal& found);
    void play_back(const JournalContents& contents, const FoundJournal& found);
    void refuse_more_names();
    void keep_journal_unless_named();
    void let_go();
    [[noreturn]] void refuse(const std::string& why, std::string_view remedy);
    void make_harmless(host::Storage::Handle emptier, const FoundJournal& found);
    std::string owner_name(std::uint64_t owner);
    std::string who_can_play_back(std::uint64_t owner, std::optional<bool> trusted = std::nullopt);
    std::string who_can_remove(const host::FileIdentity& journal);
    std::string removal_remedy(const host::FileIdentity& journal);
    void remove_journal(const host::FileIdentity& identity);
    void restore_saved_bytes();
    void close_quietly(host::Storage::Handle file);
    void close_place();
    // `name` (and the `shown` name ending in it) as the folder has it, in whatever case.
    void adopt_name_in_any_case(std::string& name, std::string& shown);
    std::vector<std::uint8_t> read_whole(host::Storage::Handle file);

    host::Storage& storage_;
    host::Storage::Place place_{-1, std::string(kFileName), std::string(kFileName)};
    std::string journal_;        // the journal's name in the folder
    std::string shown_journal_;  // and as a person finds it
    host::FileIdentity journal_identity_;  // the journal this run made
    std::optional<host::Storage::Handle> handle_;
    RecordBytes buffer_{};
    Rewrite rewrite_ = Rewrite::None;
    std::uint64_t original_length_ = 0;
    std::vector<std::uint8_t> saved_;
    std::vector<std::string> notices_;
};

}
