#include "directory/directory_file.h"

#include <algorithm>
#include <charconv>

#include "directory/rollback_journal.h"

namespace phonsort {

namespace {
constexpr std::uint64_t kLargestJournal = kJournalHeaderLength + kDirectoryBytes + kJournalTrailerLength;
// The note of a hot journal: this line, the file's identity, the journal's full name.
constexpr std::string_view kNoteMagic = "PHSNOTE1\n";
constexpr std::uint64_t kLargestNote = 8192;

std::uint64_t record_offset(int record_number)
{
    return static_cast<std::uint64_t>(record_number - 1) * kRecordLength;
}

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs `call`; a failure it raises is raised again with `context` before the system's
// reason ("BRIXEL.FON: cannot write record 37" + ": No space left on device").
template <typename Call>
auto explained(const std::string& context, Call&& call) -> decltype(call())
{
    try {
        return call();
    } catch (const Failure& failure) {
        const std::string why = failure.reason();
        throw Failure(failure.code(), why.empty() ? context : context + ": " + why);
    }
}

struct Note {
    host::FileIdentity file;
    std::string journal;
};

std::string encode_note(const Note& note)
{
    return std::string(kNoteMagic) + std::to_string(note.file.device) + ' ' + std::to_string(note.file.inode) + ' ' +
           std::to_string(note.file.born) + '\n' + note.journal + '\n';
}

// Nothing when the bytes are not a whole note (one cut short while it was written).
std::optional<Note> decode_note(std::string_view text)
{
    if (!text.starts_with(kNoteMagic) || !text.ends_with('\n'))
        return std::nullopt;
    text.remove_prefix(kNoteMagic.size());
    text.remove_suffix(1);
    Note note;
    for (std::uint64_t* field : {&note.file.device, &note.file.inode, &note.file.born}) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *field);
        if (error != std::errc() || end == text.data() + text.size() || (*end != ' ' && *end != '\n'))
            return std::nullopt;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    }
    // The rest is the journal's name, which may itself hold line breaks.
    if (text.empty())
        return std::nullopt;
    note.journal = std::string(text);
    return note;
}

// A journal or note that may not be trusted, and why: the caller decides what that means.
struct Untrusted {
    std::string why;
    std::string remedy;
};

// BRIXEL.FON-journal, beside a file named BRIXEL.FON: no other program's.
bool is_own_journal_name(std::string_view journal)
{
    const std::size_t slash = journal.find_last_of("/\\");
    return journal.substr(slash == std::string_view::npos ? 0 : slash + 1) == kJournalName;
}

bool same_file(const host::FileIdentity& a, const host::FileIdentity& b)
{
    return a.device == b.device && a.inode == b.inode && a.born == b.born;
}
}

DirectoryFile::DirectoryFile(host::Storage& storage) : storage_(storage) {}

void DirectoryFile::open_directory_file()
{
    name_ = explained(std::string(kFileName) + ": cannot follow the link",
                      [&] { return storage_.resolve_link(kFileName); });
    journal_name_ = name_ + "-journal";
    const host::Storage::Handle file = explained(name_ + ": cannot open", [&] {
        return storage_.open(name_, host::OpenMode::ReadWriteOrCreate);
    });
    handle_ = file;
    try {
        try {
            storage_.lock(file);
        } catch (const Failure& failure) {
            // A lock held elsewhere says who holds it; any other failure what went wrong.
            if (failure.code() == ErrorCode::PathFileAccessError)
                throw Failure(failure.code(), name_ + " is " +
                                                  (failure.reason().empty() ? "locked by another program" : failure.reason()));
            throw Failure(failure.code(), name_ + ": cannot lock" + (failure.reason().empty() ? "" : ": " + failure.reason()));
        }
        recover_from_journal();
    } catch (...) {
        handle_.reset();
        close_quietly(file);
        throw;
    }
    buffer_.fill(0);
}

