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
}

DirectoryFile::DirectoryFile(host::Storage& storage) : storage_(storage) {}

void DirectoryFile::open_directory_file()
{
    const host::Storage::Handle file = storage_.open(kFileName, host::OpenMode::ReadWriteOrCreate);
    handle_ = file;
    try {
        storage_.lock(file);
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

void DirectoryFile::recover_from_journal()
{
    const host::EntryKind kind = storage_.lookup(kJournalName);
    if (kind == host::EntryKind::Missing)
        return;
    // Something else under the journal's name (a link, a folder) is left alone, and so is the file.
    if (kind != host::EntryKind::RegularFile)
        throw Failure(ErrorCode::PathFileAccessError, "journal name taken by something else");

    const host::Storage::Handle journal = storage_.open(kJournalName, host::OpenMode::ReadExisting);
    std::vector<std::uint8_t> bytes;
    try {
        // Only a journal that the directory's owner could have written, under this one
        // name, is played back: in a shared folder anyone may plant a file here.
        const host::FileIdentity journal_identity = storage_.identity(journal);
        if (journal_identity.links != 1 || journal_identity.owner != storage_.identity(*handle_).owner)
            throw Failure(ErrorCode::PathFileAccessError, "journal not written by the directory's owner");
        bytes = read_whole(journal);
    } catch (...) {
        close_quietly(journal);
        throw;
    }
    storage_.close(journal);

    if (const std::optional<JournalContents> contents = decode_journal(bytes)) {
        // The rewrite never changes the length of a file of 200 records or more.
        const std::uint64_t length = storage_.length(*handle_);
        if (contents->original_length >= kDirectoryBytes && contents->original_length != length)
            throw Failure(ErrorCode::PathFileAccessError, "journal does not belong to this file");
        storage_.write_at(*handle_, 0, contents->saved);
        if (storage_.length(*handle_) != contents->original_length)
            storage_.set_length(*handle_, contents->original_length);
        storage_.flush(*handle_);
    }
    storage_.remove(kJournalName);
    storage_.flush_folder();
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
        throw Failure(ErrorCode::BadRecordNumber);
    if (record_number < 0)
        throw Failure(ErrorCode::IllegalFunctionCall);
    if (!handle_)
        throw Failure(ErrorCode::BadFileMode);
}

void DirectoryFile::read_record(int record_number)
{
    check_record_number(record_number);
    const std::size_t got = storage_.read_at(*handle_, record_offset(record_number), buffer_);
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
        storage_.write_at(*handle_, record_offset(record_number), buffer_);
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
        throw Failure(ErrorCode::BadFileMode);
    original_length_ = storage_.length(*handle_);
    saved_.assign(static_cast<std::size_t>(std::min(original_length_, kDirectoryBytes)), 0);
    saved_.resize(storage_.read_at(*handle_, 0, saved_));
    original_length_ = std::max<std::uint64_t>(original_length_, saved_.size());

    const std::vector<std::uint8_t> journal_bytes = encode_journal({original_length_, saved_});
    const host::Storage::Handle journal = storage_.open(kJournalName, host::OpenMode::CreateExclusive);
    try {
        try {
            storage_.write_at(journal, 0, journal_bytes);
            storage_.flush(journal);
        } catch (...) {
            close_quietly(journal);
            throw;
        }
        storage_.close(journal);
        storage_.flush_folder();
    } catch (...) {
        // BRIXEL.FON has not been touched; a journal left behind is incomplete or harmless.
        try {
            storage_.remove(kJournalName);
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
        storage_.flush(*handle_);
        storage_.remove(kJournalName);
    } catch (const Failure&) {
        restore_saved_bytes();
        throw;
    }
    rewrite_ = Rewrite::None;
    saved_.clear();
    // Removing the journal was the commit. Should the removal not last, the next open plays
    // the journal back and the file is the old one: never a mix, so nothing is undone here.
    try {
        storage_.flush_folder();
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
        storage_.remove(kJournalName);
        storage_.flush_folder();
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
    storage_.close(file);
}

int first_byte_code(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        throw Failure(ErrorCode::IllegalFunctionCall);
    return bytes[0];
}

int decode_int16(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 2)
        throw Failure(ErrorCode::IllegalFunctionCall);
    const int value = bytes[0] + 256 * bytes[1];
    return value >= 32768 ? value - 65536 : value;
}

}
