#pragma once

// The narrow contract between phonsort's core and the machine it runs on. The core
// (directory, textio, app) sees only these interfaces; src/host/posix implements them
// for a terminal on a POSIX system (with src/host/linux's answers on Linux),
// src/host/windows for a Windows console, src/host/web for a browser page, and the tests
// as fakes.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "host/error_code.h"

namespace phonsort::host {

// The PC's control codes. The screen acts on these and shows every other code below 32
// as a glyph; the printer ends its lines with a carriage return and a line feed.
inline constexpr std::uint8_t kBell = 0x07;
inline constexpr std::uint8_t kTab = 0x09;
inline constexpr std::uint8_t kLineFeed = 0x0A;
inline constexpr std::uint8_t kFormFeed = 0x0C;
inline constexpr std::uint8_t kCarriageReturn = 0x0D;
inline constexpr std::uint8_t kCursorRight = 0x1C;
inline constexpr std::uint8_t kCursorLeft = 0x1D;
// The key a pending break request reads as (Ctrl+C).
inline constexpr std::uint8_t kBreakKey = 0x03;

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
    // Whether a presentation WhenDue would draw now, or has a resize or a continue to follow.
    // The core asks it now and then (every few lines) during a run of lines that each cover
    // the one before, and prints only the last of them while it is false. A display that
    // does not pace its frames says true, and then sees one such line in a few.
    virtual bool frame_due() { return true; }
    // Draws the last frame, shows the cursor where the image has it and gives the
    // terminal back in the state the shell expects. Called once, at the program end.
    virtual void restore(const ScreenImage& screen) = 0;
};

// A key as the PC keyboard gives it: one byte for a key with a character code, or two
// bytes (0, scan code) for an extended key.
using KeyString = std::string;

// The scan codes of the extended keys.
enum class Scan : std::uint8_t {
    CtrlAt = 3,
    BackTab = 15,
    AltQ = 16, AltW, AltE, AltR, AltT, AltY, AltU, AltI, AltO, AltP,
    AltA = 30, AltS, AltD, AltF, AltG, AltH, AltJ, AltK, AltL,
    AltZ = 44, AltX, AltC, AltV, AltB, AltN, AltM,
    F1 = 59, F2, F3, F4, F5, F6, F7, F8, F9, F10,
    Home = 71, Up, PageUp,
    Left = 75, Centre, Right,
    End = 79, Down, PageDown, Insert, Delete,
    Alt1 = 120, Alt2, Alt3, Alt4, Alt5, Alt6, Alt7, Alt8, Alt9, Alt0, AltMinus, AltEquals,
    F11 = 133, F12,
};

inline KeyString extended_key(Scan scan)
{
    return KeyString{'\0', static_cast<char>(scan)};
}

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

// The bits of the status byte that the PC BIOS printer service answers with...
inline constexpr std::uint8_t kPrinterTimeOut = 0x01;
inline constexpr std::uint8_t kPrinterIoError = 0x08;
inline constexpr std::uint8_t kPrinterSelected = 0x10;
inline constexpr std::uint8_t kPrinterPaperEnd = 0x20;
inline constexpr std::uint8_t kPrinterNotBusy = 0x80;
// ...and the whole bytes a printer answers with when it is ready and when it has run out
// of paper (a printer out of paper reports an I/O error too).
inline constexpr std::uint8_t kPrinterReady = kPrinterNotBusy | kPrinterSelected;
inline constexpr std::uint8_t kPrinterOutOfPaper = kPrinterIoError | kPrinterPaperEnd;

// Whether a status says that the byte was not printed (an I/O error or a time-out).
inline bool shows_trouble(std::uint8_t status)
{
    return (status & (kPrinterIoError | kPrinterTimeOut)) != 0;
}

// The first printer port as the PC BIOS printer service offers it; status bytes are made
// of the bits above.
class PrinterPort {
public:
    virtual ~PrinterPort() = default;
    virtual bool present() = 0;
    virtual void initialize() = 0;
    // Prints one byte and gives the status the printer answered with.
    virtual std::uint8_t print_byte(std::uint8_t byte) = 0;
    // How a run of bytes went: how many were printed, and the status the last byte offered
    // answered with.
    struct Printed {
        std::size_t count = 0;
        std::uint8_t status = kPrinterReady;
    };
    // Prints the bytes in order as print_byte would, one after another, and stops at the
    // first whose status shows trouble: that byte and those
    // after it are not printed, and count is the number before it. A port that can hand
    // over many bytes in one go (a file, a device) overrides this; the same bytes must
    // reach the printer, and a failure must come at the same byte with the same reason.
    virtual Printed print_bytes(std::span<const std::uint8_t> bytes)
    {
        Printed printed;
        for (const std::uint8_t byte : bytes) {
            printed.status = print_byte(byte);
            if (shows_trouble(printed.status))
                break;
            ++printed.count;
        }
        return printed;
    }
    // Hands over everything printed (a spooler submits its job here). Returns the status
    // of that hand-over, 0 when all went well.
    virtual std::uint8_t close() = 0;
    // Why the last status showed trouble, or why the port is not present: the printer, the
    // operation and the system's answer, for the error stream. Empty when it cannot say.
    virtual std::string trouble_reason() { return {}; }
    // What the user is to be told once the run has ended, though nothing went wrong (a
    // listing printed to a device that throws it away). Empty when there is nothing.
    virtual std::string closing_note() { return {}; }
};

enum class OpenMode {
    ReadWriteOrCreate,  // an existing regular file as it is, or a new empty one
    ReadExisting,       // an existing regular file, read only; never follows a symbolic link
    WriteExisting,      // an existing regular file, read and write; never follows a symbolic link
    CreateExclusive,    // a new file that must not exist yet; never follows a symbolic link
};

