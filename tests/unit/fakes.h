#pragma once

// Fake hosts for driving the core in tests: every one shows what was done to it. The
// console, printer and keys can be told to fail here; storage fails through one hook,
// FailingStorage, put in front of any storage.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/program.h"
#include "host/host.h"

namespace phonsort::testing {

// Keeps what it is shown: the last screen, the first one drawn at once (the menu's), the
// last one that showed anything (the one read before the restoring clear) and the restored
// one, and counts each kind of presentation. With `keeps_screens` off it only counts (the
// benchmark's runs with no display at all); with `frames_due` off no frame is ever due.
class FakeDisplay final : public host::Display {
public:
    void present(const host::ScreenImage& screen, host::Presentation when) override
    {
        ++(when == host::Presentation::Now ? forced_presents : due_presents);
        if (!keeps_screens)
            return;
        last = screen;
        if (std::any_of(screen.cells.begin(), screen.cells.end(), [](const host::Cell& cell) { return cell != host::Cell{}; }))
            last_shown = screen;
        if (when == host::Presentation::Now && !first_forced)
            first_forced = screen;
    }
    bool frame_due() override { return frames_due; }
    void restore(const host::ScreenImage& screen) override
    {
        ++restores;
        if (!keeps_screens)
            return;
        last = screen;
        restored = screen;
    }
    bool keeps_screens = true;
    bool frames_due = true;
    host::ScreenImage last;
    host::ScreenImage last_shown;
    std::optional<host::ScreenImage> first_forced;
    std::optional<host::ScreenImage> restored;
    int forced_presents = 0;
    int due_presents = 0;
    int restores = 0;
};

// Thrown when the program waits for a key that the test never gave.
struct NoMoreKeys {};

class FakeKeys final : public host::KeySource {
public:
    void type(const std::string& keys)
    {
        for (char key : keys)
            pending.emplace_back(1, key);
    }
    void type_extended(host::Scan scan) { pending.push_back(host::extended_key(scan)); }

    void take_keys(std::deque<host::KeyString>& queue) override
    {
        while (!pending.empty()) {
            queue.push_back(pending.front());
            pending.pop_front();
        }
    }
    void wait_for_input() override
    {
        ++waits;
        if (pending.empty() && !break_pending && !terminate)
            throw NoMoreKeys{};
    }
    bool take_break() override
    {
        const bool was = break_pending;
        break_pending = false;
        return was;
    }
    bool termination_requested() override { return terminate || (ending && ending()); }

    std::deque<host::KeyString> pending;
    bool break_pending = false;
    bool terminate = false;
    // Asked at every look for a request to end, beside `terminate`: a test's own rule of
    // when the run is asked to end (after so many reads, once the sort is so far).
    std::function<bool()> ending;
    int waits = 0;
};

class FakeTone final : public host::Tone {
public:
    void start(double frequency_hz, std::chrono::nanoseconds length) override
    {
        starts.push_back({frequency_hz, length});
    }
    void stop() override { ++stops; }
    struct Start {
        double frequency_hz;
        std::chrono::nanoseconds length;
    };
    std::vector<Start> starts;
    int stops = 0;
};

class FakeClock final : public host::Clock {
public:
    std::chrono::nanoseconds monotonic() override { return now; }
    void sleep_for(std::chrono::nanoseconds length) override
    {
        sleeps.push_back(length);
        if (length > std::chrono::nanoseconds::zero())
            now += length;
    }
    host::CalendarDate today() override
    {
        ++date_reads;
        return date;
    }
    std::chrono::nanoseconds now{std::chrono::seconds(1000)};
    std::vector<std::chrono::nanoseconds> sleeps;
    host::CalendarDate date{1985, 10, 9};
    int date_reads = 0;
};

class FakePrinterPort final : public host::PrinterPort {
public:
    bool present() override { return has_port; }
    void initialize() override { ++initializations; }
    std::uint8_t print_byte(std::uint8_t byte) override
    {
        ++sends;
        if (fail_at_send && sends >= *fail_at_send)
            return fail_status;
        bytes.push_back(static_cast<char>(byte));
        return ok_status;
    }
    // The bytes one by one, as the contract's own loop offers them; counts the calls.
    Printed print_bytes(std::span<const std::uint8_t> run) override
    {
        ++blocks;
        return PrinterPort::print_bytes(run);
    }
    std::uint8_t close() override
    {
        ++closes;
        return 0;
    }
    bool has_port = true;
    std::string bytes;
    int sends = 0;
    int blocks = 0;
    int initializations = 0;
    int closes = 0;
    std::uint8_t ok_status = host::kPrinterReady;
    std::optional<int> fail_at_send;
    std::uint8_t fail_status = host::kPrinterTimeOut;
};

// Files in memory under their names in one folder; FailingStorage makes its calls fail.
class FakeStorage final : public host::Storage {
public:
    struct Call {
        std::string what;
        std::string name;
    };

