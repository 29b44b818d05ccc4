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
    place_ = explained(std::string(kFileName), [&] { return storage_.find_place(kFileName); });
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

// Who can play back a journal of `owner` by running phonsort: that user, and root only
// where the user database shows that user may write the file, as root's run then checks.
std::string DirectoryFile::who_can_play_back(std::uint64_t owner, std::optional<bool> trusted)
{
    const std::string name = owner_name(owner);
    if (name == "root")
        return "Root";
    if (!trusted) {
        try {
            trusted = storage_.may_write(*handle_, owner) == host::WriteAccess::Yes;
        } catch (const Failure&) {
        }
    }
    return "User " + name + (trusted.value_or(false) ? " or root" : "");
}

// Who can remove a journal where this run cannot: root or the folder's owner, and its own
// owner where that is someone else (a folder shared as /tmp is lets each remove their own).
std::string DirectoryFile::who_can_remove(const host::FileIdentity& journal)
{
    const std::string owner = owner_name(journal.owner);
    if (journal.owner == storage_.running_user() || owner == "root")
        return "root or the folder's owner";
    return "user " + owner + ", who owns it, root or the folder's owner";
}

// What a run that finds a journal it will not play back tells its user: remove it, or who can.
std::string DirectoryFile::removal_remedy(const host::FileIdentity& journal)
{
    if (storage_.may_remove(place_.folder, journal))
        return "Remove it if you did not put it there.";
    std::string who = who_can_remove(journal);
    who[0] = static_cast<char>(who[0] - 'a' + 'A');
    return who + " can remove it.";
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
// file of one name whose owner may write the file now (in a shared folder anyone may plant
// a file here), and which can be removed or emptied afterwards, so that no later run plays
// it back over newer entries.
void DirectoryFile::play_back_journal()
{
    const host::Entry entry =
        explained(shown_journal_ + ": cannot look it up", [&] { return storage_.lookup(place_.folder, journal_); });
    if (entry.kind == host::EntryKind::Missing)
        return;
    // Something else under the journal's name (a link, a folder) is left alone, and so is the file.
    if (entry.kind != host::EntryKind::RegularFile)
        refuse("is not a plain file", "Remove it, or move it away, if you did not put it there.");
    const FoundJournal found = read_trusted_journal(entry);
    const std::optional<JournalContents> contents = decode_journal(found.bytes);
    if (!contents) {
        remove_stale_journal(found);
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
    play_back(*contents, found);
}

DirectoryFile::FoundJournal DirectoryFile::read_trusted_journal(const host::Entry& entry)
{
    host::Storage::Handle file;
    try {
        file = storage_.open(place_.folder, journal_, host::OpenMode::ReadExisting);
    } catch (const Failure& failure) {
        // Another user's journal that this one may not read may still hold the only copy
        // of the entries from before a cut-short run.
        if (failure.code() == ErrorCode::DiskWriteProtect)
            refuse(with_reason("belongs to user " + owner_name(entry.identity.owner) + " and cannot be read here", failure),
                   who_can_play_back(entry.identity.owner) + " must run phonsort to restore the old entries of " +
                       place_.shown + " before the file is changed.");
        throw Failure(failure.code(), shown_journal_ + ": cannot open" +
                                          (failure.reason().empty() ? "" : ": " + failure.reason()));
    }
    FoundJournal found;
    try {
        found.identity = explained(shown_journal_ + ": cannot look at it", [&] { return storage_.identity(file); });
        if (!same_file(found.identity, entry.identity))
            refuse("was replaced while it was read", "Run phonsort again.");
        if (found.identity.links != 1)
            refuse("has " + std::to_string(found.identity.links) + " names",
                   "Remove its other names, not the journal, if you did not make them.");
        found.writer_trusted = judge_writer(file, found.identity);
        found.bytes = explained(shown_journal_ + ": cannot read", [&] { return read_whole(file); });
        found.changeable = storage_.may_change(file);
    } catch (...) {
        close_quietly(file);
        throw;
    }
    explained(shown_journal_ + ": cannot close", [&] { storage_.close(file); });
    return found;
}

// Trusted: the running user's own journal (who holds the file open for writing now), and
// one whose owner the user database and the file's access list let write the file now. A
// group the journal or its folder carries proves nothing (a file keeps the group of the
// set-group folder it was made in, and of a group its owner has left).
bool DirectoryFile::judge_writer(host::Storage::Handle journal, const host::FileIdentity& identity)
{
    const bool own = identity.owner == storage_.running_user();
    const host::WriteAccess access = explained(place_.shown + ": cannot look at it", [&] {
        return storage_.could_have_written(*handle_, journal, place_.folder);
    });
    if (access == host::WriteAccess::Yes || own)
        return access == host::WriteAccess::Yes;
    refuse("belongs to user " + owner_name(identity.owner) +
               (access == host::WriteAccess::No ? ", who cannot write " : ", whom this system does not show allowed to write ") +
               place_.shown,
           removal_remedy(identity));
}

// Nothing is written to the file before its journal and the journal's folder are on the
// disk, so a journal that never became complete there (a kill, or a power cut that kept
// some of its sectors) left the file untouched, and is stale. A journal of another version
// may be the only copy of the old entries, and stays. BRIXEL.FON-journal is no other
// program's name; but a link may lead to a file of another name, beside which another
// program keeps its own NAME-journal: that one is left alone.
void DirectoryFile::remove_stale_journal(const FoundJournal& found)
{
    if (is_other_version_journal(found.bytes))
        throw Failure(ErrorCode::PathFileAccessError,
                      shown_journal_ + " was made by another version of phonsort; run that version, or remove it if " +
                          place_.shown + " holds what it should: the journal may be the only copy of its entries "
                                         "from before a run that was cut short.");
    if (journal_ != kJournalName) {
        const std::vector<std::uint8_t> would_hold = explained(place_.shown + ": cannot read it", [&] {
            std::vector<std::uint8_t> start(static_cast<std::size_t>(std::min(storage_.length(*handle_), kDirectoryBytes)));
            start.resize(storage_.read_at(*handle_, 0, start));
            return encode_journal({storage_.length(*handle_), start});
        });
        if (!may_be_cut_journal(found.bytes, would_hold))
            refuse("is no journal of phonsort", "Move it away if another program made it.");
    }
    try {
        storage_.remove(place_.folder, journal_, found.identity);
    } catch (const Failure& failure) {
        throw Failure(failure.code(), shown_journal_ + ", which restores nothing, cannot be removed here" +
                                          (failure.reason().empty() ? "" : " (" + failure.reason() + ")") + ". " +
                                          removal_remedy(found.identity));
    }
    // An empty one may also be one that an earlier run played back and could only empty.
    notices_.push_back(found.bytes.empty() ? shown_journal_ + " was empty (emptied after it was played back, or made by a "
                                                              "run stopped before it wrote anything); it restored "
                                                              "nothing and was removed."
                                           : shown_journal_ + " was left incomplete by a run stopped while it wrote it, "
                                                              "before " + place_.shown + " was changed; it was removed.");
    explained(shown_journal_ + " was removed, but its folder cannot be flushed",
              [&] { storage_.flush_folder(place_.folder); });
}

// A journal played back and left as it is would be played back again by the next run
// that can remove it, over whatever was changed in between. Where the folder forbids the
// removal, the journal is emptied through a handle of its own; where that cannot be had
// either, or the file system keeps the journal as it is, nothing is played back.
void DirectoryFile::play_back(const JournalContents& contents, const FoundJournal& found)
{
    const std::string owner = owner_name(found.identity.owner);
    if (!found.changeable)
        refuse("of user " + owner + " is marked immutable or append-only and could never be removed",
               "Root can lift the mark; then " + lower_first(who_can_play_back(found.identity.owner, found.writer_trusted)) +
                   " can mend " + place_.shown + " by running phonsort.");
    std::optional<host::Storage::Handle> emptier;
    if (!storage_.may_remove(place_.folder, found.identity)) {
        try {
            emptier = storage_.open(place_.folder, journal_, host::OpenMode::WriteExisting);
        } catch (const Failure& failure) {
            refuse(with_reason("belongs to user " + owner + " and can be neither removed nor emptied here", failure),
                   who_can_play_back(found.identity.owner, found.writer_trusted) + " must run phonsort to restore the old entries of " +
                       place_.shown + " before the file is changed.");
        }
    }
    try {
        if (emptier && !same_file(explained(shown_journal_ + ": cannot look at it",
                                            [&] { return storage_.identity(*emptier); }),
                                  found.identity))
            refuse("was replaced while it was read", "Run phonsort again.");
        explained(place_.shown + ": cannot play back " + shown_journal_, [&] {
            storage_.write_at(*handle_, 0, contents.saved);
            if (storage_.length(*handle_) != contents.original_length)
                storage_.set_length(*handle_, contents.original_length);
            storage_.flush(*handle_);
        });
        make_harmless(emptier.value_or(-1), found);
    } catch (...) {
        if (emptier)
            close_quietly(*emptier);
        throw;
    }
    if (emptier)
        explained(shown_journal_ + ": cannot close", [&] { storage_.close(*emptier); });
    notices_.push_back(shown_journal_ + " was played back: " + place_.shown + " holds its old entries again, from "
                                                                              "before a run of user " +
                       owner + " that was cut short.");
}

// Removes a journal that has been played back; where the removal fails, empties it
// through `emptier` (or a handle opened now), so that it restores nothing ever again.
// Where neither can be done, the run stops: the next would play it back again.
void DirectoryFile::make_harmless(host::Storage::Handle emptier, const FoundJournal& found)
{
    const host::FileIdentity& identity = found.identity;
    const std::string played = shown_journal_ + " was played back: " + place_.shown + " holds its old entries again";
    std::optional<Failure> removal;
    try {
        remove_journal(identity);
    } catch (const Failure& failure) {
        removal = failure;
    }
    if (!removal) {
        try {
            storage_.flush_folder(place_.folder);
        } catch (const Failure& failure) {
            throw Failure(failure.code(), with_reason(played + ", and the journal was removed, but its folder cannot be "
                                                               "flushed",
                                                      failure) +
                                              "; should the system stop before it writes the folder, the next run "
                                              "plays the journal back again.");
        }
        return;
    }
    const std::string why = removal->reason();
    const std::string remover = who_can_remove(identity);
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
        throw Failure(removal->code(), with_reason(played + ", but the journal can be neither removed nor emptied", *removal) +
                                           "; have " + remover +
                                           " remove it before the next run, which would play it back again over "
                                           "every change made since.");
    }
    if (own_handle)
        close_quietly(emptier);
    throw Failure(ErrorCode::PathFileAccessError,
                  played + ". The journal cannot be removed here" + (why.empty() ? "" : " (" + why + ")") +
                      ", so it was emptied; have " + remover + " remove it before the next sort.");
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
        // A second name given to the file since the open would be rewritten unseen.
        refuse_more_names();
        explained(place_.shown + ": cannot lock it for the rewrite", [&] { storage_.hold_for_rewrite(*handle_, true); });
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
    } catch (const Failure&) {
        restore_saved_bytes();
        throw;
    }
    keep_journal_unless_named();
    try {
        explained("cannot remove the journal " + shown_journal_, [&] { remove_journal(journal_identity_); });
    } catch (const Failure&) {
        restore_saved_bytes();
        throw;
    }
    rewrite_ = Rewrite::None;
    saved_.clear();
    let_go();
    // Removing the journal was the commit. Should the removal not last, the next open plays
    // the journal back and the file is the old one: never a mix, so nothing is undone here.
    try {
        storage_.flush_folder(place_.folder);
    } catch (const Failure&) {
    }
}