enum class EntryKind { Missing, RegularFile, Other };

// What an open file is: where it lies (device and inode, with its birth time where the
// file system keeps one, so that a reused inode is told apart), who owns it and how many
// names it has. A host without owners or inodes keeps the defaults: every file owned alike.
// `links` is the count of names (hard links) the file has; every host fills it, since the
// core rewrites a file of one name only.
struct FileIdentity {
    std::uint64_t owner = 0;
    std::uint64_t links = 1;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t born = 0;  // nanoseconds since the epoch; 0 when not known
    bool operator==(const FileIdentity&) const = default;
};

// What a name in a folder is now, read without opening it.
struct Entry {
    EntryKind kind = EntryKind::Missing;
    FileIdentity identity;  // for a regular file; owner and place for anything else
};

// Whether whoever made a file may write another one on their own, by what the system's
// user database and the file's access list say now.
enum class WriteAccess {
    Yes,
    No,
    // The system cannot tell: never taken for Yes, by an administrator neither.
    Unknown,
};

// File services. The directory file is found once (find_place): from then on the folder
// that holds it is held open, and the file, its journal and the folder's flush all go
// through that handle; no path is walked again. Every call either does its whole job or
// throws Failure with the code of what went wrong and, as its reason, the system's own
// words.
class Storage {
public:
    using Handle = int;
    // Where the directory file lies: the folder that holds it, open until it is closed
    // (close), the file's name in that folder, and the name a person finds it by.
    struct Place {
        Handle folder = -1;
        std::string name;
        std::string shown;
    };
    virtual ~Storage() = default;
    // Follows `name` to the file it names, a symbolic link once (by the system's rules
    // for links), and opens the folder that holds that file: the name in the current
    // folder when it is no link or names nothing yet. Checks that the folder holds that
    // very file (device and inode) under the name given back.
    virtual Place find_place(std::string_view name) = 0;
    // Opens `name` in `folder`; never follows a symbolic link there.
    virtual Handle open(Handle folder, std::string_view name, OpenMode mode) = 0;
    virtual Entry lookup(Handle folder, std::string_view name) = 0;
    // The name in `folder` that a person means by `name`: `name` itself when it is there,
    // or when no other name there differs from it only in the case of its letters; else
    // that one name. Two or more such names throw Failure naming them.
    virtual std::string name_in_any_case(Handle /*folder*/, std::string_view name) { return std::string(name); }
    // Reads up to buffer.size() bytes at offset; gives fewer only at the end of the file.
    virtual std::size_t read_at(Handle file, std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
    // Writes all bytes at offset; they have reached the operating system on return.
    virtual void write_at(Handle file, std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual std::uint64_t length(Handle file) = 0;
    virtual void set_length(Handle file, std::uint64_t length) = 0;
    // Flushes the file's data to the disk.
    virtual void flush(Handle file) = 0;
    // Flushes the folder itself, so that its created and removed names last.
    virtual void flush_folder(Handle folder) = 0;
    // Takes an exclusive advisory lock without waiting; a lock held elsewhere fails.
    virtual void lock(Handle file) = 0;
    // Removes `name` from `folder` if it is still the file `expected` (device and inode);
    // a name that is something else now fails and stays.
    virtual void remove(Handle folder, std::string_view name, const FileIdentity& expected) = 0;
    // Whether this process may remove names from `folder` (a folder shared as /tmp is
    // lets each user remove only their own): false only when the system says it may not.
    virtual bool may_remove(Handle /*folder*/, const FileIdentity& /*entry*/) { return true; }
    // Closes the handle; never retried, whatever it reports.
    virtual void close(Handle file) = 0;
    // A host without owners (a single-user machine) has every file owned alike.
    virtual FileIdentity identity(Handle /*file*/) { return {}; }

    // Whether the owner of `made` (in `folder`) may write `file` now, as may_write says.
    virtual WriteAccess could_have_written(Handle file, Handle made, Handle /*folder*/)
    {
        return may_write(file, identity(made).owner);
    }
    // Whether `user` may write `file` now: its owner, a user the system lets write
    // everything, a user its access list names with writing, or a member of a group with
    // writing, by the groups the user database gives that user today.
    virtual WriteAccess may_write(Handle file, std::uint64_t user)
    {
        return user == identity(file).owner ? WriteAccess::Yes : WriteAccess::No;
    }
    // The user this process runs as, and whether the system lets that user write everything.
    virtual std::uint64_t running_user() { return 0; }
    virtual bool runs_as_administrator() { return false; }
    // How a user is named to a person ("alice"; the number when the system knows no name).
    virtual std::string user_name(std::uint64_t user) { return std::to_string(user); }
    // Gives `copy` the owner, group and read and write permissions of `original` as far
    // as this process is allowed to; where it is not, leaves them.
    virtual void share_ownership(Handle /*copy*/, Handle /*original*/) {}
    // Whether the file system lets the file open as `file` be removed and emptied at all:
    // false for one it marks immutable or append-only.
    virtual bool may_change(Handle /*file*/) { return true; }
    // Where the file open as `file` is now, as a person finds it; empty where the system
    // does not say.
    virtual std::string path_of(Handle /*file*/) { return {}; }
    // Keeps every other program from writing the file until it is let go, where the
    // system's locks bind every program; nothing where they do not.
    virtual void hold_for_rewrite(Handle /*file*/, bool /*held*/) {}
};

// The services of one run, as the core takes them and a host's make_hosts() gives them.
struct Services {
    Display& display;
    KeySource& keys;
    Tone& tone;
    Clock& clock;
    PrinterPort& printer_port;
    Storage& storage;
};

}
