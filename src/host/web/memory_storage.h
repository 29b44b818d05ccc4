#pragma once

// The page's files: kept in the page's memory, one folder, no links and no owners. The page
// puts the directory file in before a run and takes it out after; what the program writes
// beside it (its journal) never leaves the page.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace phonsort::host::web {

class MemoryStorage final : public Storage {
public:
    // The most a file may hold; writing past it is a full disk.
    static constexpr std::uint64_t kCapacity = 64u << 20;

    // The page's one folder; its handle is the only one find_place gives.
    static constexpr Handle kFolder = 2;

    Place find_place(std::string_view name) override;
    Handle open(Handle folder, std::string_view name, OpenMode mode) override;
    Entry lookup(Handle folder, std::string_view name) override;
    std::size_t read_at(Handle file, std::uint64_t offset, std::span<std::uint8_t> buffer) override;
    void write_at(Handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    std::uint64_t length(Handle file) override;
    void set_length(Handle file, std::uint64_t length) override;
    void flush(Handle) override {}
    void flush_folder(Handle folder) override { check_folder(folder); }
    void lock(Handle) override {}
    void remove(Handle folder, std::string_view name, const FileIdentity& expected) override;
    void close(Handle file) override;
    FileIdentity identity(Handle file) override;

    // The core's rule that names a file's journal (make_hosts hands it over; no journal
    // is there before a run has been made).
    void set_journal_rule(std::function<std::string(const std::string&)> journal_of)
    {
        journal_of_ = std::move(journal_of);
    }
    // For the page: a file's bytes put in whole (replacing what was there, and dropping a
    // journal left beside it), taken out, and whether a run has changed it since.
    void put(const std::string& name, std::vector<std::uint8_t> bytes);
    bool exists(const std::string& name) const { return files_.contains(name); }
    const std::vector<std::uint8_t>& bytes(const std::string& name) const;
    bool changed(const std::string& name) const;
    void mark_unchanged();
    std::size_t open_handles() const { return handles_.size(); }
    // Whether a file has been opened since mark_unchanged: a run that has begun on its file.
    bool opened_since_mark() const { return opened_since_mark_; }

private:
    struct File {
        std::vector<std::uint8_t> bytes;
        std::uint64_t inode = 0;
        bool changed = false;
    };
    File& file_of(Handle file);
    static void check_name(std::string_view name);
    static void check_folder(Handle folder);
    std::shared_ptr<File> make_file();

    std::map<std::string, std::shared_ptr<File>, std::less<>> files_;
    std::map<Handle, std::shared_ptr<File>> handles_;
    Handle next_handle_ = 3;
    std::uint64_t next_inode_ = 1;
    bool opened_since_mark_ = false;
    std::function<std::string(const std::string&)> journal_of_;
};

}
