#include "directory/directory_file.h"

#include <algorithm>

#include "directory/rollback_journal.h"

namespace phonsort {

namespace {
constexpr std::uint64_t kLargestJournal = kJournalHeaderLength + kDirectoryBytes + kJournalTrailerLength;

std::uint64_t record_offset(int record_number)
{
    return static_cast<std::uint64_t>(record_number - 1) * kRecordLength;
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

std::string with_reason(const std::string& text, const Failure& failure)
{
    return failure.reason().empty() ? text : text + " (" + failure.reason() + ")";
}

bool same_file(const host::FileIdentity& a, const host::FileIdentity& b)
{
    return a.device == b.device && a.inode == b.inode;
}
}

DirectoryFile::DirectoryFile(host::Storage& storage) : storage_(storage) {}

void DirectoryFile::open_directory_file()
{
    place_ = explained(std::string(kFileName) + ": cannot follow the link",
                       [&] { return storage_.find_place(kFileName); });
    host::Storage::Handle file;
    try {
        // On a disk that keeps case the file may be brixel.fon, and its journal follows it.
        adopt_name_in_any_case(place_.name, place_.shown);
        journal_ = journal_name_of(place_.name);
        shown_journal_ = journal_name_of(place_.shown);
        adopt_name_in_any_case(journal_, shown_journal_);
        file = explained(place_.shown + ": cannot open", [&] {
            return storage_.open(place_.folder, place_.name, host::OpenMode::ReadWriteOrCreate);
        });
    } catch (...) {
        close_place();
        throw;
    }
    handle_ = file;
    try {
        try {
            storage_.lock(file);
        } catch (const Failure& failure) {
            // A lock held elsewhere says who holds it; any other failure what went wrong.
            if (failure.code() == ErrorCode::PathFileAccessError)
                throw Failure(failure.code(), place_.shown + " is " +
                                                  (failure.reason().empty() ? "locked by another program" : failure.reason()));
            throw Failure(failure.code(), place_.shown + ": cannot lock" + (failure.reason().empty() ? "" : ": " + failure.reason()));
        }
        play_back_journal();
        refuse_more_names();
    } catch (...) {
        handle_.reset();
        close_quietly(file);
        close_place();
        throw;
    }
    buffer_.fill(0);
}

void DirectoryFile::adopt_name_in_any_case(std::string& name, std::string& shown)
{
    const std::string found = storage_.name_in_any_case(place_.folder, name);
    if (found == name)
        return;
    const std::string shown_found = shown.substr(0, shown.size() - name.size()) + found;
    notices_.push_back(shown + " was found as " + shown_found + ", the same name in other capitals; that file was used.");
    name = found;
    shown = shown_found;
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

void DirectoryFile::refuse(const std::string& why, std::string_view remedy)
{
    throw Failure(ErrorCode::PathFileAccessError,
                  shown_journal_ + " " + why + "; it was not played back. " + std::string(remedy));
}

namespace {

// Who can mend what a journal of this owner holds: that user, or root.
std::string user_or_root(const std::string& owner)
{
    return owner == "root" ? "Root" : "User " + owner + " or root";
}

std::string lower_first(std::string text)
{
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}

std::string DirectoryFile::owner_name(std::uint64_t owner)
{
    return storage_.user_name(owner);
}

// A file of several names is rewritten through none of them: a run cut short through one
// name leaves its journal where a run through another name does not look. A journal beside
// this name has been played back by now.
void DirectoryFile::refuse_more_names()
{
    const host::FileIdentity identity =
        explained(place_.shown + ": cannot look at it", [&] { return storage_.identity(*handle_); });
    if (identity.links <= 1)
        return;
    throw Failure(ErrorCode::PathFileAccessError,
                  place_.shown + " has " + std::to_string(identity.links) +
                      " names (hard links); phonsort rewrites a file only when it has one name, so that a "
                      "cut-short run is always mended by the next. Copy it to a file of its own, or remove the other " +
                      (identity.links == 2 ? "name." : "names."));
}

// Plays back the journal beside the file, if there is one that may be trusted: a plain
// file of one name, which the file's owner or someone allowed to write the file could
// have written (in a shared folder anyone may plant a file here), and which can be
// removed or emptied afterwards, so that no later run plays it back over newer entries.
void DirectoryFile::play_back_journal()
{
    const host::Entry entry =
        explained(shown_journal_ + ": cannot look it up", [&] { return storage_.lookup(place_.folder, journal_); });
    if (entry.kind == host::EntryKind::Missing)
        return;
    // Something else under the journal's name (a link, a folder) is left alone, and so is the file.
    if (entry.kind != host::EntryKind::RegularFile)
        refuse("is not a plain file", "Remove it, or move it away, if you did not put it there.");

    const std::string owner = owner_name(entry.identity.owner);
    const std::string mend = user_or_root(owner) + " must run phonsort to restore the old entries of " +
                             place_.shown + " before the file is changed.";
    host::Storage::Handle file;
    try {
        file = storage_.open(place_.folder, journal_, host::OpenMode::ReadExisting);
    } catch (const Failure& failure) {
        // Another user's journal that this one may not read may still hold the only copy
        // of the entries from before a cut-short run.
        if (failure.code() == ErrorCode::DiskWriteProtect)
            refuse(with_reason("belongs to user " + owner + " and cannot be read here", failure), mend);
        throw Failure(failure.code(), shown_journal_ + ": cannot open" +
                                          (failure.reason().empty() ? "" : ": " + failure.reason()));
    }
    host::FileIdentity identity;
    std::vector<std::uint8_t> bytes;
    try {
        identity = explained(shown_journal_ + ": cannot look at it", [&] { return storage_.identity(file); });
        if (identity.links != 1)
            refuse("has " + std::to_string(identity.links) + " names",
                   "Remove its other names, not the journal, if you did not make them.");
        const host::WriteAccess access = explained(place_.shown + ": cannot look at it", [&] {
            return storage_.could_have_written(*handle_, file, place_.folder);
        });
        const std::string maker = owner_name(identity.owner);
        // A journal of this very user, who holds the file open for writing now, or one that
        // root is told to judge, is played back where no group membership shows.
        const bool own = identity.owner == storage_.running_user();
        if (access == host::WriteAccess::No && !own)
            refuse("belongs to user " + maker + ", who cannot write " + place_.shown,
                   "Remove it if you did not put it there.");
        if (access == host::WriteAccess::Unknown && !own && !storage_.runs_as_administrator())
            refuse("belongs to user " + maker + ", who may write " + place_.shown +
                       " only through a group this system does not show",
                   user_or_root(maker) + " can mend " + place_.shown + " by running phonsort.");
        bytes = explained(shown_journal_ + ": cannot read", [&] { return read_whole(file); });
    } catch (...) {
        close_quietly(file);
        throw;
    }
    explained(shown_journal_ + ": cannot close", [&] { storage_.close(file); });

    const std::optional<JournalContents> contents = decode_journal(bytes);
    // Nothing is written to the file before its journal and the journal's folder are on the
    // disk, so a journal that never became complete there (a kill, or a power cut that kept
    // some of its sectors) left the file untouched, and is stale. BRIXEL.FON-journal is no
    // other program's name; but a link may lead to a file of another name, beside which
    // another program keeps its own NAME-journal: that one is left alone.
    if (!contents && journal_ != kJournalName) {
        const std::vector<std::uint8_t> would_hold = explained(place_.shown + ": cannot read it", [&] {
            std::vector<std::uint8_t> start(static_cast<std::size_t>(std::min(storage_.length(*handle_), kDirectoryBytes)));
            start.resize(storage_.read_at(*handle_, 0, start));
            return encode_journal({storage_.length(*handle_), start});
        });
        if (!may_be_cut_journal(bytes, would_hold))
            refuse("is no journal of phonsort", "Move it away if another program made it.");
    }
    if (!contents) {
        explained(shown_journal_ + ": cannot remove it", [&] {
            storage_.remove(place_.folder, journal_, identity);
            storage_.flush_folder(place_.folder);
        });
        // An empty one may also be one that an earlier run played back and could only empty.
        notices_.push_back(bytes.empty() ? shown_journal_ + " was empty (emptied after it was played back, or made by a "
                                                            "run stopped before it wrote anything); it restored "
                                                            "nothing and was removed."
                                         : shown_journal_ + " was left incomplete by a run stopped while it wrote it, "
                                                            "before " + place_.shown + " was changed; it was removed.");
        return;
    }
    // A rewrite never shortens the file, nor makes it longer than its old length or 200
    // records: any other length means the journal was left by some other file.
    const std::uint64_t saved_length = contents->original_length;
    const std::uint64_t length = explained(place_.shown + ": cannot look at it", [&] { return storage_.length(*handle_); });
    if (length < saved_length || length > std::max(saved_length, kDirectoryBytes))
        refuse("was left by a file of " + std::to_string(saved_length) + " bytes, but " + place_.shown + " has " +
                   std::to_string(length),
               "Move it away (do not remove it) if it does not belong to " + place_.shown + ".");

    // A journal played back and left as it is would be played back again by the next run
    // that can remove it, over whatever was changed in between. Where the folder forbids
    // the removal, the journal is emptied through a handle of its own; where that cannot
    // be had either, nothing is played back.
    std::optional<host::Storage::Handle> emptier;
    if (!storage_.may_remove(place_.folder, identity)) {
        try {
            emptier = storage_.open(place_.folder, journal_, host::OpenMode::WriteExisting);
        } catch (const Failure& failure) {
            refuse(with_reason("belongs to user " + owner + " and can be neither removed nor emptied here", failure),
                   mend);
        }
    }
    try {
        if (emptier && !same_file(explained(shown_journal_ + ": cannot look at it",
                                            [&] { return storage_.identity(*emptier); }),
                                  identity))
            refuse("was replaced while it was read", "Run phonsort again.");
        explained(place_.shown + ": cannot play back " + shown_journal_, [&] {
            storage_.write_at(*handle_, 0, contents->saved);
            if (storage_.length(*handle_) != saved_length)
                storage_.set_length(*handle_, saved_length);
            storage_.flush(*handle_);
        });
        make_harmless(emptier.value_or(-1), identity);
    } catch (...) {
        if (emptier)
            close_quietly(*emptier);
        throw;
    }
    if (emptier)
        explained(shown_journal_ + ": cannot close", [&] { storage_.close(*emptier); });
}

// Removes a journal that has been played back; where the removal fails, empties it
// through `emptier` (or a handle opened now), so that it restores nothing ever again.
void DirectoryFile::make_harmless(host::Storage::Handle emptier, const host::FileIdentity& identity)
{
    std::optional<Failure> removal;
    try {
        remove_journal(identity);
    } catch (const Failure& failure) {
        removal = failure;
    }
    if (!removal) {
        explained(shown_journal_ + ": cannot flush its folder after removing it",
                  [&] { storage_.flush_folder(place_.folder); });
        return;
    }
    const std::string why = removal->reason();
    bool own_handle = false;
    try {
        if (emptier < 0) {
            emptier = storage_.open(place_.folder, journal_, host::OpenMode::WriteExisting);
            own_handle = true;
            if (!same_file(storage_.identity(emptier), identity))
                throw Failure(ErrorCode::PathFileAccessError);
        }
        storage_.set_length(emptier, 0);
        storage_.flush(emptier);
    } catch (const Failure&) {
        if (own_handle)
            close_quietly(emptier);
        throw Failure(removal->code(),
                      shown_journal_ + ": cannot remove it after playing it back" + (why.empty() ? "" : ": " + why));
    }
    if (own_handle)
        close_quietly(emptier);
    throw Failure(ErrorCode::PathFileAccessError,
                  shown_journal_ + " was played back: " + place_.shown +
                      " holds its old entries again. The journal cannot be removed here" +
                      (why.empty() ? "" : " (" + why + ")") + ", so it was emptied; remove it, or have " +
                      lower_first(user_or_root(owner_name(identity.owner))) + " remove it, before the next sort.");
}

void DirectoryFile::remove_journal(const host::FileIdentity& identity)
{
    storage_.remove(place_.folder, journal_, identity);
}

// Closes a file on the way out of a failure: that failure is the one worth reporting.
void DirectoryFile::close_quietly(host::Storage::Handle file)
{
    try {
        storage_.close(file);
    } catch (const Failure&) {
    }
}

// Lets go of the folder: it holds no data, so a failing close loses nothing.
void DirectoryFile::close_place()
{
    if (place_.folder < 0)
        return;
    const host::Storage::Handle folder = place_.folder;
    place_.folder = -1;
    close_quietly(folder);
}

void DirectoryFile::check_record_number(int record_number) const
{
    if (record_number == 0)
        throw Failure(ErrorCode::BadRecordNumber, place_.shown + ": there is no record 0");
    if (record_number < 0)
        throw Failure(ErrorCode::IllegalFunctionCall, place_.shown + ": there is no record " + std::to_string(record_number));
    if (!handle_)
        throw Failure(ErrorCode::BadFileMode, place_.shown + ": record " + std::to_string(record_number) + " used while the file is closed");
}

void DirectoryFile::read_record(int record_number)
{
    check_record_number(record_number);
    const std::size_t got = explained(place_.shown + ": cannot read record " + std::to_string(record_number), [&] {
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
        explained(place_.shown + ": cannot write record " + std::to_string(record_number),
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
        throw Failure(ErrorCode::BadFileMode, place_.shown + ": rewritten while the file is closed");
    explained(place_.shown + ": cannot read it before the rewrite", [&] {
        original_length_ = storage_.length(*handle_);
        saved_.assign(static_cast<std::size_t>(std::min(original_length_, kDirectoryBytes)), 0);
        saved_.resize(storage_.read_at(*handle_, 0, saved_));
    });
    // A read that came back short found the file shorter than its length said a moment
    // before (another program cut it): the journal keeps the file as it was read.
    if (saved_.size() < std::min(original_length_, kDirectoryBytes))
        original_length_ = saved_.size();
    original_length_ = std::max<std::uint64_t>(original_length_, saved_.size());

    const std::vector<std::uint8_t> journal_bytes = encode_journal({original_length_, saved_});
    const host::Storage::Handle journal = explained("cannot create the journal " + shown_journal_, [&] {
        return storage_.open(place_.folder, journal_, host::OpenMode::CreateExclusive);
    });
    bool made = false;
    try {
        explained("cannot write the journal " + shown_journal_, [&] {
            try {
                journal_identity_ = storage_.identity(journal);
                made = true;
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
            storage_.flush_folder(place_.folder);
        });
    } catch (...) {
        // BRIXEL.FON has not been touched; a journal left behind is incomplete or harmless.
        try {
            // Just made in the held folder: what its name is now is this journal.
            if (!made)
                journal_identity_ = storage_.lookup(place_.folder, journal_).identity;
            remove_journal(journal_identity_);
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
        explained(place_.shown + ": cannot flush it after the rewrite", [&] { storage_.flush(*handle_); });
        explained("cannot remove the journal " + shown_journal_, [&] { remove_journal(journal_identity_); });
    } catch (const Failure&) {
        restore_saved_bytes();
        throw;
    }
    rewrite_ = Rewrite::None;
    saved_.clear();
    // Removing the journal was the commit. Should the removal not last, the next open plays
    // the journal back and the file is the old one: never a mix, so nothing is undone here.
    try {
        storage_.flush_folder(place_.folder);
    } catch (const Failure&) {
    }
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
        remove_journal(journal_identity_);
        storage_.flush_folder(place_.folder);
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
    try {
        explained(place_.shown + ": cannot close", [&] { storage_.close(file); });
    } catch (...) {
        close_place();
        throw;
    }
    close_place();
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
