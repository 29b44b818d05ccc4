#pragma once

// A fresh folder under the temporary directory, removed with everything in it at the end;
// and a real file's bytes read and written whole. The Linux and the Windows unit tests share
// it: standard C++, but for what a Windows file's links are.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace phonsort::testing {

class ScratchFolder {
public:
    // The folder's name is the prefix and a random part; it is made, never reused, so that
    // a folder someone else placed under the temporary directory is not taken for ours.
    // Throws when no folder can be made: a test must not go on in a folder it does not own.
    explicit ScratchFolder(const std::string& prefix = "phonsort-test")
    {
        namespace fs = std::filesystem;
        static std::atomic<std::uint64_t> made{0};
        std::mt19937_64 pick(std::random_device{}() ^
                             static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                             (made.fetch_add(1) << 32));
        const fs::path under = fs::temp_directory_path();
        std::error_code error;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path candidate = under / (prefix + "-" + std::to_string(pick() % 100000000000u));
            // True only when this call made it: a name already there is tried no further.
            if (fs::create_directory(candidate, error)) {
                fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
                path_ = candidate.string();
                return;
            }
        }
        throw std::runtime_error("no scratch folder under " + under.string() + ": " + error.message());
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        give_back_rights(path_);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    enum class Kind { Folder, OnlyName, Other };

    // A real folder, a plain file with no other name, or something else (a link, a file
    // with names elsewhere, what cannot be looked at).
    static Kind kind_of(const std::filesystem::directory_entry& entry)
    {
#ifdef _WIN32
        // The standard library sees neither links nor a file's other names here.
        const HANDLE handle = CreateFileW(entry.path().c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                          nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return Kind::Other;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool known = GetFileInformationByHandle(handle, &info);
        CloseHandle(handle);
        if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return Kind::Other;
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return Kind::Folder;
        return info.nNumberOfLinks == 1 ? Kind::OnlyName : Kind::Other;
#else
        namespace fs = std::filesystem;
        std::error_code ignored;
        const fs::file_status status = entry.symlink_status(ignored);
        if (fs::is_directory(status))
            return Kind::Folder;
        if (fs::is_regular_file(status) && entry.hard_link_count(ignored) == 1)
            return Kind::OnlyName;
        return Kind::Other;
#endif
    }

    // A test may have taken the write right away from a folder (or, on Windows, made a file
    // read-only); both stop the removal. Links are not followed, and a file with other
    // names is left alone: its rights are not only this folder's.
    static void give_back_rights(const std::filesystem::path& folder)
    {
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
        std::error_code listing;
        for (fs::directory_iterator entry(folder, listing), end; !listing && entry != end; entry.increment(listing)) {
            const Kind kind = kind_of(*entry);
            if (kind == Kind::Folder)
                give_back_rights(entry->path());
            else if (kind == Kind::OnlyName)
                fs::permissions(entry->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
        }
    }

    std::string path_;
};

// A real file's bytes, or nothing when it cannot be read.
inline std::optional<std::string> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}