    // A link leads to a name with a folder ("/a/DIAL.DAT"): names in that folder carry it.
    Place find_place(std::string_view name) override
    {
        const auto found = links.find(std::string(name));
        const std::string target = found == links.end() ? std::string(name) : found->second;
        const std::size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        const Handle handle = next_handle++;
        open_handles[handle] = folder.empty() ? "." : folder;
        folders[handle] = folder;
        return {handle, target.substr(folder.size()), target};
    }
    Handle open(Handle folder, std::string_view leaf, host::OpenMode mode) override
    {
        const std::string key = in(folder, leaf);
        const std::string_view name = key;
        check("open", name);
        auto found = files.find(key);
        switch (mode) {
        case host::OpenMode::ReadWriteOrCreate:
            if (found == files.end())
                files[key] = {};
            break;
        case host::OpenMode::ReadExisting:
        case host::OpenMode::WriteExisting:
            if (found == files.end())
                throw Failure(ErrorCode::DiskMediaError);
            if (unreadable.count(key) || (mode == host::OpenMode::WriteExisting && unwritable.count(key)))
                throw Failure(ErrorCode::DiskWriteProtect, "Permission denied");
            break;
        case host::OpenMode::CreateExclusive:
            if (found != files.end())
                throw Failure(ErrorCode::PathFileAccessError);
            files[key] = {};
            break;
        }
        const Handle handle = next_handle++;
        open_handles[handle] = key;
        return handle;
    }
    host::Entry lookup(Handle folder, std::string_view leaf) override
    {
        const std::string name = in(folder, leaf);
        check("lookup", name);
        if (others.count(name))
            return {host::EntryKind::Other, {}};
        if (!files.count(name))
            return {};
        return {host::EntryKind::RegularFile, identity_of(name)};
    }
    std::size_t read_at(Handle file, std::uint64_t offset, std::span<std::uint8_t> buffer) override
    {
        const std::string& data = files.at(name_of(file));
        check("read", name_of(file));
        std::size_t got = 0;
        for (; got < buffer.size() && offset + got < data.size(); ++got)
            buffer[got] = static_cast<std::uint8_t>(data[offset + got]);
        read_bytes[name_of(file)] += got;
        return got;
    }
    void write_at(Handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        check("write", name_of(file));
        std::string& data = files.at(name_of(file));
        if (data.size() < offset + bytes.size())
            data.resize(offset + bytes.size(), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            data[offset + i] = static_cast<char>(bytes[i]);
        written_bytes[name_of(file)] += bytes.size();
    }
    std::uint64_t length(Handle file) override
    {
        check("length", name_of(file));
        return files.at(name_of(file)).size();
    }
    void set_length(Handle file, std::uint64_t length) override
    {
        check("set_length", name_of(file));
        files.at(name_of(file)).resize(length, '\0');
    }
    void flush(Handle file) override { check("flush", name_of(file)); }
    void flush_folder(Handle folder) override { check("flush_folder", name_of(folder)); }
    void lock(Handle file) override
    {
        check("lock", name_of(file));
        if (locked_elsewhere.count(name_of(file)))
            throw Failure(ErrorCode::PathFileAccessError);
    }
    void remove(Handle folder, std::string_view leaf, const host::FileIdentity& expected) override
    {
        const std::string name = in(folder, leaf);
        check("remove", name);
        if (!files.count(name))
            throw Failure(ErrorCode::DiskMediaError);
        if (identity_of(name).inode != expected.inode)
            throw Failure(ErrorCode::DiskMediaError, "it was replaced by another file");
        files.erase(name);
    }
    bool may_remove(Handle, const host::FileIdentity&) override { return !folder_forbids_removal; }
    void close(Handle file) override
    {
        const std::string name = name_of(file);
        open_handles.erase(file);
        folders.erase(file);
        check("close", name);
    }

    host::FileIdentity identity(Handle file) override
    {
        check("identity", name_of(file));
        return identity_of(name_of(file));
    }
    // The file's owner, and the users in `writers`, could have written any file; those in
    // `perhaps_writers` perhaps.
    host::WriteAccess could_have_written(Handle file, Handle made, Handle) override
    {
        const std::uint64_t maker = identity(made).owner;
        if (maker == identity(file).owner || writers.count(maker) != 0)
            return host::WriteAccess::Yes;
        return perhaps_writers.count(maker) ? host::WriteAccess::Unknown : host::WriteAccess::No;
    }
    std::uint64_t running_user() override { return runner; }
    bool runs_as_administrator() override { return administrator; }
    std::string user_name(std::uint64_t user) override
    {
        const auto found = user_names.find(user);
        return found == user_names.end() ? std::to_string(user) : found->second;
    }

    std::string name_of(Handle file) const { return open_handles.at(file); }
    host::FileIdentity identity_of(const std::string& name) const
    {
        const auto found = identities.find(name);
        return found == identities.end() ? host::FileIdentity{.owner = runner} : found->second;
    }

    std::map<std::string, std::string> files;
    // The bytes read from and written to each file, by its name.
    std::map<std::string, std::size_t> read_bytes;
    std::map<std::string, std::size_t> written_bytes;
    std::map<std::string, bool> locked_elsewhere;
    std::map<std::string, bool> others;
    std::map<Handle, std::string> open_handles;
    std::map<std::string, host::FileIdentity> identities;
    std::set<std::uint64_t> writers;
    std::set<std::uint64_t> perhaps_writers;
    std::uint64_t runner = 0;  // the user the run is, who owns the files it makes
    bool administrator = false;
    std::map<std::uint64_t, std::string> user_names;
    std::map<std::string, std::string> links;  // a name and the name it leads to
    std::map<Handle, std::string> folders;     // a held folder and what its names begin with
    std::set<std::string> unreadable;          // files this user may not open
    std::set<std::string> unwritable;          // files this user may not open for writing
    bool folder_forbids_removal = false;
    std::vector<Call> calls;

private:
    std::string in(Handle folder, std::string_view leaf) const
    {
        const auto found = folders.find(folder);
        return (found == folders.end() ? std::string() : found->second) + std::string(leaf);
    }
    void check(const std::string& what, std::string_view name) { calls.push_back({what, std::string(name)}); }
    Handle next_handle = 3;
};

// Forwards every call to another storage and shows each one to `hook` first ("write
// BRIXEL.FON", "flush_folder ." for the folder that holds it, "/a/" for one elsewhere); a close
// is shown after it is done, since a close that fails has still closed its handle. The
// hook may throw a failure, or end the process, in place of the call.
class ForwardingStorage : public host::Storage {
public:
    struct Call {
        std::string_view what;
        const std::string& name;
        Handle file = -1;
        std::uint64_t offset = 0;
        std::span<const std::uint8_t> bytes{};
    };
    explicit ForwardingStorage(host::Storage& inner) : inner_(inner) {}