std::vector<std::uint8_t> DirectoryFile::read_whole(host::Storage::Handle file)
{
    const std::uint64_t length = storage_.length(file);
    // Anything longer than the largest journal cannot be one of ours; it reads as incomplete.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(length, kLargestJournal + 1)));
    const std::size_t got = storage_.read_at(file, 0, bytes);
    bytes.resize(got);
    return bytes;
}

void DirectoryFile::refuse(const std::string& journal, const std::string& why, std::string_view remedy)
{
    throw Failure(ErrorCode::PathFileAccessError, journal + " " + why + "; it was not played back. " + std::string(remedy));
}

// Opens a journal or a note, if it is one that may be trusted: a plain file under this
// one name, which the directory file's owner or someone allowed to write that file could
// have written. In a shared folder anyone may plant a file here. Throws Untrusted if not.
host::Storage::Handle DirectoryFile::open_trusted(const std::string& name, host::OpenMode mode)
{
    if (mode != host::OpenMode::ReadExisting &&
        explained(name + ": cannot look it up", [&] { return storage_.lookup(name); }) != host::EntryKind::RegularFile)
        throw Untrusted{"is not a plain file", "Remove it, or move it away, if you did not put it there."};
    const host::Storage::Handle file = explained(name + ": cannot open", [&] { return storage_.open(name, mode); });
    try {
        const host::FileIdentity identity = explained(name + ": cannot look at it", [&] { return storage_.identity(file); });
        if (identity.links != 1)
            throw Untrusted{"has " + std::to_string(identity.links) + " names", "Remove it if you did not make those names."};
        const bool trusted = explained(name_ + ": cannot look at it",
                                       [&] { return storage_.could_have_written(*handle_, file, name); });
        if (!trusted)
            throw Untrusted{"belongs to user " + storage_.user_name(identity.owner) + ", who cannot write " + name_,
                            "Remove it if you did not put it there."};
    } catch (...) {
        close_quietly(file);
        throw;
    }
    return file;
}

void DirectoryFile::recover_from_journal()
{
    play_back(journal_name_);
    const host::FileIdentity identity =
        explained(name_ + ": cannot look at it", [&] { return storage_.identity(*handle_); });
    if (identity.links <= 1)
        return;
    play_back_noted_journal(identity);
    // Without notes, a run through another name would not find this name's journal, and
    // a cut-short run through that name would be mended by no one.
    if (!note_name(identity).empty())
        return;
    throw Failure(ErrorCode::PathFileAccessError,
                  name_ + " has " + std::to_string(identity.links) +
                      " names (hard links); phonsort rewrites a file only when it has one name, so that a cut-short "
                      "run is always mended by the next. Copy it to a file of its own, or remove the other name.");
}

