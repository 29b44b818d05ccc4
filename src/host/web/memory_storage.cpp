/*
 * Keeps whole files as byte vectors in memory and hands out numbered handles to them. One map
 * leads from names to files and another from open handles to the same files. Ownership is shared
 * between the two, so a file that is removed or replaced by name lives on for handles already open
 * on it. Reading, writing and sizing need only the handle, while opening, looking up and removing
 * also check the folder. A refusal is thrown as a Failure before any stored file is touched.
 */
#include "host/web/memory_storage.h"

#include <algorithm>

namespace phonsort::host::web {

std::shared_ptr<MemoryStorage::File> MemoryStorage::make_file()
{
    auto file = std::make_shared<File>();
    // Numbers count up and are not used again, so a new file under an old name can be told from
    // the one before it; remove relies on this.
    file->inode = next_inode_++;
    return file;
}

void MemoryStorage::check_name(std::string_view name)
{
    if (name.empty() || name.find('/') != std::string_view::npos)
        throw Failure(ErrorCode::PathNotFound, std::string(name) + ": the page keeps its files in one folder");
}

void MemoryStorage::check_folder(Handle folder)
{
    if (folder != kFolder)
        throw Failure(ErrorCode::BadFileMode, "Bad file descriptor");
}

Storage::Place MemoryStorage::find_place(std::string_view name)
{
    check_name(name);
    return {kFolder, std::string(name), std::string(name)};
}

MemoryStorage::Handle MemoryStorage::open(Handle folder, std::string_view name, OpenMode mode)
{
    check_folder(folder);
    check_name(name);
    auto found = files_.find(name);
    std::shared_ptr<File> file;
    switch (mode) {
    case OpenMode::ReadExisting:
    case OpenMode::WriteExisting:
        if (found == files_.end())
            throw Failure(ErrorCode::FileNotFound, "No such file");
        file = found->second;
        break;
    case OpenMode::CreateExclusive:
        if (found != files_.end())
            throw Failure(ErrorCode::PathFileAccessError, "File exists");
        file = files_.emplace(std::string(name), make_file()).first->second;
        // A file just made counts as changed even if nothing is ever written to it.
        file->changed = true;
        break;
    case OpenMode::ReadWriteOrCreate:
        if (found == files_.end()) {
            file = files_.emplace(std::string(name), make_file()).first->second;
            file->changed = true;
        } else {
            file = found->second;
        }
        break;
    }
    // Reached only when the open has succeeded, in the reading mode as well. Closing the file does
    // not clear it; mark_unchanged does.
    opened_since_mark_ = true;
    // Handles start at 3, above kFolder, and are not given out again, so a closed handle is
    // refused instead of reaching some other file.
    const Handle handle = next_handle_++;
    handles_.emplace(handle, std::move(file));
    return handle;
}

Entry MemoryStorage::lookup(Handle folder, std::string_view name)
{
    check_folder(folder);
    const auto found = files_.find(name);
    // A missing name is an ordinary answer here, an empty Entry, where open and remove throw.
    if (found == files_.end())
        return {};
    Entry entry{EntryKind::RegularFile, {}};
    entry.identity.inode = found->second->inode;
    return entry;
}

MemoryStorage::File& MemoryStorage::file_of(Handle file)
{
    const auto found = handles_.find(file);
    if (found == handles_.end())
        throw Failure(ErrorCode::BadFileMode, "Bad file descriptor");
    return *found->second;
}

std::size_t MemoryStorage::read_at(Handle handle, std::uint64_t offset, std::span<std::uint8_t> buffer)
{
    const File& file = file_of(handle);
    // Reading at or past the end gives 0 bytes. The test also keeps the subtraction below from
    // wrapping. With 10 bytes held, offset 8 and a buffer of 4, the count is min(4, 2) = 2.
    if (offset >= file.bytes.size())
        return 0;
    const std::size_t count = std::min<std::size_t>(buffer.size(), file.bytes.size() - static_cast<std::size_t>(offset));
    std::copy_n(file.bytes.begin() + static_cast<std::ptrdiff_t>(offset), count, buffer.begin());
    return count;
}

void MemoryStorage::write_at(Handle handle, std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    File& file = file_of(handle);
    // Compared by subtraction because offset plus size could overflow. Filling the file exactly to
    // kCapacity is allowed; 2 bytes at kCapacity - 1 are refused, since 2 > 1.
    if (offset > kCapacity || bytes.size() > kCapacity - offset)
        throw Failure(ErrorCode::DiskFull, "No space left in the page's memory");
    const std::size_t end = static_cast<std::size_t>(offset) + bytes.size();
    // Only ever lengthens the file, with zeros in any gap: 2 bytes written at offset 6 of a 4-byte
    // file make it 8 long, with bytes 4 and 5 zero.
    if (end > file.bytes.size())
        file.bytes.resize(end, 0);
    std::copy(bytes.begin(), bytes.end(), file.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    file.changed = true;
}

std::uint64_t MemoryStorage::length(Handle handle)
{
    return file_of(handle).bytes.size();
}

void MemoryStorage::set_length(Handle handle, std::uint64_t length)
{
    File& file = file_of(handle);
    if (length > kCapacity)
        throw Failure(ErrorCode::DiskFull, "No space left in the page's memory");
    // Setting the length the file already has leaves its changed mark as it was.
    if (length != file.bytes.size()) {
        file.bytes.resize(static_cast<std::size_t>(length), 0);
        file.changed = true;
    }
}

void MemoryStorage::remove(Handle folder, std::string_view name, const FileIdentity& expected)
{
    check_folder(folder);
    const auto found = files_.find(name);
    if (found == files_.end())
        throw Failure(ErrorCode::FileNotFound, "No such file");
    // The name may have passed to another file since the caller learned the identity; only the
    // file meant is removed.
    if (found->second->inode != expected.inode)
        throw Failure(ErrorCode::DiskMediaError, "it was replaced by another file");
    files_.erase(found);
}

void MemoryStorage::close(Handle file)
{
    if (handles_.erase(file) == 0)
        throw Failure(ErrorCode::BadFileMode, "Bad file descriptor");
}

FileIdentity MemoryStorage::identity(Handle handle)
{
    FileIdentity identity;
    identity.inode = file_of(handle).inode;
    return identity;
}

void MemoryStorage::put(const std::string& name, std::vector<std::uint8_t> bytes)
{
    auto file = make_file();
    file->bytes = std::move(bytes);
    // The name gets a new File with a new inode and a clear changed mark; handles open on the old
    // one keep the old bytes.
    files_[name] = std::move(file);
    // A file from outside has no journal of ours: one left by an earlier run would undo
    // this file with another's records.
    if (journal_of_)
        files_.erase(journal_of_(name));
}

const std::vector<std::uint8_t>& MemoryStorage::bytes(const std::string& name) const
{
    // Static because a reference is returned. A missing file and an empty one look alike here;
    // exists tells them apart.
    static const std::vector<std::uint8_t> kNone;
    const auto found = files_.find(name);
    return found == files_.end() ? kNone : found->second->bytes;
}

bool MemoryStorage::changed(const std::string& name) const
{
    const auto found = files_.find(name);
    return found != files_.end() && found->second->changed;
}

void MemoryStorage::mark_unchanged()
{
    for (auto& [name, file] : files_)
        file->changed = false;
    opened_since_mark_ = false;
}

}