    Place find_place(std::string_view name) override
    {
        show({"find_place", std::string(name)});
        Place place = inner_.find_place(name);
        const std::size_t slash = place.shown.rfind('/');
        folders_[place.folder] = slash == std::string::npos ? "" : place.shown.substr(0, slash + 1);
        names_[place.folder] = slash == std::string::npos ? "." : place.shown.substr(0, slash + 1);
        return place;
    }
    Handle open(Handle folder, std::string_view leaf, host::OpenMode mode) override
    {
        const std::string name = folders_[folder] + std::string(leaf);
        show({"open", name});
        const Handle file = inner_.open(folder, leaf, mode);
        names_[file] = name;
        return file;
    }
    host::Entry lookup(Handle folder, std::string_view leaf) override
    {
        show({"lookup", folders_[folder] + std::string(leaf)});
        return inner_.lookup(folder, leaf);
    }
    std::size_t read_at(Handle file, std::uint64_t offset, std::span<std::uint8_t> buffer) override
    {
        show({"read", names_[file], file, offset});
        return inner_.read_at(file, offset, buffer);
    }
    void write_at(Handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        show({"write", names_[file], file, offset, bytes});
        inner_.write_at(file, offset, bytes);
    }
    std::uint64_t length(Handle file) override
    {
        show({"length", names_[file], file});
        return inner_.length(file);
    }
    void set_length(Handle file, std::uint64_t length) override
    {
        show({"set_length", names_[file], file, length});
        inner_.set_length(file, length);
    }
    void flush(Handle file) override
    {
        show({"flush", names_[file], file});
        inner_.flush(file);
    }
    void flush_folder(Handle folder) override
    {
        show({"flush_folder", names_[folder], folder});
        inner_.flush_folder(folder);
    }
    void lock(Handle file) override
    {
        show({"lock", names_[file], file});
        inner_.lock(file);
    }
    void remove(Handle folder, std::string_view leaf, const host::FileIdentity& expected) override
    {
        show({"remove", folders_[folder] + std::string(leaf)});
        inner_.remove(folder, leaf, expected);
    }
    bool may_remove(Handle folder, const host::FileIdentity& entry) override { return inner_.may_remove(folder, entry); }
    void close(Handle file) override
    {
        const std::string name = names_[file];
        names_.erase(file);
        folders_.erase(file);
        inner_.close(file);
        show({"close", name, file});
    }
    host::FileIdentity identity(Handle file) override
    {
        show({"identity", names_[file], file});
        return inner_.identity(file);
    }
    host::WriteAccess could_have_written(Handle file, Handle made, Handle folder) override
    {
        show({"could_have_written", names_[made], made});
        return inner_.could_have_written(file, made, folder);
    }
    std::uint64_t running_user() override { return inner_.running_user(); }
    bool runs_as_administrator() override { return inner_.runs_as_administrator(); }
    std::string user_name(std::uint64_t user) override { return inner_.user_name(user); }
    void share_ownership(Handle copy, Handle original) override
    {
        show({"share_ownership", names_[copy], copy});
        inner_.share_ownership(copy, original);
    }