// Plays back the journal `journal` if there is one; false when there is none.
bool DirectoryFile::play_back(const std::string& journal)
{
    const host::EntryKind kind = explained(journal + ": cannot look it up", [&] { return storage_.lookup(journal); });
    if (kind == host::EntryKind::Missing)
        return false;
    // Something else under the journal's name (a link, a folder) is left alone, and so is the file.
    if (kind != host::EntryKind::RegularFile)
        refuse(journal, "is not a plain file", "Remove it, or move it away, if you did not put it there.");

    host::Storage::Handle file;
    try {
        file = open_trusted(journal);
    } catch (const Untrusted& untrusted) {
        refuse(journal, untrusted.why, untrusted.remedy);
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = explained(journal + ": cannot read", [&] { return read_whole(file); });
    } catch (...) {
        close_quietly(file);
        throw;
    }
    explained(journal + ": cannot close", [&] { storage_.close(file); });

    const std::optional<JournalContents> contents = decode_journal(bytes);
    // Nothing is written to the file before its journal and the journal's folder are on the
    // disk, so a journal that never became complete there (a kill, or a power cut that kept
    // some of its sectors) left the file untouched, and is stale. BRIXEL.FON-journal is no
    // other program's name; but a link may lead to a file of another name, beside which
    // another program keeps its own NAME-journal: that one is left alone.
    if (!contents && !is_own_journal_name(journal)) {
        const std::vector<std::uint8_t> would_hold = explained(name_ + ": cannot read it", [&] {
            std::vector<std::uint8_t> start(static_cast<std::size_t>(std::min(storage_.length(*handle_), kDirectoryBytes)));
            start.resize(storage_.read_at(*handle_, 0, start));
            return encode_journal({storage_.length(*handle_), start});
        });
        if (!may_be_cut_journal(bytes, would_hold))
            refuse(journal, "is no journal of phonsort", "Move it away if another program made it.");
    }
    if (contents) {
        // A rewrite never shortens the file, nor makes it longer than its old length or 200
        // records: any other length means the journal was left by some other file.
        const std::uint64_t saved_length = contents->original_length;
        const std::uint64_t length = explained(name_ + ": cannot look at it", [&] { return storage_.length(*handle_); });
        if (length < saved_length || length > std::max(saved_length, kDirectoryBytes))
            refuse(journal,
                   "was left by a file of " + std::to_string(saved_length) + " bytes, but " + name_ + " has " +
                       std::to_string(length),
                   "Remove it if it does not belong to " + name_ + ".");
        explained(name_ + ": cannot play back " + journal, [&] {
            storage_.write_at(*handle_, 0, contents->saved);
            if (storage_.length(*handle_) != saved_length)
                storage_.set_length(*handle_, saved_length);
            storage_.flush(*handle_);
        });
    }
    explained(journal + ": cannot remove it after playing it back", [&] {
        storage_.remove(journal);
        storage_.flush_folder_of(journal);
    });
    if (!contents)
        notices_.push_back(journal + " was left incomplete by a run stopped while it wrote it, before " + name_ +
                           " was changed; it was removed.");
    return true;
}

std::string DirectoryFile::note_name(const host::FileIdentity& identity)
{
    const std::string folder = explained("cannot use the machine's folder for journal notes",
                                         [&] { return storage_.machine_folder(); });
    if (folder.empty())
        return {};
    return folder + std::to_string(identity.device) + "-" + std::to_string(identity.inode);
}

// Whether `journal` is NAME-journal for a NAME that is this very file: a note leads only
// to a journal beside one of the file's names, never to some other file to be removed.
bool DirectoryFile::lies_beside_this_file(const std::string& journal, const host::FileIdentity& identity)
{
    constexpr std::string_view kSuffix = "-journal";
    if (!journal.ends_with(kSuffix) || journal.size() == kSuffix.size())
        return false;
    const std::string name = journal.substr(0, journal.size() - kSuffix.size());
    // A name that is gone, or is something else now, left no journal of this file. Trouble
    // looking is a failure: the journal may well be this file's.
    return explained(name + ": cannot look at it", [&] {
        if (storage_.lookup(name) != host::EntryKind::RegularFile)
            return false;
        const host::Storage::Handle file = storage_.open(name, host::OpenMode::ReadExisting);
        host::FileIdentity other;
        try {
            other = storage_.identity(file);
        } catch (...) {
            close_quietly(file);
            throw;
        }
        storage_.close(file);
        return other.device == identity.device && other.inode == identity.inode;
    });
}

// A run through another name of this file may have left its journal beside that name,
// and a note of it in the machine's folder.
void DirectoryFile::play_back_noted_journal(const host::FileIdentity& identity)
{
    const std::string note = note_name(identity);
    if (note.empty())
        return;
    const host::EntryKind kind = explained(note + ": cannot look it up", [&] { return storage_.lookup(note); });
    if (kind == host::EntryKind::Missing)
        return;
    // The folder is everyone's: a note that is no plain file, or that its owner could not
    // have written for this file, was planted and leads nowhere.
    if (kind != host::EntryKind::RegularFile)
        return;
    host::Storage::Handle file;
    try {
        file = open_trusted(note);
    } catch (const Untrusted&) {
        return;
    }
    std::string text;
    try {
        explained(note + ": cannot read", [&] {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(storage_.length(file), kLargestNote)));
            bytes.resize(storage_.read_at(file, 0, bytes));
            text.assign(bytes.begin(), bytes.end());
        });
    } catch (...) {
        close_quietly(file);
        throw;
    }
    explained(note + ": cannot close", [&] { storage_.close(file); });

    const std::optional<Note> decoded = decode_note(text);
    // A note cut short was being written before the journal it names was complete; one
    // for another file (its inode since reused) or for a journal already removed is stale.
    // Either way nothing is to be played back, and the note goes.
    if (decoded && same_file(decoded->file, identity) && lies_beside_this_file(decoded->journal, identity))
        play_back(decoded->journal);
    // In a folder shared as /tmp is, a note made by another user may not be removable:
    // it names a journal that is gone now, and the next note is written over it.
    note_ = note;
    remove_note();
}

