#include "directory/directory_file.h"

#include <algorithm>

#include "directory/explained_failure.h"
#include "directory/rollback_journal.h"

namespace phonsort {

namespace {

std::uint64_t record_offset(int record_number)
{
    return static_cast<std::uint64_t>(record_number - 1) * kRecordLength;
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