    std::function<void(const Call&)> hook;
    host::Storage& inner() { return inner_; }

private:
    void show(const Call& call)
    {
        if (hook)
            hook(call);
    }
    host::Storage& inner_;
    std::map<Handle, std::string> names_;
    std::map<Handle, std::string> folders_;  // what the names in a held folder begin with
};

enum class Persistence { Once, FromThenOn };

// The one way to make storage calls fail: forwards to another storage and makes a call fail
// before it does anything, chosen by its number (`fail_at`, counted from 1; once or from
// then on) or by what it is (`fail_every`: every "write" on BRIXEL.FON, or the first
// `fail_every_times` of them). Every call is logged as "what name".
class FailingStorage final : public ForwardingStorage {
public:
    explicit FailingStorage(host::Storage& inner) : ForwardingStorage(inner)
    {
        hook = [this](const Call& call) {
            calls.push_back(std::string(call.what) + " " + call.name);
            const std::size_t k = calls.size();
            if (fail_at != 0 && (k == fail_at || (persistence == Persistence::FromThenOn && k > fail_at)))
                throw Failure(code, reason);
            if (fail_every && fail_every_times != 0 && fail_every->first == call.what && fail_every->second == call.name) {
                if (fail_every_times > 0)
                    --fail_every_times;
                throw Failure(code, reason);
            }
            if (call.what == "set_length" && call.offset > largest_length)
                throw Failure(ErrorCode::DiskFull);
        };
    }

    std::size_t fail_at = 0;  // 0: no call fails by its number
    Persistence persistence = Persistence::Once;
    std::optional<std::pair<std::string, std::string>> fail_every;  // what and name
    int fail_every_times = -1;  // how often; -1 for always
    ErrorCode code = ErrorCode::DiskMediaError;
    std::string reason;  // the system's text the failure carries
    // Growing a file past this fails as a file-size limit would.
    std::uint64_t largest_length = UINT64_MAX;
    std::vector<std::string> calls;
};

// The five fake hosts of a run, and the program over them with the given storage.
struct FakeHosts {
    FakeDisplay display;
    FakeKeys keys;
    FakeTone tone;
    FakeClock clock;
    FakePrinterPort printer;

    // One whole run over `storage` with the keys typed ahead; gives its closing notice.
    std::string run(host::Storage& storage, const std::string& typed)
    {
        Program program{{display, keys, tone, clock, printer, storage}};
        keys.type(typed);
        program.run();
        return program.closing_notice();
    }
};

// The text of one screen row, cells as character codes.
inline std::string row_text(const host::ScreenImage& screen, int row)
{
    std::string text;
    for (int column = 1; column <= host::ScreenImage::kColumns; ++column)
        text += static_cast<char>(screen.at(row, column).code);
    return text;
}

}
