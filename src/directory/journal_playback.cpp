// The journal found beside the directory file: judged, played back, and made harmless.

#include "directory/directory_file.h"

#include <algorithm>

#include "directory/explained_failure.h"
#include "directory/rollback_journal.h"

namespace phonsort {

namespace {
constexpr std::uint64_t kLargestJournal = kJournalHeaderLength + kDirectoryBytes + kJournalTrailerLength;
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

}