// Another program may have removed or renamed the file during the run. The journal is
// then the only copy of the old entries, and stays; the run stops saying where each is.
void DirectoryFile::keep_journal_unless_named()
{
    host::FileIdentity file;
    host::Entry named;
    try {
        file = explained(place_.shown + ": cannot look at it", [&] { return storage_.identity(*handle_); });
        named = explained(place_.shown + ": cannot look it up", [&] { return storage_.lookup(place_.folder, place_.name); });
    } catch (const Failure&) {
        restore_saved_bytes();
        throw;
    }
    if (named.kind == host::EntryKind::RegularFile && same_file(named.identity, file))
        return;
    rewrite_ = Rewrite::None;
    saved_.clear();
    let_go();
    std::string what;
    if (file.links == 0) {
        what = place_.shown + " was removed by another program during the run, and the sorted entries with it";
    } else {
        const std::string now = storage_.path_of(*handle_);
        what = place_.shown + " was renamed or moved by another program during the run; " +
               (now.empty() ? std::string("the file, wherever it is now,") : now) + " holds the sorted entries";
    }
    if (named.kind != host::EntryKind::Missing)
        what += ", and another file is under its name now";
    throw Failure(ErrorCode::PathFileAccessError,
                  what + ". " + shown_journal_ + ", which was kept, holds the old entries.");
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
    let_go();
}

// Lets other programs write the file again after a rewrite; what cannot be let go now is
// when the file is closed.
void DirectoryFile::let_go()
{
    try {
        storage_.hold_for_rewrite(*handle_, false);
    } catch (const Failure&) {
    }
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

}
