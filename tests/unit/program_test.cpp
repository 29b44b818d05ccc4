/*
 * Runs the whole program against in-memory fakes and checks what it leaves behind: the screen, the
 * printed bytes, the tones and the directory file. A test puts BRIXEL.FON into the fake storage,
 * queues keystrokes, calls run and then reads the fakes. A run that wants more keys than were
 * queued throws NoMoreKeys, which is how some tests stop at the menu or at a question. Failure
 * tests put a wrapper around the fake storage or hand the program a display, key source or printer
 * port that misbehaves at a chosen moment. Several of them then check that the file is either as
 * it was or fully sorted, with no handle open and no journal left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <string>
#include <vector>

#include "app/program.h"
#include "directory/rollback_journal.h"
#include "directory_fixtures.h"
#include "expected_texts.h"
#include "fakes.h"

namespace phonsort {
namespace {

using testing::empty_slot;
using testing::record;
using testing::row_text;
using namespace expected_texts;

// GoogleTest builds a new fixture object for each test, so no file, key or tone count carries over
// from one test to the next.
class ProgramTest : public ::testing::Test {
protected:
    // The keys are queued first because run() returns only when the program has ended. A script
    // too short for the run lets NoMoreKeys escape, which fails the test.
    void run(const std::string& typed)
    {
        keys.type(typed);
        program.run();
    }
    const host::ScreenImage& screen() const { return display.last; }
    std::string row(int n) const { return row_text(screen(), n); }
    // Rows and columns count from 1 while the string counts from 0: at(9, 76, 1) takes the
    // character at index 75 of row 9.
    std::string at(int row_number, int column, std::size_t length) const
    {
        return row(row_number).substr(static_cast<std::size_t>(column - 1), length);
    }
    // operator[] creates an empty file when there is none, so a test that expects no file has to
    // look at storage.files itself.
    std::string& directory() { return storage.files["BRIXEL.FON"]; }
    void expect_cursor(int row_number, int column) const
    {
        EXPECT_EQ(screen().cursor_row, row_number);
        EXPECT_EQ(screen().cursor_column, column);
        EXPECT_TRUE(screen().cursor_visible);
    }
    void expect_restored_screen() const
    {
        // ASSERT_EQ returns from this helper at the first wrong cell, so a bad screen gives one
        // failure instead of one per cell. The cursor check is then skipped, but the calling test
        // goes on.
        for (const host::Cell& cell : screen().cells)
            ASSERT_EQ(cell, (host::Cell{0x20, 0x07}));
        expect_cursor(2, 1);
    }
    // A full directory with entries in slots 1 and 12 and empty slots everywhere else. "Main
    // Street" stands before "Harbor", so a name sort has to change the bytes; a file still equal
    // to this one was therefore not sorted.
    std::string two_entries()
    {
        std::string file = record({.name = "Main Street Library", .phone = "555-1212", .baud = 1200, .data = 8, .stop = 1, .parity = 0});
        for (int n = 2; n <= 11; ++n)
            file += empty_slot();
        file += record({.name = "Harbor Bulletin Board", .phone = "1-800-555-0147", .baud = 2400, .data = 7, .stop = 2, .parity = 1});
        // Pads with whole slots until the file has its full length.
        while (file.size() < kDirectoryBytes)
            file += empty_slot();
        return file;
    }

    testing::FakeDisplay display;
    testing::FakeKeys keys;
    testing::FakeTone tone;
    testing::FakeClock clock;
    testing::FakePrinterPort printer;
    testing::FakeStorage storage;
    // The program's calls go through this wrapper. Tests set failures on the wrapper and look at
    // the resulting files in storage.
    testing::FailingStorage failing_storage{storage};
    // Declared last because it is given the other members when it is constructed, and members are
    // constructed in order of declaration. It is also destroyed first, while the fakes still
    // exist.
    Program program{{display, keys, tone, clock, printer, failing_storage}};
};

TEST_F(ProgramTest, StartUpScreenAndMenu)
{
    // "x" is no answer to the menu, so the program echoes it and waits again. The queue is then
    // empty, and NoMoreKeys stops the run with the menu still on the screen.
    keys.type("x");
    EXPECT_THROW(program.run(), testing::NoMoreKeys);
    EXPECT_EQ(at(1, 1, 5 + kBanner.size()), "     " + std::string(kBanner));
    EXPECT_LE(row(1).find_last_not_of(' '), 79u);
    EXPECT_EQ(at(4, 12, kPurpose.size()), kPurpose);
    EXPECT_EQ(at(5, 12, kNote.size()), kNote);
    EXPECT_EQ(at(6, 12, kNoteEnd.size()), kNoteEnd);
    EXPECT_EQ(row(8), std::string(80, ' '));
    EXPECT_EQ(at(9, 1, kMenuPrompt.size()), kMenuPrompt);
    EXPECT_EQ(at(9, 76, 1), "x");
    for (const host::Cell& cell : screen().cells)
        ASSERT_EQ(cell.attribute, 0x1F);
    EXPECT_FALSE(screen().cursor_visible);
    EXPECT_EQ(screen().cursor_row, 9);
    // The cursor stays on the cell of the echoed key, column 76, and does not move past it.
    EXPECT_EQ(screen().cursor_column, 76);
}

TEST_F(ProgramTest, ExitAtTheMenuTouchesNoFile)
{
    run("e");
    expect_restored_screen();
    // Reads the map directly, since directory() would create the very entry that must be missing.
    EXPECT_TRUE(storage.files.empty());
    EXPECT_TRUE(storage.calls.empty());
    EXPECT_EQ(printer.sends, 0);
}

// Keys at the menu that are no answer, each in a run of its own.
TEST_F(ProgramTest, MenuEchoesOfExtendedEnterAndFormFeed)
{
    // A piece of text expected at a place on the screen, with row and column counted from 1.
    struct Shown {
        int row;
        int column;
        std::string text;
    };
    struct Case {
        const char* what;
        std::vector<host::KeyString> keys;
        std::vector<Shown> shown;
        int cursor_row;  // 0: wherever the run left it
    };
    const Case cases[] = {
        // "N" in 76, "H" still in 77; the sort then ran.
        {"up arrow, then N", {host::extended_key(host::Scan::Up), "N"}, {{9, 76, "NH"}}, 0},
        {"form feed", {"\x0c"}, {{1, 1, std::string(80, ' ')}, {9, 1, "SELECT: "}}, 0},
        {"enter", {"\r"}, {{9, 76, " "}}, 9},
    };
    // Each case gets its own display, keys and storage, so an echo from one case cannot show up in
    // the next. Tone, clock and printer are shared because nothing here looks at them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FakeDisplay shown_on;
        testing::FakeKeys typed;
        testing::FakeStorage files;
        Program menu({shown_on, typed, tone, clock, printer, files});
        // Fills the queue with ready-made KeyStrings, so that an extended key such as the up arrow
        // stays one keypress.
        typed.pending.assign(c.keys.begin(), c.keys.end());
        EXPECT_THROW(menu.run(), testing::NoMoreKeys);
        for (const Shown& shown : c.shown)
            EXPECT_EQ(row_text(shown_on.last, shown.row).substr(static_cast<std::size_t>(shown.column - 1), shown.text.size()),
                      shown.text)
                << "row " << shown.row << ", column " << shown.column;
        if (c.cursor_row != 0) {
            EXPECT_EQ(shown_on.last.cursor_row, c.cursor_row);
        }
    }
}

TEST_F(ProgramTest, BreakAtTheMenuEchoesCodeThree)
{
    // No key is queued, so the 3 found in the echo column can only come from the pending break.
    keys.break_pending = true;
    EXPECT_THROW(program.run(), testing::NoMoreKeys);
    EXPECT_EQ(screen().at(9, 76).code, 3);
}

TEST_F(ProgramTest, SortWithoutHardcopy)
{
    const std::string file = two_entries();
    directory() = file;
    // "t" picks the telephone order and "n" declines the hardcopy.
    run("tn");
    EXPECT_EQ(directory(), testing::expected_after_sort(file, true));
    expect_restored_screen();
    EXPECT_EQ(tone.starts.size(), 1u);
    EXPECT_EQ(printer.sends, 0);
    // The journal must be gone once the rewrite has succeeded.
    EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
}

TEST_F(ProgramTest, HardcopyQuestionStandsOnRowSeventeen)
{
    directory() = two_entries();
    // With the sort key alone in the queue, the run stops at the hardcopy question, the next place
    // that needs an answer.
    keys.type("n");
    EXPECT_THROW(program.run(), testing::NoMoreKeys);
    EXPECT_EQ(at(17, 12, kHardcopyQuestion.size()), kHardcopyQuestion);
    EXPECT_EQ(screen().cursor_row, 18);
}

TEST_F(ProgramTest, WorkedExampleListing)
{
    directory() = two_entries();
    run("nyx");
    EXPECT_EQ(printer.bytes, kTwoEntryListing);
    EXPECT_EQ(printer.closes, 1);
    expect_restored_screen();
    // One tone more than in the run without hardcopy.
    EXPECT_EQ(tone.starts.size(), 2u);
    // "Finished" was shown 500 times, about a second in all, in four sleeps of 250 ms.
    EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), std::chrono::milliseconds(250)), 4);
}

TEST_F(ProgramTest, ListingIsPagedAtFiftyFiveEntries)
{
    std::string file;
    for (int n = 0; n < 200; ++n) {
        // "E%03d" gives four characters for 0 to 199, so with the terminating zero five of the
        // eight bytes are used.
        char name[8];
        std::snprintf(name, sizeof name, "E%03d", n);
        file += record({.name = name, .phone = "555"});
    }
    directory() = file;
    run("nyx");
    // Counts how often a text occurs in the printed bytes, moving on one byte after each match.
    auto count = [&](const std::string& what) {
        std::size_t found = 0;
        for (std::size_t at = printer.bytes.find(what); at != std::string::npos; at = printer.bytes.find(what, at + 1))
            ++found;
        return found;
    };
    EXPECT_EQ(count("PAGE"), 4u);
    EXPECT_EQ(count("\f\r\n"), 4u);
    // The records are made without baud rate or the other line settings, and each prints as a line
    // ending in "- None". Counting that ending therefore counts entries.
    EXPECT_EQ(count("- None\r\n"), 200u);
    EXPECT_NE(printer.bytes.find("PAGE 4 ."), std::string::npos);
    // The date is read once for each of the four pages.
    EXPECT_EQ(clock.date_reads, 4);
    // The entries each page holds, and the first on each: a page of 54 or 56 lines differs.
    std::vector<std::size_t> per_page;
    std::vector<std::string> first_on_page;
    // Cuts the output at each "PAGE" and looks at one piece at a time. For the last piece next is
    // npos, so substr runs to the end of the output and the loop stops.
    for (std::size_t page = printer.bytes.find("PAGE"); page != std::string::npos;) {
        const std::size_t next = printer.bytes.find("PAGE", page + 1);
        const std::string text = printer.bytes.substr(page, next == std::string::npos ? std::string::npos : next - page);
        std::size_t entries = 0;
        for (std::size_t at = text.find("- None\r\n"); at != std::string::npos; at = text.find("- None\r\n", at + 1))
            ++entries;
        per_page.push_back(entries);
        // Skips the blank in front of the name: the match is at the blank, and the four characters
        // after it are, for instance, "E055".
        const std::size_t first = text.find(" E");
        first_on_page.push_back(first == std::string::npos ? "" : text.substr(first + 1, 4));
        page = next;
    }
    // Three full pages hold 3 x 55 = 165 entries, which leaves 200 - 165 = 35 for the fourth. The
    // pages therefore start at entries 0, 55, 110 and 165.
    EXPECT_EQ(per_page, (std::vector<std::size_t>{55, 55, 55, 35}));
    EXPECT_EQ(first_on_page, (std::vector<std::string>{"E000", "E055", "E110", "E165"}));
}

TEST_F(ProgramTest, EmptyDirectoryPrintsOnlyTheHeader)
{
    std::string file;
    for (int n = 0; n < 200; ++n)
        file += empty_slot();
    directory() = file;
    run("nyx");
    EXPECT_EQ(printer.bytes.substr(printer.bytes.size() - 3), "\f\r\n");
    // The pattern is six bytes long, so its first match ends exactly where the output ends. An
    // entry line between the header's rule and the form feed would break the pattern.
    EXPECT_EQ(printer.bytes.find("=\r\n\f\r\n") + 6, printer.bytes.size());
}

// One way for the storage to fail. The text in what serves both as failure message and, once
// rewritten, as test name.
struct RouteCase {
    const char* what;
    ErrorCode code;
    const char* call;  // the storage call that fails on BRIXEL.FON
    std::string_view message;
};

// Deriving from ProgramTest gives each case the same fakes and helpers as the plain tests.
class FileRouteTest : public ProgramTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(FileRouteTest, StorageFailuresShowTheFileMessageAndLeaveTheFileAsItWas)
{
    const RouteCase& c = GetParam();
    const std::string file = two_entries();
    directory() = file;
    failing_storage.fail_every = {c.call, "BRIXEL.FON"};
    failing_storage.fail_every_times = 1;
    failing_storage.code = c.code;
    run("n");
    EXPECT_EQ(at(20, 12, c.message.size()), c.message) << c.what;
    expect_cursor(22, 1);
    // A completed name sort would have changed these bytes, so equality shows that the old order
    // is still there, also when the failure came during the rewrite.
    EXPECT_EQ(directory(), file) << c.what;
    EXPECT_TRUE(storage.open_handles.empty()) << c.what;
    EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
    // The failure report leaves the program's colours standing, whereas a normal end clears every
    // cell to attribute 0x07.
    EXPECT_EQ(screen().at(1, 6).attribute, 0x1F);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FileRouteTest,
    ::testing::Values(RouteCase{"not ready while reading", ErrorCode::DiskNotReady, "read", kFileTrouble},
                      RouteCase{"write protected while writing", ErrorCode::DiskWriteProtect, "write", kFileTrouble},
                      RouteCase{"media error while writing", ErrorCode::DiskMediaError, "write", kFileTrouble},
                      RouteCase{"disk full while writing", ErrorCode::DiskFull, "write", kFileTrouble},
                      RouteCase{"cannot create", ErrorCode::TooManyFiles, "open", kFileTrouble},
                      RouteCase{"flush fails", ErrorCode::DiskMediaError, "flush", kFileTrouble}),
    [](const ::testing::TestParamInfo<RouteCase>& param_info) {
        std::string name = param_info.param.what;
        // GoogleTest accepts only letters, digits and underscores in these names: "disk full while
        // writing" becomes "disk_full_while_writing". The cast is needed because isalnum is
        // undefined for negative char values.
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST_F(ProgramTest, TelephoneLengthOverFourteenInATelephoneSort)
{
    // The length is set apart from the text: the number is the single character "5", but its
    // length field says 15.
    std::string file = record({.name = "Bad", .phone = "5", .phone_length = 15});
    while (file.size() < kDirectoryBytes)
        file += empty_slot();
    directory() = file;
    // Only the sort key is queued. Had the program gone on to the hardcopy question, NoMoreKeys
    // would have come out of run.
    run("t");
    EXPECT_EQ(at(20, 12, kFileTrouble.size()), kFileTrouble);
    EXPECT_EQ(directory(), file);
    EXPECT_EQ(tone.starts.size(), 1u);
}

TEST_F(ProgramTest, PrinterFailuresShowThePrinterMessage)
{
    for (const std::uint8_t status : {host::kPrinterTimeOut, host::kPrinterIoError, host::kPrinterOutOfPaper}) {
        testing::FakeDisplay display2;
        testing::FakeKeys keys2;
        testing::FakePrinterPort port;
        // The 300th send fails, so exactly 299 bytes reach the port.
        port.fail_at_send = 300;
        port.fail_status = status;
        // The previous round left the file sorted, so it is put back to its unsorted state before
        // the next one.
        storage.files["BRIXEL.FON"] = two_entries();
        Program failing({display2, keys2, tone, clock, port, storage});
        keys2.type("nyx");
        failing.run();
        // Index 11 is column 12, where the other tests find their messages too.
        EXPECT_EQ(row_text(display2.last, 20).substr(11, kPrinterTrouble.size()), kPrinterTrouble) << int(status);
        EXPECT_EQ(display2.last.cursor_row, 22);
        EXPECT_TRUE(storage.open_handles.empty());
        EXPECT_EQ(port.bytes.size(), 299u);
    }
}

TEST_F(ProgramTest, NoPrinterPortShowsThePrinterMessage)
{
    printer.has_port = false;
    directory() = two_entries();
    run("nyx");
    EXPECT_EQ(at(20, 12, kPrinterTrouble.size()), kPrinterTrouble);
    // The missing port is noticed before a single byte is sent.
    EXPECT_EQ(printer.sends, 0);
    expect_cursor(22, 1);
}

TEST_F(ProgramTest, StorageFailureDuringTheListingShowsTheFileMessage)
{
    directory() = two_entries();
    keys.type("ny");
    // The listing's reads come after the 200 of the load pass.
    int reads = 0;
    keys.type("x");
    // Count the storage calls of a clean run first, then fail the first listing read.
    {
        // The trial run has its own storage, keys, display and printer port, so it leaves the real
        // run's file and printer untouched. It types the same keys on the same file, so its
        // storage calls come in the same order and their numbering holds for the real run.
        testing::FakeStorage clean;
        clean.files["BRIXEL.FON"] = two_entries();
        testing::FailingStorage counted(clean);
        testing::FakeKeys k;
        testing::FakeDisplay d;
        testing::FakePrinterPort p;
        Program probe({d, k, tone, clock, p, counted});
        k.type("nyx");
        probe.run();
        // reads goes up only when the call is a read of BRIXEL.FON, because && stops at the first
        // false part. It equals 201 just once, and i + 1 turns the index into a call number
        // counted from 1.
        for (std::size_t i = 0; i < counted.calls.size(); ++i)
            if (counted.calls[i] == "read BRIXEL.FON" && ++reads == 201)
                failing_storage.fail_at = i + 1;
    }
    // Stops here if the trial run made fewer than 201 reads, since no call would have been chosen
    // to fail.
    ASSERT_NE(failing_storage.fail_at, 0u);
    failing_storage.code = ErrorCode::DiskNotReady;
    program.run();
    EXPECT_EQ(at(20, 12, kFileTrouble.size()), kFileTrouble);
    // The first listing read fails before anything has gone to the printer.
    EXPECT_EQ(printer.bytes, "");
}

TEST_F(ProgramTest, BreakDuringThePassesEndsAtTheHardcopyBeep)
{
    const std::string file = two_entries();
    directory() = file;
    testing::FakeDisplay display2;
    testing::FakeKeys keys2;
    keys2.type("n");
    // The break arrives once the menu key has been read: simulate it with a pending
    // request seen only by the beep.
    struct BreakAfterFirstKey final : host::KeySource {
        testing::FakeKeys& inner;
        int taken = 0;
        explicit BreakAfterFirstKey(testing::FakeKeys& k) : inner(k) {}
        void take_keys(std::deque<host::KeyString>& q) override
        {
            inner.take_keys(q);
            // Adds the length of the whole queue, which may count a waiting key twice. That does
            // no harm, as only "more than zero" matters.
            taken += static_cast<int>(q.size());
        }
        void wait_for_input() override { inner.wait_for_input(); }
        // Reports a break exactly once. Until a key has been taken, && stops before the exchange,
        // so done stays false and the break is not used up early.
        bool take_break() override { return taken > 0 && !std::exchange(done, true); }
        bool termination_requested() override { return false; }
        bool done = false;
    } breaking(keys2);
    Program third({display2, breaking, tone, clock, printer, storage});
    third.run();
    // The passes left the cursor on row 16: the report stands on row 17.
    EXPECT_EQ(row_text(display2.last, 17).substr(0, kBreakReport.size()), kBreakReport);
    EXPECT_EQ(display2.last.cursor_row, 18);
    // The break does not undo the sort: the file holds the complete name order.
    EXPECT_EQ(directory(), testing::expected_after_sort(file, false));
    EXPECT_TRUE(storage.open_handles.empty());
}

TEST_F(ProgramTest, TerminationDuringTheWriteBackLeavesTheFileAsItWas)
{
    const std::string file = two_entries();
    directory() = file;
    struct TerminateWhileWriting final : host::KeySource {
        testing::FakeKeys& inner;
        testing::FakeStorage& storage;
        TerminateWhileWriting(testing::FakeKeys& k, testing::FakeStorage& s) : inner(k), storage(s) {}
        void take_keys(std::deque<host::KeyString>& q) override { inner.take_keys(q); }
        void wait_for_input() override { inner.wait_for_input(); }
        bool take_break() override { return false; }
        // Turns true once 50 writes to BRIXEL.FON are on record, which places the request in the
        // middle of the rewrite. Writes to other files, such as the journal, are not counted.
        bool termination_requested() override
        {
            int writes = 0;
            for (const auto& call : storage.calls)
                writes += call.what == "write" && call.name == "BRIXEL.FON";
            return writes >= 50;
        }
    } terminating(keys, storage);
    Program terminated({display, terminating, tone, clock, printer, storage});
    keys.type("n");
    terminated.run();
    // At least 50 writes had been made by then, so equality means that the old contents were put
    // back.
    EXPECT_EQ(directory(), file);
    EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
    EXPECT_TRUE(display.last.cursor_visible);
    // The fixture's own program is never run here, so this one restore belongs to the terminated
    // run.
    EXPECT_EQ(display.restores, 1);
}

TEST_F(ProgramTest, SecondRunnerFindsTheFileLockedAndChangesNothing)
{
    const std::string file = two_entries();
    directory() = file;
    // Makes the file appear locked by another runner, while its bytes stay readable for the
    // comparison below.
    storage.locked_elsewhere["BRIXEL.FON"] = true;
    run("n");
    EXPECT_EQ(at(20, 12, kFileTrouble.size()), kFileTrouble);
    EXPECT_EQ(directory(), file);
}

// Memory that cannot be had, at a storage call of each pass and of the listing, ends the
// run through the general report with its reason, and the file is as it was or sorted,
// never torn.
TEST_F(ProgramTest, MemoryThatCannotBeHadEndsTheRunWithItsReason)
{
    struct Case {
        const char* what;
        const char* call;  // the storage call on BRIXEL.FON that cannot get memory
        int nth;
        const char* report;
        bool sorted;  // the rewrite was done before
    };
    // The load pass makes 200 reads, so read 203 is the third of the listing. By then the rewrite
    // is complete, and the sorted file has to stay.
    for (const Case& c : {Case{"load", "read", 5, "Unprintable error in line 13", false},
                          Case{"write-back", "write", 7, "Unprintable error in line 15", false},
                          Case{"listing", "read", 203, "Unprintable error in line 19", true}}) {
        testing::FakeStorage inner;
        inner.files["BRIXEL.FON"] = two_entries();
        testing::ForwardingStorage storage2(inner);
        int seen = 0;
        // seen counts only calls that match both name and file, and the hook throws at exactly one
        // of them. Later calls go through, so the program can still put the file back and close
        // it.
        storage2.hook = [&](const testing::ForwardingStorage::Call& call) {
            if (call.what == c.call && call.name == "BRIXEL.FON" && ++seen == c.nth)
                throw std::bad_alloc();
        };
        testing::FakeDisplay display2;
        testing::FakeKeys keys2;
        testing::FakePrinterPort port;
        Program failing({display2, keys2, tone, clock, port, storage2});
        keys2.type("nyx");
        failing.run();
        bool reported = false;
        // The row of the report depends on where the cursor stood when memory ran out, so every
        // row is searched.
        for (int n = 1; n <= host::ScreenImage::kRows; ++n)
            reported = reported || row_text(display2.last, n).starts_with(c.report);
        EXPECT_TRUE(reported) << c.what;
        EXPECT_EQ(failing.closing_notice(), "phonsort: not enough memory") << c.what;
        EXPECT_TRUE(inner.open_handles.empty()) << c.what;
        // Compares two truth values: the file must equal the original exactly when the failure
        // came before the rewrite was done.
        EXPECT_EQ(inner.files["BRIXEL.FON"] == two_entries(), !c.sorted) << c.what;
        EXPECT_FALSE(inner.files.count(std::string(kJournalName))) << c.what;
    }
}

// A screen that cannot be drawn for want of memory, from some image on, at the program end
// too: the run still ends, once, and says why; the file is never left half rewritten.
TEST_F(ProgramTest, MemoryThatNeverComesBackStillEndsTheRun)
{
    // Fails from image number starve_from onwards and does not recover, unlike the storage hook
    // above, which throws once. With starve_restore set, the final restore fails as well.
    class StarvedDisplay final : public host::Display {
    public:
        void present(const host::ScreenImage& screen, host::Presentation when) override
        {
            if (++presents >= starve_from)
                throw std::bad_alloc();
            inner.present(screen, when);
        }
        void restore(const host::ScreenImage& screen) override
        {
            // Counted before the throw, so that a failed restore still shows up as an attempt.
            ++restores;
            if (starve_restore)
                throw std::bad_alloc();
            inner.restore(screen);
        }
        testing::FakeDisplay inner;
        int presents = 0;
        int starve_from = 0;
        bool starve_restore = false;
        int restores = 0;
    };
    for (const bool starve_restore : {false, true}) {
        // 1 starves the very first image, while 40 and 300 let a run get further before the
        // display gives out.
        for (const int starve_from : {1, 40, 300}) {
            testing::FakeStorage files;
            files.files["BRIXEL.FON"] = two_entries();
            StarvedDisplay starved;
            starved.starve_from = starve_from;
            starved.starve_restore = starve_restore;
            testing::FakeKeys keys2;
            testing::FakePrinterPort port;
            Program failing({starved, keys2, tone, clock, port, files});
            keys2.type("nyx");
            failing.run();
            const std::string what = "from image " + std::to_string(starve_from) + (starve_restore ? ", restore too" : "");
            // The restore is tried once and not repeated, even when it throws.
            EXPECT_EQ(starved.restores, 1) << what;
            EXPECT_EQ(failing.closing_notice(), "phonsort: not enough memory") << what;
            // When the restore fails too, only the end of the run and its notice are checked, not
            // the handles or the journal.
            if (!starve_restore) {
                EXPECT_TRUE(files.open_handles.empty()) << what;
                EXPECT_FALSE(files.files.count(std::string(kJournalName))) << what;
            }
        }
    }
}

TEST(ErrorMessages, TextsOfTheCodes)
{
    EXPECT_STREQ(error_message_text(ErrorCode::DiskFull), "Disk full");
    EXPECT_STREQ(error_message_text(ErrorCode::OutOfMemory), "Unprintable error");
    EXPECT_STREQ(error_message_text(ErrorCode::DeviceUnavailable), "Device Unavailable");
    EXPECT_STREQ(error_message_text(ErrorCode::PathFileAccessError), "Unprintable error");
    // 99 stands for a code without a text of its own. It gets the same general text as OutOfMemory
    // and PathFileAccessError.
    EXPECT_STREQ(error_message_text(static_cast<ErrorCode>(99)), "Unprintable error");
}

}
}
