#pragma once

// The narrow contract between phonsort's core and the machine it runs on. The core
// (directory, textio, app) sees only these interfaces; src/host/posix implements them
// for a Linux terminal, and the tests implement them as fakes.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "host/error_code.h"

namespace phonsort::host {

// One character cell of the 80x25 PC text screen: a code page 437 character code and
// an attribute byte (bits 0-3 foreground, 4-6 background, 7 blink).
struct Cell {
    std::uint8_t code = 0x20;
    std::uint8_t attribute = 0x07;
    bool operator==(const Cell&) const = default;
};

// What the screen shows right now. The console owns it; a display only draws it.
struct ScreenImage {
    static constexpr int kRows = 25;
    static constexpr int kColumns = 80;

    std::array<Cell, kRows * kColumns> cells{};
    int cursor_row = 1;     // 1 to 25
    int cursor_column = 1;  // 1 to 80
    bool cursor_visible = false;
    std::uint8_t border = 0;

    const Cell& at(int row, int column) const { return cells[(row - 1) * kColumns + (column - 1)]; }
    Cell& at(int row, int column) { return cells[(row - 1) * kColumns + (column - 1)]; }
};

enum class Presentation {
    Now,      // draw before returning (before a key wait, at the program end)
    WhenDue,  // draw only if the display's frame pacing allows it now
};

class Display {
public:
    virtual ~Display() = default;
    virtual void present(const ScreenImage& screen, Presentation when) = 0;
    // Draws the last frame, shows the cursor where the image has it and gives the
    // terminal back in the state the shell expects. Called once, at the program end.
    virtual void restore(const ScreenImage& screen) = 0;
};

// A key as the PC keyboard gives it: one byte for a key with a character code, or two
// bytes (0, scan code) for an extended key.
using KeyString = std::string;

class KeySource {
public:
    virtual ~KeySource() = default;
    // Appends every key that has arrived, oldest first, without waiting.
    virtual void take_keys(std::deque<KeyString>& queue) = 0;
    // Blocks until input may have arrived, a break was requested or the program was
    // asked to terminate. May return early; callers look again.
    virtual void wait_for_input() = 0;
    // Tests and clears the break request in one step.
    virtual bool take_break() = 0;
    // True once the program has been asked to end (terminal hang-up, termination signal).
    virtual bool termination_requested() = 0;
};

class Tone {
public:
    virtual ~Tone() = default;
    // Starts a square tone and returns at once; the tone stops by itself.
    virtual void start(double frequency_hz, std::chrono::nanoseconds length) = 0;
    // Silences a sounding tone at once.
    virtual void stop() = 0;
};

struct CalendarDate {
    int year = 1980;
    int month = 1;
    int day = 1;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Time that only moves forward, for pacing and tone lengths.
    virtual std::chrono::nanoseconds monotonic() = 0;
    // Sleeps once for the given length; never loops waiting for the clock to move.
    virtual void sleep_for(std::chrono::nanoseconds length) = 0;
    // The current local date, read anew at every call.
    virtual CalendarDate today() = 0;
};

// The first printer port as the PC BIOS printer service offers it. Status bytes use the
// BIOS layout: bit 0 time-out, bit 3 I/O error, bit 5 out of paper.
class PrinterPort {
public:
    virtual ~PrinterPort() = default;
    virtual bool present() = 0;
    virtual void initialize() = 0;
    // Prints one byte and gives the status the printer answered with.
    virtual std::uint8_t print_byte(std::uint8_t byte) = 0;
    // Hands over everything printed (a spooler submits its job here). Returns the status
    // of that hand-over, 0 when all went well.
    virtual std::uint8_t close() = 0;
};

enum class OpenMode {
    ReadWriteOrCreate,  // an existing regular file as it is, or a new empty one
    ReadExisting,       // an existing regular file, read only; never follows a symbolic link
    CreateExclusive,    // a new file that must not exist yet; never follows a symbolic link
};

enum class EntryKind { Missing, RegularFile, Other };

// Who owns an open file and how many names it has.
struct FileIdentity {
    std::uint64_t owner = 0;
    std::uint64_t links = 1;
    bool operator==(const FileIdentity&) const = default;
};

// File services for the current directory. Every call either does its whole job or
// throws Failure with the code of what went wrong.
class Storage {
public:
    using Handle = int;
    virtual ~Storage() = default;
    virtual Handle open(std::string_view name, OpenMode mode) = 0;
    virtual EntryKind lookup(std::string_view name) = 0;
    // Reads up to buffer.size() bytes at offset; gives fewer only at the end of the file.
    virtual std::size_t read_at(Handle file, std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
    // Writes all bytes at offset; they have reached the operating system on return.
    virtual void write_at(Handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual std::uint64_t length(Handle file) = 0;
    virtual void set_length(Handle file, std::uint64_t length) = 0;
    // Flushes the file's data to the disk.
    virtual void flush(Handle file) = 0;
    // Flushes the current directory itself, so that created and removed names last.
    virtual void flush_folder() = 0;
    // Takes an exclusive advisory lock without waiting; a lock held elsewhere fails.
    virtual void lock(Handle file) = 0;
    virtual void remove(std::string_view name) = 0;
    // Closes the handle; never retried, whatever it reports.
    virtual void close(Handle file) = 0;
    // A host without owners (a single-user machine) has every file owned alike.
    virtual FileIdentity identity(Handle /*file*/) { return {}; }
};

}
