#pragma once

// Storage as a power cut sees it. Every write lands in a page cache; only a flush of a
// file makes its bytes durable, and only a flush of a folder makes that folder's
// creations and removals durable. At any moment the double can say which disks a power
// cut would leave: the durable state, plus any subset of the unflushed writes (each one
// whole, torn at 512-byte sectors in any order, or present only as the new length full of
// zeros), plus a prefix of each folder's unflushed creations and removals.
//
// It is written against the storage contract alone, so it stands for every host: each
// host makes the same calls in the same order, and the contract says what each call makes
// last. A file is named "FOLDER/NAME" or by a name in the current folder; symbolic links
// are fixed, followed once by find_place, which hands out a handle on the folder that the
// file lies in. Every later name is one in such a held folder, and a folder is flushed
// through its handle: only the folder a handle was given for is made durable.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/host.h"

namespace phonsort::testing {

// What a disk holds: every file by its name, and the symbolic links (name, target).
struct Disk {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;
    bool operator<(const Disk& other) const { return std::tie(files, links) < std::tie(other.files, other.links); }
};

class PageCacheStorage final : public host::Storage {
public:
    static constexpr std::size_t kSectorLength = 512;

    // Everything the double knows: enough to build the disks a power cut leaves.
    struct State {
        struct Change {
            bool is_length = false;  // set_length rather than a write
            std::uint64_t offset = 0;  // or the new length
            std::string bytes;
        };
        struct File {
            std::string durable;
            std::string cached;
            std::vector<Change> unflushed;
        };
        struct Entry {
            std::string name;
            std::optional<int> file;  // created, or removed when nothing
        };
        struct Folder {
            std::map<std::string, int> durable;  // name -> file
            std::map<std::string, int> cached;
            std::vector<Entry> unflushed;
        };
        std::map<int, File> files;
        std::map<std::string, Folder> folders;  // by the folder part of a name
        std::map<std::string, std::string> links;
        int next_file = 1;
    };

    explicit PageCacheStorage(const Disk& disk = {})
    {
        state_.links = disk.links;
        for (const auto& [name, bytes] : disk.files) {
            const int file = state_.next_file++;
            state_.files[file] = {bytes, bytes, {}};
            State::Folder& folder = state_.folders[folder_of(name)];
            folder.durable[name] = file;
            folder.cached[name] = file;
        }
    }

    // Called before every call that changes the page cache or the disk, with the call
    // ("write BRIXEL.FON"); a crash point lies before each of them.
    std::function<void(const std::string& call)> before_change;

    const State& state() const { return state_; }

    // What a disk left by a power cut now could hold. `pick` draws a number in [0, n).
    enum class Fate { Lost, Whole, Torn, ZerosOnly };
    using Pick = std::function<std::size_t(std::size_t n)>;
    static Disk after_power_cut(const State& state, const Pick& pick)
    {
        return disk_of(
            state,
            [&](const State::Change& change) {
                return change.is_length ? (pick(2) == 1 ? Fate::Whole : Fate::Lost) : static_cast<Fate>(pick(4));
            },
            pick, [&](std::size_t) { return pick(2) == 1; });
    }
    // The disks every crash point is tried with beside the random ones: only what was
    // flushed; everything (what a kill leaves); and every folder change kept with every
    // unflushed write torn (all but its first sector on the disk) or only zeros.
    static std::vector<Disk> boundary_disks(const State& state)
    {
        auto none = [](std::size_t) { return std::size_t{0}; };
        auto all = [](std::size_t n) { return n - 1; };
        auto all_but_the_first = [](std::size_t sector) { return sector > 0; };
        auto every = [](Fate fate) { return [fate](const State::Change&) { return fate; }; };
        return {disk_of(state, every(Fate::Lost), none, all_but_the_first),
                disk_of(state, every(Fate::Whole), all, all_but_the_first),
                disk_of(state, every(Fate::Torn), all, all_but_the_first),
                disk_of(state, every(Fate::ZerosOnly), all, all_but_the_first)};
    }