// Tells runs through the file's other names where the journal lies. Written and on the
// disk before the journal is made, so that no journal lies where no note leads to it; a
// note whose journal is incomplete or gone is stale.
void DirectoryFile::note_hot_journal()
{
    const host::FileIdentity identity =
        explained(name_ + ": cannot look at it", [&] { return storage_.identity(*handle_); });
    if (identity.links <= 1)
        return;
    const std::string note = note_name(identity);
    if (note.empty())
        return;
    const std::string text = encode_note({identity, storage_.full_name(journal_name_)});
    host::Storage::Handle file;
    try {
        file = storage_.open(note, host::OpenMode::CreateExclusive);
    } catch (const Failure& failure) {
        if (failure.code() != ErrorCode::PathFileAccessError)
            throw Failure(failure.code(), "cannot create " + note + (failure.reason().empty() ? "" : ": " + failure.reason()));
        // A stale note of this file that its maker's run could not remove: written over,
        // if it is one that may be trusted.
        try {
            file = open_trusted(note, host::OpenMode::ReadWriteOrCreate);
        } catch (const Untrusted& untrusted) {
            // In the machine's folder, shared as /tmp is, no one else may remove it.
            throw Failure(ErrorCode::PathFileAccessError, "cannot write the note " + note + ": it " + untrusted.why +
                                                              ". Only its owner or root may remove it.");
        }
        explained("cannot write " + note, [&] { storage_.set_length(file, 0); });
    }
    note_ = note;
    explained("cannot write " + note, [&] {
        try {
            storage_.share_ownership(file, *handle_);
            storage_.write_at(file, 0, bytes_of(text));
            storage_.flush(file);
        } catch (...) {
            close_quietly(file);
            throw;
        }
        storage_.close(file);
        storage_.flush_folder_of(note);
    });
}

// Removes the note of a journal that is gone; a note left behind is stale and harmless.
void DirectoryFile::remove_note()
{
    if (note_.empty())
        return;
    try {
        storage_.remove(note_);
        storage_.flush_folder_of(note_);
    } catch (const Failure&) {
    }
    note_.clear();
}

// Closes a file on the way out of a failure: that failure is the one worth reporting.
void DirectoryFile::close_quietly(host::Storage::Handle file)
{
    try {
        storage_.close(file);
    } catch (const Failure&) {
    }
}

void DirectoryFile::check_record_number(int record_number) const
{
    if (record_number == 0)
        throw Failure(ErrorCode::BadRecordNumber, name_ + ": there is no record 0");
    if (record_number < 0)
        throw Failure(ErrorCode::IllegalFunctionCall, name_ + ": there is no record " + std::to_string(record_number));
    if (!handle_)
        throw Failure(ErrorCode::BadFileMode, name_ + ": record " + std::to_string(record_number) + " used while the file is closed");
}

void DirectoryFile::read_record(int record_number)
{
    check_record_number(record_number);
    const std::size_t got = explained(name_ + ": cannot read record " + std::to_string(record_number), [&] {
        return storage_.read_at(*handle_, record_offset(record_number), buffer_);
    });
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(got), buffer_.end(), std::uint8_t{0});
}

void DirectoryFile::assign_record(std::span<const std::uint8_t> bytes)
{
    const std::size_t taken = std::min<std::size_t>(bytes.size(), kRecordLength);
    std::copy_n(bytes.begin(), taken, buffer_.begin());
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(taken), buffer_.end(), std::uint8_t{' '});
}

