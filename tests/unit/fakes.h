#pragma once

// Fake hosts for driving the core in tests: every one shows what was done to it and can
// be told to fail.

#include <chrono>
#include <cstdint>
#include <deque>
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
    std::uint8_t close() override
    {
        ++closes;
        return 0;
    }
    bool has_port = true;
    std::string bytes;
    int sends = 0;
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
        return found == identities.end() ? host::FileIdentity{} : found->second;
    }

    std::string name_of(Handle file) const { return open_handles.at(file); }

    std::map<std::string, std::string> files;
    std::map<std::string, bool> locked_elsewhere;
    std::map<std::string, bool> others;
    std::map<Handle, std::string> open_handles;
    std::map<std::string, host::FileIdentity> identities;
    std::vector<Call> calls;
    // The call (counted from 1) that fails, and with what.
    std::optional<std::size_t> fail_call;
    ErrorCode fail_code = ErrorCode::DiskMediaError;
    // Fail every call of this kind on this name (e.g. every "write" on BRIXEL.FON).
    std::optional<std::pair<std::string, std::string>> fail_every;
    int fail_every_times = -1;  // how often; -1 for always

private:
    void check(const std::string& what, std::string_view name)
    {
        calls.push_back({what, std::string(name)});
        if (fail_call && calls.size() == *fail_call)
            throw Failure(fail_code);
        if (fail_every && fail_every_times != 0 && fail_every->first == what && fail_every->second == name) {
            if (fail_every_times > 0)
                --fail_every_times;
            throw Failure(fail_code);
        }
    }
    Handle next_handle = 3;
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