    Place find_place(std::string_view name) override
    {
        const auto link = state_.links.find(std::string(name));
        const std::string target = link == state_.links.end() ? std::string(name) : link->second;
        const std::string folder = folder_of(target);
        const Handle handle = next_handle_++;
        handles_[handle] = {-1, folder, true};
        return {handle, folder.empty() ? target : target.substr(folder.size() + 1), target};
    }
    Handle open(Handle folder, std::string_view leaf, host::OpenMode mode) override
    {
        const std::string key = name_in(folder, leaf);
        if (state_.links.count(key))
            throw Failure(ErrorCode::DiskMediaError, "Too many levels of symbolic links");
        State::Folder& entries = state_.folders[folder_of(key)];
        auto found = entries.cached.find(key);
        if (found == entries.cached.end()) {
            if (mode == host::OpenMode::ReadExisting || mode == host::OpenMode::WriteExisting)
                throw Failure(ErrorCode::FileNotFound, "No such file or directory");
            change("create " + key);
            const int file = state_.next_file++;
            state_.files[file] = {};
            found = entries.cached.emplace(key, file).first;
            entries.unflushed.push_back({key, file});
        } else if (mode == host::OpenMode::CreateExclusive) {
            throw Failure(ErrorCode::PathFileAccessError, "File exists");
        }
        const Handle handle = next_handle_++;
        handles_[handle] = {found->second, key, false};
        return handle;
    }
    host::Entry lookup(Handle folder, std::string_view leaf) override
    {
        const std::string key = name_in(folder, leaf);
        if (state_.links.count(key))
            return {host::EntryKind::Other, {}};
        const auto entries = state_.folders.find(folder_of(key));
        if (entries == state_.folders.end())
            return {};
        const auto found = entries->second.cached.find(key);
        if (found == entries->second.cached.end())
            return {};
        return {host::EntryKind::RegularFile, identity_of(found->second)};
    }
    std::size_t read_at(Handle file, std::uint64_t offset, std::span<std::uint8_t> buffer) override
    {
        const std::string& data = file_of(file).cached;
        std::size_t got = 0;
        for (; got < buffer.size() && offset + got < data.size(); ++got)
            buffer[got] = static_cast<std::uint8_t>(data[offset + got]);
        return got;
    }
    void write_at(Handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        State::File& data = file_of(file);
        change("write " + handles_.at(file).name);
        const std::string text(bytes.begin(), bytes.end());
        apply_write(data.cached, offset, text);
        data.unflushed.push_back({false, offset, text});
    }
    std::uint64_t length(Handle file) override { return file_of(file).cached.size(); }
    void set_length(Handle file, std::uint64_t length) override
    {
        State::File& data = file_of(file);
        change("set_length " + handles_.at(file).name);
        data.cached.resize(static_cast<std::size_t>(length), '\0');
        data.unflushed.push_back({true, length, {}});
    }
    void flush(Handle file) override
    {
        State::File& data = file_of(file);
        change("flush " + handles_.at(file).name);
        data.durable = data.cached;
        data.unflushed.clear();
    }
    // Makes durable what was created and removed in the folder the handle holds, and in
    // no other.
    void flush_folder(Handle folder) override
    {
        const std::string name = held_folder(folder);
        change("flush_folder " + (name.empty() ? std::string(".") : name));
        State::Folder& entries = state_.folders[name];
        entries.durable = entries.cached;
        entries.unflushed.clear();
    }
    void lock(Handle) override {}
    void remove(Handle folder, std::string_view leaf, const host::FileIdentity& expected) override
    {
        const std::string key = name_in(folder, leaf);
        State::Folder& entries = state_.folders[folder_of(key)];
        const auto found = entries.cached.find(key);
        if (found == entries.cached.end())
            throw Failure(ErrorCode::FileNotFound, "No such file or directory");
        if (identity_of(found->second) != expected)
            throw Failure(ErrorCode::DiskMediaError, "it was replaced by another file");
        change("remove " + key);
        entries.cached.erase(found);
        entries.unflushed.push_back({key, std::nullopt});
    }
    void close(Handle file) override { handles_.erase(file); }
    host::FileIdentity identity(Handle file) override
    {
        const Open& open = handles_.at(file);
        if (open.folder)
            throw Failure(ErrorCode::DiskMediaError, "a folder is no file of the directory's");
        return identity_of(open.file);
    }

    std::size_t open_handles() const { return handles_.size(); }

private:
    struct Open {
        int file;          // -1 for a folder
        std::string name;  // of the file, or of the folder ("" for the current one)
        bool folder;
    };