void DirectoryFile::write_record(int record_number)
{
    check_record_number(record_number);
    try {
        explained(name_ + ": cannot write record " + std::to_string(record_number),
                  [&] { storage_.write_at(*handle_, record_offset(record_number), buffer_); });
    } catch (const Failure& failure) {
        // A full medium closes the file before the failure is raised.
        if (failure.code() == ErrorCode::DiskFull) {
            try {
                close_all();
            } catch (const Failure&) {
            }
        }
        throw;
    }
}

void DirectoryFile::begin_rewrite()
{
    if (!handle_)
        throw Failure(ErrorCode::BadFileMode, name_ + ": rewritten while the file is closed");
    explained(name_ + ": cannot read it before the rewrite", [&] {
        original_length_ = storage_.length(*handle_);
        saved_.assign(static_cast<std::size_t>(std::min(original_length_, kDirectoryBytes)), 0);
        saved_.resize(storage_.read_at(*handle_, 0, saved_));
    });
    original_length_ = std::max<std::uint64_t>(original_length_, saved_.size());

    const std::vector<std::uint8_t> journal_bytes = encode_journal({original_length_, saved_});
    // The note comes first: a journal that a run through another name cannot find would
    // lie there unseen, and undo a later rewrite the day a run through this name finds it.
    try {
        note_hot_journal();
    } catch (...) {
        remove_note();
        throw;
    }
    host::Storage::Handle journal;
    try {
        journal = explained("cannot create the journal " + journal_name_,
                            [&] { return storage_.open(journal_name_, host::OpenMode::CreateExclusive); });
    } catch (...) {
        remove_note();
        throw;
    }
    try {
        explained("cannot write the journal " + journal_name_, [&] {
            try {
                // Whoever may read the directory may read its journal, and the file's owner
                // may play it back even when someone else (root) wrote it.
                storage_.share_ownership(journal, *handle_);
                storage_.write_at(journal, 0, journal_bytes);
                storage_.flush(journal);
            } catch (...) {
                close_quietly(journal);
                throw;
            }
            storage_.close(journal);
            storage_.flush_folder_of(journal_name_);
        });
    } catch (...) {
        // BRIXEL.FON has not been touched; a journal left behind is incomplete or harmless.
        remove_note();
        try {
            storage_.remove(journal_name_);
        } catch (const Failure&) {
        }
        throw;
    }
    rewrite_ = Rewrite::Journaled;
}

void DirectoryFile::commit_rewrite()
{
    if (rewrite_ != Rewrite::Journaled)
        return;
    try {
        explained(name_ + ": cannot flush it after the rewrite", [&] { storage_.flush(*handle_); });
        explained("cannot remove the journal " + journal_name_, [&] { storage_.remove(journal_name_); });
    } catch (const Failure&) {
        restore_saved_bytes();
        throw;
    }
    rewrite_ = Rewrite::None;
    saved_.clear();
    // Removing the journal was the commit. Should the removal not last, the next open plays
    // the journal back and the file is the old one: never a mix, so nothing is undone here.
    try {
        storage_.flush_folder_of(journal_name_);
    } catch (const Failure&) {
    }
    remove_note();
}

// Puts back the bytes saved before the rewrite. If that fails, the journal stays behind
// (hot) and the next open plays it back.
void DirectoryFile::restore_saved_bytes()
{
    rewrite_ = Rewrite::None;
    try {
        storage_.write_at(*handle_, 0, saved_);
        if (storage_.length(*handle_) != original_length_)
            storage_.set_length(*handle_, original_length_);
        storage_.flush(*handle_);
        storage_.remove(journal_name_);
        storage_.flush_folder_of(journal_name_);
        remove_note();
    } catch (const Failure&) {
    }
    saved_.clear();
}

void DirectoryFile::close_all()
{
    if (!handle_)
        return;
    if (rewrite_ == Rewrite::Journaled)
        restore_saved_bytes();
    const host::Storage::Handle file = *handle_;
    handle_.reset();
    explained(name_ + ": cannot close", [&] { storage_.close(file); });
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
