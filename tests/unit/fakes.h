#pragma once

// Fake hosts for driving the core in tests: every one shows what was done to it and can
// be told to fail.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace phonsort::testing {

class FakeDisplay final : public host::Display {
public:
    void present(const host::ScreenImage& screen, host::Presentation when) override
    {
        last = screen;
        if (when == host::Presentation::Now)
            ++forced_presents;
    }
    void restore(const host::ScreenImage& screen) override
    {
        last = screen;
        ++restores;
    }
    host::ScreenImage last;
    int forced_presents = 0;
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
    bool termination_requested() override { return terminate; }

    std::deque<host::KeyString> pending;
    bool break_pending = false;
    bool terminate = false;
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

// Files in memory under their names in one folder. Any call can be made to fail.
class FakeStorage final : public host::Storage {
public:
    struct Call {
        std::string what;
        std::string name;
    };

    Handle open(std::string_view name, host::OpenMode mode) override
    {
        check("open", name);
        const std::string key(name);
        auto found = files.find(key);
        switch (mode) {
        case host::OpenMode::ReadWriteOrCreate:
            if (found == files.end())
                files[key] = {};
            break;
        case host::OpenMode::ReadExisting:
            if (found == files.end())
                throw Failure(ErrorCode::DiskMediaError);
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
    host::EntryKind lookup(std::string_view name) override
    {
        check("lookup", name);
        if (others.count(std::string(name)))
            return host::EntryKind::Other;
        return files.count(std::string(name)) ? host::EntryKind::RegularFile : host::EntryKind::Missing;
    }
    std::size_t read_at(Handle file, std::uint64_t offset, std::span<std::uint8_t> buffer) override
    {
        const std::string& data = files.at(name_of(file));
        check("read", name_of(file));
        std::size_t got = 0;
        for (; got < buffer.size() && offset + got < data.size(); ++got)
            buffer[got] = static_cast<std::uint8_t>(data[offset + got]);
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
    void flush_folder() override { check("flush_folder", "."); }
    void lock(Handle file) override
    {
        check("lock", name_of(file));
        if (locked_elsewhere.count(name_of(file)))
            throw Failure(ErrorCode::PathFileAccessError);
    }
    void remove(std::string_view name) override
    {
        check("remove", name);
        if (!files.erase(std::string(name)))
            throw Failure(ErrorCode::DiskMediaError);
    }
    void close(Handle file) override
    {
        const std::string name = name_of(file);
        open_handles.erase(file);
        check("close", name);
    }

    host::FileIdentity identity(Handle file) override
    {
        check("identity", name_of(file));
        const auto found = identities.find(name_of(file));
        return found == identities.end() ? host::FileIdentity{.owner = running_user} : found->second;
    }
    // The file's owner, and the users in `writers`, could have written any file.
    bool could_have_written(Handle file, Handle made, std::string_view) override
    {
        const std::uint64_t maker = identity(made).owner;
        return maker == identity(file).owner || writers.count(maker) != 0;
    }
    std::string user_name(std::uint64_t user) override
    {
        const auto found = user_names.find(user);
        return found == user_names.end() ? std::to_string(user) : found->second;
    }
    std::string resolve_link(std::string_view name) override
    {
        const auto found = links.find(std::string(name));
        return found == links.end() ? std::string(name) : found->second;
    }
    std::string machine_folder() override { return has_machine_folder ? "machine/" : ""; }

    std::string name_of(Handle file) const { return open_handles.at(file); }

    std::map<std::string, std::string> files;
    std::map<std::string, bool> locked_elsewhere;
    std::map<std::string, bool> others;
    std::map<Handle, std::string> open_handles;
    std::map<std::string, host::FileIdentity> identities;
    std::set<std::uint64_t> writers;
    std::uint64_t running_user = 0;  // owns the files the run makes
    std::map<std::uint64_t, std::string> user_names;
    std::map<std::string, std::string> links;  // a name and the name it leads to
    bool has_machine_folder = true;
    std::vector<Call> calls;
    // The call (counted from 1) that fails, and with what.
    std::optional<std::size_t> fail_call;
    ErrorCode fail_code = ErrorCode::DiskMediaError;
    std::string fail_reason;  // the system's text the failure carries
    // Fail every call of this kind on this name (e.g. every "write" on BRIXEL.FON).
    std::optional<std::pair<std::string, std::string>> fail_every;
    int fail_every_times = -1;  // how often; -1 for always

private:
    void check(const std::string& what, std::string_view name)
    {
        calls.push_back({what, std::string(name)});
        if (fail_call && calls.size() == *fail_call)
            throw Failure(fail_code, fail_reason);
        if (fail_every && fail_every_times != 0 && fail_every->first == what && fail_every->second == name) {
            if (fail_every_times > 0)
                --fail_every_times;
            throw Failure(fail_code, fail_reason);
        }
    }
    Handle next_handle = 3;
};

// Forwards every call to another storage and shows each one to `hook` first ("write
// BRIXEL.FON", "flush_folder BRIXEL.FON-journal" for the folder that holds it); a close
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

    Handle open(std::string_view name, host::OpenMode mode) override
    {
        show({"open", std::string(name)});
        const Handle file = inner_.open(name, mode);
        names_[file] = std::string(name);
        return file;
    }
    host::EntryKind lookup(std::string_view name) override
    {
        show({"lookup", std::string(name)});
        return inner_.lookup(name);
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
    void flush_folder() override
    {
        show({"flush_folder", "."});
        inner_.flush_folder();
    }
    void flush_folder_of(std::string_view name) override
    {
        show({"flush_folder", std::string(name)});
        inner_.flush_folder_of(name);
    }
    void lock(Handle file) override
    {
        show({"lock", names_[file], file});
        inner_.lock(file);
    }
    void remove(std::string_view name) override
    {
        show({"remove", std::string(name)});
        inner_.remove(name);
    }
    void close(Handle file) override
    {
        const std::string name = names_[file];
        names_.erase(file);
        inner_.close(file);
        show({"close", name, file});
    }
    host::FileIdentity identity(Handle file) override
    {
        show({"identity", names_[file], file});
        return inner_.identity(file);
    }
    bool could_have_written(Handle file, Handle made, std::string_view made_name) override
    {
        show({"could_have_written", std::string(made_name), made});
        return inner_.could_have_written(file, made, made_name);
    }
    std::string user_name(std::uint64_t user) override { return inner_.user_name(user); }
    void share_ownership(Handle copy, Handle original) override
    {
        show({"share_ownership", names_[copy], copy});
        inner_.share_ownership(copy, original);
    }
    std::string resolve_link(std::string_view name) override
    {
        show({"resolve_link", std::string(name)});
        return inner_.resolve_link(name);
    }
    std::string full_name(std::string_view name) override { return inner_.full_name(name); }
    std::string machine_folder() override
    {
        show({"machine_folder", ""});
        return inner_.machine_folder();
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
};

enum class Persistence { Once, FromThenOn };

// Forwards to another storage and makes call `fail_at` (counted from 1) fail, once or from
// then on, before it does anything. Every call is logged as "what name".
class FailingStorage final : public ForwardingStorage {
public:
    explicit FailingStorage(host::Storage& inner) : ForwardingStorage(inner)
    {
        hook = [this](const Call& call) {
            calls.push_back(std::string(call.what) + " " + call.name);
            const std::size_t k = calls.size();
            if (fail_at != 0 && (k == fail_at || (persistence == Persistence::FromThenOn && k > fail_at)))
                throw Failure(code);
            if (call.what == "set_length" && call.offset > largest_length)
                throw Failure(ErrorCode::DiskFull);
        };
    }

    std::size_t fail_at = 0;  // 0: no call fails
    Persistence persistence = Persistence::Once;
    ErrorCode code = ErrorCode::DiskMediaError;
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