    static std::string folder_of(const std::string& name)
    {
        const std::size_t slash = name.rfind('/');
        return slash == std::string::npos ? std::string() : name.substr(0, slash);
    }
    static void apply_write(std::string& data, std::uint64_t offset, const std::string& bytes)
    {
        const std::size_t at = static_cast<std::size_t>(offset);
        if (data.size() < at + bytes.size())
            data.resize(at + bytes.size(), '\0');
        data.replace(at, bytes.size(), bytes);
    }

    // A disk from the durable state: each unflushed change gets its fate from `fate`, a
    // torn write keeps the sectors (counted from its first) that `lands` says, and each
    // folder keeps the first `prefix(n + 1)` of its n unflushed creations and removals.
    static Disk disk_of(const State& state, const std::function<Fate(const State::Change&)>& fate, const Pick& prefix,
                        const std::function<bool(std::size_t sector)>& lands)
    {
        std::map<int, std::string> contents;
        for (const auto& [file, data] : state.files) {
            std::string bytes = data.durable;
            for (const State::Change& change : data.unflushed) {
                const Fate chosen_fate = fate(change);
                if (chosen_fate == Fate::Lost)
                    continue;
                if (change.is_length) {
                    bytes.resize(static_cast<std::size_t>(change.offset), '\0');
                    continue;
                }
                const std::size_t end = static_cast<std::size_t>(change.offset) + change.bytes.size();
                if (chosen_fate == Fate::Whole) {
                    apply_write(bytes, change.offset, change.bytes);
                    continue;
                }
                // Torn or zeros only: the new length lasts, holding zeros where nothing landed.
                if (bytes.size() < end)
                    bytes.resize(end, '\0');
                if (chosen_fate == Fate::ZerosOnly)
                    continue;
                const std::size_t first_sector = static_cast<std::size_t>(change.offset) / kSectorLength;
                for (std::size_t sector = first_sector; sector * kSectorLength < end; ++sector) {
                    if (!lands(sector - first_sector))
                        continue;
                    const std::size_t from = std::max<std::size_t>(sector * kSectorLength, change.offset);
                    const std::size_t to = std::min(end, (sector + 1) * kSectorLength);
                    bytes.replace(from, to - from, change.bytes.substr(from - change.offset, to - from));
                }
            }
            contents[file] = bytes;
        }
        Disk disk;
        disk.links = state.links;
        for (const auto& [name, folder] : state.folders) {
            std::map<std::string, int> entries = folder.durable;
            const std::size_t kept = prefix(folder.unflushed.size() + 1);
            for (std::size_t i = 0; i < kept; ++i) {
                if (folder.unflushed[i].file)
                    entries[folder.unflushed[i].name] = *folder.unflushed[i].file;
                else
                    entries.erase(folder.unflushed[i].name);
            }
            for (const auto& [entry, file] : entries)
                disk.files[entry] = contents[file];
        }
        return disk;
    }

    static host::FileIdentity identity_of(int file)
    {
        return {.owner = 0, .links = 1, .device = 1, .inode = static_cast<std::uint64_t>(file)};
    }
    // The folder a handle holds; any other handle is refused, as a file is by the system.
    std::string held_folder(Handle folder) const
    {
        const auto found = handles_.find(folder);
        if (found == handles_.end() || !found->second.folder)
            throw Failure(ErrorCode::DiskMediaError, "Not a directory");
        return found->second.name;
    }
    // A name in a held folder: one part, as every host takes it.
    std::string name_in(Handle folder, std::string_view leaf) const
    {
        const std::string name = held_folder(folder);
        if (leaf.empty() || leaf.find('/') != std::string_view::npos)
            throw Failure(ErrorCode::DiskMediaError, "Invalid argument");
        return name.empty() ? std::string(leaf) : name + "/" + std::string(leaf);
    }
    State::File& file_of(Handle file)
    {
        const Open& open = handles_.at(file);
        if (open.folder)
            throw Failure(ErrorCode::DiskMediaError, "Is a directory");
        return state_.files.at(open.file);
    }
    void change(const std::string& call)
    {
        if (before_change)
            before_change(call);
    }

    State state_;
    std::map<Handle, Open> handles_;
    Handle next_handle_ = 3;
};

}
