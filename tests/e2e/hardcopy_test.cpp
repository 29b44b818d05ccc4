// The printed listing, through a file standing in for the first printer port, and the
// printer-trouble route. Every run is dated by faketime, so that the title lines are known.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "process_checks.h"
#include "screen_checks.h"
#include "tmux_session.h"
#include "tool_checks.h"

namespace phonsort::e2e {
namespace {

namespace fs = std::filesystem;

// The two texts must name the same day in different orders: faketime takes year-month-day and the
// page shows month-day-year, so 1985-10-09 becomes 10-09-1985. A new date needs both written by
// hand, since nothing here derives one from the other.
struct ListingDate {
    const char* faketime;  // what faketime is given
    const char* printed;   // the date text on every page
};
constexpr ListingDate kOctober1985{"1985-10-09 12:00:00", "10-09-1985"};
// Month and day below ten, so this date also checks that the pages keep the leading zeros:
// 03-05-2003, not 3-5-2003.
constexpr ListingDate kMarch2003{"2003-03-05 12:00:00", "03-05-2003"};

// The printer name travels in PHONSORT_LPT1 exactly as given, so a case can pass a path, a
// relative name or a word such as "none". With --exclude-monotonic faketime leaves the monotonic
// clock real, and just the calendar time is changed.
Launch dated_launch(const ListingDate& date, const std::string& printer) {
    Launch launch;
    launch.wrapper = {"faketime", "--exclude-monotonic", date.faketime};
    launch.environment = {{"PHONSORT_LPT1", printer}};
    return launch;
}

// Sorts by the given key, answers "y", readies the printer with `printer_key` and waits for
// the run to end. Gives false (after a test failure) when a step does not come.
bool run_listing(TmuxSession& session, const Launch& launch, const char* menu_key, const char* printer_key) {
    // The screen caught at the printer prompt comes back from start_listing, and an empty result
    // means a step did not come. The exit status is not looked at here: callers go on with
    // expect_finish or wait_for_exit.
    const auto prompt = start_listing(session, launch, menu_key, printer_key);
    if (!prompt) {
        return false;
    }
    // These are EXPECT checks, so a wrong prompt screen fails the test but still gives true, and
    // the caller goes on to compare the printed bytes and the final screen as well.
    EXPECT_TRUE(row_holds(*prompt, 18, 12, kPrinterPrompt));
    EXPECT_TRUE(all_bright_white_on_blue(*prompt));
    return true;
}

// The normal end after a listing: "Finished" at row 20, then the restored screen.
void expect_finish(TmuxSession& session) {
    // This wait has to come before the one for the exit: "Finished" stands on the run's own
    // screen, which is gone once the terminal has its earlier screen back.
    const auto finished = session.wait_for_text(20, 12, kFinished);
    EXPECT_TRUE(finished) << "\"Finished\" never stood at row 20, column 12\n" << session.capture().dump();
    if (finished) {
        EXPECT_TRUE(row_holds(*finished, 20, 12, kFinished));
    }
    // A failing ASSERT leaves this helper but not the test that called it, so the caller's
    // comparisons of the printer file and BRIXEL.FON still run after a bad exit status.
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    EXPECT_TRUE(restored_screen(session.capture()));
}

// Counts every place where the needle starts, overlapping ones included, because the search
// resumes one byte after the last hit: "aa" is found twice in "aaa". For "PAGE" and "\f\r\n",
// which cannot overlap themselves, this is the plain number of occurrences.
std::size_t count(const Bytes& haystack, std::string_view needle) {
    const std::string text = to_string(haystack);
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

// Anchors the other listing tests. The printed bytes are compared with a fixed reference page, and
// the test's own formatter, expected_listing, is held against the same page. The parameterised
// tests below have just the formatter to go by, so an error shared by it and the program would
// have to get past this page first.
TEST(HardcopyListing, TwoEntryPagePrintsExactly) {
    if (const std::string why = faketime_unusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TmuxSession session;
    Bytes file;
    append(file, record(RecordFields("Harbor Bulletin Board", "1-800-555-0147").baud(2400).data(7).stop(2).parity(1)));
    append(file, record(RecordFields("Main Street Library", "555-1212").baud(1200).data(8).stop(1).parity(0)));
    // Two entries and 198 dash slots make up a directory of 200 slots.
    for (int i = 0; i < 198; ++i) {
        append(file, dash_slot());
    }
    write_bytes(session.directory_file(), file);
    // The printer file starts out empty because a listing is added after what the file already
    // holds; leftover bytes would show up in front of the first page.
    write_bytes(session.printer_file(), {});

    ASSERT_TRUE(run_listing(session, dated_launch(kOctober1985, session.printer_file().string()), "n", "Space"));
    expect_finish(session);

    const std::string expected(kTwoEntryListing);
    const Bytes printed = read_bytes(session.printer_file());
    EXPECT_EQ(to_string(printed), expected);
    EXPECT_EQ(to_string(expected_listing(expected_run(file, SortKey::WholeRecord).file, kOctober1985.printed)),
              expected)
        << "the test's own listing formatter disagrees with the reference page";
}

// One directory file and the listing expected from it. make_file must both write the file at the
// path and return the same bytes, since the expected rewrite and pages are worked out from the
// returned bytes, not from the disk. sort_key has to match what menu_key selects, such as "t" with
// SortKey::Telephone.
struct ListingCase {
    const char* name;
    std::function<Bytes(const fs::path&)> make_file;
    const char* menu_key;
    SortKey sort_key;
    ListingDate date;
    std::size_t pages;  // page headers, and form feeds, that the listing must hold
};

void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

class HardcopyListingOf : public ::testing::TestWithParam<ListingCase> {};

// Works out the expected result in two steps: expected_run sorts the original bytes, then
// expected_listing formats that sorted file. The program's rewritten BRIXEL.FON is compared
// separately and never feeds the expected pages, so a wrong sort cannot hide by being wrong in the
// same way in both.
TEST_P(HardcopyListingOf, PrintsEveryPageByteForByte) {
    if (const std::string why = faketime_unusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const ListingCase& c = GetParam();
    TmuxSession session;
    const Bytes original = c.make_file(session.directory_file());
    write_bytes(session.printer_file(), {});
    ASSERT_TRUE(run_listing(session, dated_launch(c.date, session.printer_file().string()), c.menu_key, "F1"));
    expect_finish(session);

    const Bytes rewritten = expected_run(original, c.sort_key).file;
    const Bytes directory = read_bytes(session.directory_file());
    EXPECT_TRUE(directory == rewritten) << describe_difference(rewritten, directory);
    const Bytes expected = expected_listing(rewritten, c.date.printed);
    const Bytes printed = read_bytes(session.printer_file());
    EXPECT_TRUE(printed == expected) << describe_difference(expected, printed);
    // The page counts are written by hand in the cases and so check the formatter too, not just
    // the program. They hold as long as no name in the directory contains "PAGE" or the bytes
    // "\f\r\n", because the whole printed text is searched.
    EXPECT_EQ(count(printed, "PAGE"), c.pages);
    EXPECT_EQ(count(printed, "\f\r\n"), c.pages);
}

Bytes sample(const fs::path& path, std::vector<std::string> options) { return make_sample(path, options); }

// Fills the file up with dash slots to the full directory size, writes it and returns the bytes
// written, as make_file requires. A file already at that size gets none. The size is tested before
// each slot is added, so the records passed in must be whole ones for the end to fall exactly on
// kDirectoryBytes.
Bytes with_dash_slots(const fs::path& path, Bytes file) {
    while (file.size() < kDirectoryBytes) {
        append(file, dash_slot(300));
    }
    write_bytes(path, file);
    return file;
}

// CR, NUL and tab bytes inside names.
Bytes control_byte_names(const fs::path& path) {
    Bytes file;
    append(file, record(RecordFields(std::string("Night\rOwl Exchange"), "555-0111")));
    // The length 11 is needed: built from the literal alone, the string would end at the first NUL
    // and the name would be just "Null". Four letters, two NULs and five letters make 11, so the
    // count must change with the name.
    append(file, record(RecordFields(std::string("Null\0\0Board", 11), "555-0112")));
    append(file, record(RecordFields("Tab\tStop BBS", "1-800-555-0113").parity(0x45)));
    // A record of nothing but zero bytes. The round brackets matter: they ask for kRecordLength
    // bytes of value 0, where braces would make a list of two bytes.
    append(file, Bytes(kRecordLength, 0));
    return with_dash_slots(path, file);
}

// Line settings that push the line past 80 columns, and the widest field contents.
Bytes wide_line_settings(const fs::path& path) {
    Bytes file;
    append(file, record(RecordFields("Wide Bits", "555-0121").baud(9600).data(10000).stop(10000)));
    append(file, record(RecordFields("Exactly Eighty", "555-0122").data(1000).stop(1000).parity(1)));
    append(file, record(RecordFields("Fast Line", "555-0123").baud(38400)));
    append(file, record(RecordFields("Most Negative", "555-0124").baud(-32768).data(-1).stop(0)));
    // The stored length says 20 while the text has 14 characters. This file must be sorted with
    // "n": a telephone length above 14 ends a telephone sort with the file message, as the
    // TelephoneLengthAboveFourteen case shows, and there would be no listing to compare.
    append(file, record(RecordFields("Phone Length Twenty", "12345678901234").phone_length(20)));
    append(file, record(RecordFields("No Phone", "").parity(0xFF)));
    return with_dash_slots(path, file);
}

// The page counts mark the edges: 200 entries fill four pages, 55 already need a second one, and a
// directory that starts with dashes still prints one page with its header and form feed. The "N"
// case also checks that the capital letter picks the same sort as "n".
INSTANTIATE_TEST_SUITE_P(
    , HardcopyListingOf,
    ::testing::Values(
        ListingCase{"TwoHundredEntriesOnFourPages",
                    [](const auto& p) { return sample(p, {"--entries", "200", "--empty", "0", "--seed", "41"}); }, "n",
                    SortKey::WholeRecord, kOctober1985, 4},
        ListingCase{"FiftyFiveEntriesThenDashes",
                    [](const auto& p) { return sample(p, {"--entries", "55", "--empty", "145", "--seed", "42"}); },
                    "t", SortKey::Telephone, kOctober1985, 2},
        ListingCase{"FirstRecordIsDashes", [](const auto& p) { return sample(p, {"--entries", "0"}); }, "n",
                    SortKey::WholeRecord, kMarch2003, 1},
        ListingCase{"SixDashSlotsDoNotEndTheListing",
                    [](const auto& p) { return sample(p, {"--no-trailing-dashes", "--seed", "43"}); }, "N",
                    SortKey::WholeRecord, kMarch2003, 4},
        ListingCase{"ControlBytesInNames", control_byte_names, "n", SortKey::WholeRecord, kOctober1985, 1},
        ListingCase{"WideLineSettings", wide_line_settings, "n", SortKey::WholeRecord, kOctober1985, 1}),
    CaseName());

// The printer function runs after the sample directory is written and just before the launch, so a
// case can use it to set something up in the session's folders. reason is the complete expected
// line, with the "phonsort: " start and with control bytes already in their \xNN form.
struct PrinterCase {
    const char* name;
    std::function<std::string(TmuxSession&)> printer;  // the PHONSORT_LPT1 value
    const char* reason;  // the line on the error stream after the screen is given back
};

void PrintTo(const PrinterCase& c, std::ostream* out) { *out << c.name; }

class HardcopyPrinterTrouble : public ::testing::TestWithParam<PrinterCase> {};

// By the time the printer fails, the sorted directory has been written, so BRIXEL.FON must hold
// the sorted bytes and not the original ones. The run still ends with status 0; the trouble shows
// in the message at row 20 and in the reason line.
TEST_P(HardcopyPrinterTrouble, ShowsThePrinterMessageAndEnds) {
    if (const std::string why = faketime_unusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const PrinterCase& c = GetParam();
    TmuxSession session;
    const Bytes original = make_sample(session.directory_file(), {"--seed", "44"});
    ASSERT_TRUE(run_listing(session, dated_launch(kOctober1985, c.printer(session)), "n", "Enter"));
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    const Screen shown = session.capture();
    EXPECT_EQ(reason_line(shown), c.reason) << shown.dump();
    // The reason line is written after the run's screen is given back, so it is taken out before
    // the cursor, the colours and the rows are compared with what the run itself left.
    const Screen screen = without_reason_line(shown);
    EXPECT_TRUE(row_holds(screen, 20, 12, kPrinterTrouble));
    EXPECT_EQ(screen.cursor_row, 22) << screen.dump();
    EXPECT_EQ(screen.cursor_column, 1);
    EXPECT_TRUE(screen.cursor_visible);
    EXPECT_TRUE(all_bright_white_on_blue(screen));
    EXPECT_TRUE(row_holds(screen, 18, 12, kPrinterPrompt));
    EXPECT_FALSE(screen.shows(20, 12, kFinished));
    const Bytes rewritten = expected_run(original, SortKey::WholeRecord).file;
    const Bytes directory = read_bytes(session.directory_file());
    EXPECT_TRUE(directory == rewritten) << describe_difference(rewritten, directory);
}

// The cases fail at different steps. /dev/full can be opened and refuses the write, "none" is
// turned down without any open, and the others fail in the open. When changing the names with
// escapes, note that a C++ \x escape swallows all hex digits after it: \xAE ends here because "t"
// is not one.
INSTANTIATE_TEST_SUITE_P(
    , HardcopyPrinterTrouble,
    ::testing::Values(PrinterCase{"FullDevice", [](TmuxSession&) { return std::string("/dev/full"); },
                                  "phonsort: printer /dev/full: cannot write: No space left on device"},
                      PrinterCase{"NoPrinterPort", [](TmuxSession&) { return std::string("none"); },
                                  "phonsort: no first printer port: PHONSORT_LPT1 is \"none\""},
                      PrinterCase{"UnwritablePath",
                                  [](TmuxSession& s) {
                                      // The program runs in the work folder, which lies directly
                                      // in the scratch folder, so "../not-a-printer" leads to this
                                      // directory. Opening a directory for writing fails with "Is
                                      // a directory", even for root.
                                      fs::create_directory(s.scratch_dir() / "not-a-printer");
                                      return std::string("../not-a-printer");
                                  },
                                  "phonsort: printer ../not-a-printer: cannot open: Is a directory"},
                      // A window title sequence in the name reaches the terminal escaped.
                      PrinterCase{"NameWithControlCodes",
                                  [](TmuxSession&) { return std::string("/x/\x1b]2;owned\x07"); },
                                  "phonsort: printer /x/\\x1B]2;owned\\x07: cannot open: No such file or directory"},
                      // A right-to-left override would turn the rest of the line around.
                      PrinterCase{"NameWithABidirectionalOverride",
                                  [](TmuxSession&) { return std::string("/x/\xE2\x80\xAEtxt.A"); },
                                  "phonsort: printer /x/\\xE2\\x80\\xAEtxt.A: cannot open: No such file or directory"}),
    CaseName());

// A listing sent to a name in a folder shared as /tmp is, run by root: another user (E)
// owns BRIXEL.FON there and has put LISTING.PRN beside it, as a link to a file of root's
// in a folder only root may enter, or as a file of hers. The listing goes where the
// kernel's guards on such folders (fs.protected_symlinks, fs.protected_regular) would let
// it, whatever the machine is set to: never through E's link, never into E's file; through
// root's own link, a link in a folder that is not sticky, a link of the folder's owner, and
// into a new file, as ever.
enum class SharedFolder { RootsSticky, Plain, TheOthersSticky };
// What stands in the shared folder before the run, and who owns it. OthersLinkToItsFolder puts the
// link in the middle of the printer name, LISTING.DIR/victim.rc, so that the folders on the way
// are checked and not just the last name.
enum class Planted { OthersLinkToVictim, OthersLinkToItsFolder, OwnLinkToVictim, OthersFile, Nothing };
struct SharedPrinterCase {
    const char* name;
    SharedFolder folder;
    Planted planted;
    bool printed;  // the listing reaches the printer name's target
};
void PrintTo(const SharedPrinterCase& c, std::ostream* out) { *out << c.name; }

class HardcopyInASharedFolder : public ::testing::TestWithParam<SharedPrinterCase> {};

// Sets up the folder, its owner and the planted name as root, runs a listing to a relative printer
// name, and then follows one of two paths: the listing reached its target, or the run refused and
// both root's file and the other user's file are unchanged. BRIXEL.FON must be sorted either way.
TEST_P(HardcopyInASharedFolder, GoesOnlyWhereTheKernelsGuardsWouldLetIt) {
    const SharedPrinterCase& c = GetParam();
    if (const std::string why = faketime_unusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::optional<TestUser> other = named_test_user("phprint31e");
    if (!other) {
        GTEST_SKIP() << skips::kNeedsRoot;
    }
    TmuxSession session;
    // The work folder is the shared one: E may reach it and put names in it.
    fs::permissions(session.scratch_dir(), fs::perms(0755));
    const fs::path shared = session.work_dir();
    // Mode 01777 is the sticky bit plus write access for everyone, as on /tmp; 0777 is the same
    // without the sticky bit. The mode is set with chmod because one given at creation would be
    // cut by the umask.
    ASSERT_EQ(::chmod(shared.c_str(), c.folder == SharedFolder::Plain ? 0777 : 01777), 0);
    if (c.folder == SharedFolder::TheOthersSticky) {
        ASSERT_EQ(::chown(shared.c_str(), other->uid, other->gid), 0);
    }
    const Bytes original = make_sample(session.directory_file(), {"--seed", "45"});
    ASSERT_EQ(::chown(session.directory_file().c_str(), other->uid, other->gid), 0);
    // Root's file, in a folder of root's alone.
    const fs::path private_folder = session.scratch_dir() / "root-only";
    fs::create_directory(private_folder);
    ASSERT_EQ(::chmod(private_folder.c_str(), 0700), 0);
    const fs::path victim = private_folder / "victim.rc";
    write_bytes(victim, {'k', 'e', 'p', 't', '\n'});
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const fs::path listing = shared / "LISTING.PRN";
    switch (c.planted) {
    case Planted::OthersLinkToVictim:
        // Run as the other user so that the link belongs to that user, which is what the program's
        // decision turns on. Making a symbolic link needs no access to its target, so this works
        // although the folder behind it has mode 0700.
        ASSERT_EQ(run_command(as_test_user(*other, {"ln", "-s", victim.string(), listing.string()})).status, 0);
        break;
    case Planted::OthersLinkToItsFolder:
        ASSERT_EQ(run_command(as_test_user(*other, {"ln", "-s", private_folder.string(), (shared / "LISTING.DIR").string()}))
                      .status,
                  0);
        break;
    case Planted::OwnLinkToVictim:
        // Made by the test process itself, which runs as root, so the link has the same owner as
        // the program that will follow it.
        fs::create_symlink(victim, listing);
        break;
    case Planted::OthersFile:
        // With `sh -c` the word after the script becomes $0, so the path needs no quoting inside
        // the script. The umask of 0 leaves the file writable by everyone.
        ASSERT_EQ(run_command(as_test_user(*other, {"sh", "-c", "umask 0; echo kept >\"$0\"", listing.string()})).status, 0);
        break;
    case Planted::Nothing:
        break;
    }
    const Bytes planted_bytes = c.planted == Planted::OthersFile ? read_bytes(listing) : Bytes{};

    const std::string printer =
        c.planted == Planted::OthersLinkToItsFolder ? "LISTING.DIR/victim.rc" : "LISTING.PRN";
    ASSERT_TRUE(run_listing(session, dated_launch(kOctober1985, printer), "n", "Enter"));
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    const Screen shown = session.capture();
    const Bytes rewritten = expected_run(original, SortKey::WholeRecord).file;
    EXPECT_TRUE(read_bytes(session.directory_file()) == rewritten);
    const Bytes expected = expected_listing(rewritten, kOctober1985.printed);
    const Bytes victim_then{'k', 'e', 'p', 't', '\n'};
    // A listing that goes through is added after the bytes already there: with OwnLinkToVictim the
    // victim must hold "kept", a newline and then the pages, and with Nothing the new file holds
    // just the pages. OthersLinkToItsFolder is not among the links tested here, as its one case
    // expects a refusal.
    if (c.printed) {
        EXPECT_TRUE(restored_screen(shown)) << shown.dump();
        const bool through_link = c.planted == Planted::OthersLinkToVictim || c.planted == Planted::OwnLinkToVictim;
        Bytes want = through_link ? victim_then : planted_bytes;
        want.insert(want.end(), expected.begin(), expected.end());
        const Bytes holds = read_bytes(through_link ? victim : listing);
        EXPECT_TRUE(holds == want) << describe_difference(want, holds);
        return;
    }
    EXPECT_TRUE(row_holds(without_reason_line(shown), 20, 12, kPrinterTrouble)) << shown.dump();
    std::string reason;
    // The message stands at row 20, so the search for the reason starts at row 21. The line is
    // longer than a row, and joined_rows puts its pieces together again for the comparison.
    for (int row = 21; row <= Screen::kRows && reason.empty(); ++row) {
        if (shown.row_text(row).rfind("phonsort: ", 0) == 0) {
            reason = joined_rows(shown, row);
        }
    }
    const std::string whose = "user " + other->name;
    const std::string others_link = "'s, in a sticky folder anyone may write to: phonsort follows no other user's link there";
    const std::string others_file =
        " in a sticky folder anyone may write to: phonsort writes to no other user's file there";
    // The link named in the reason is the one refused, not always the printer name: for
    // LISTING.DIR/victim.rc it is LISTING.DIR. The last branch stands for OthersFile, the one
    // other planting that comes with a refusal, so a new refused case needs its own branch.
    EXPECT_EQ(reason, c.planted == Planted::OthersLinkToVictim
                          ? "phonsort: printer LISTING.PRN: the link LISTING.PRN is " + whose + others_link
                      : c.planted == Planted::OthersLinkToItsFolder
                          ? "phonsort: printer LISTING.DIR/victim.rc: the link LISTING.DIR is " + whose + others_link
                          : "phonsort: printer LISTING.PRN: is a file of " + whose + others_file)
        << shown.dump();
    EXPECT_TRUE(read_bytes(victim) == victim_then) << "root's file was written to";
    if (c.planted == Planted::OthersFile) {
        EXPECT_TRUE(read_bytes(listing) == planted_bytes) << "the other user's file was written to";
    }
}

// Ownership decides the links. The program runs as root: in root's sticky folder the other user's
// link matches neither root nor the folder's owner and is refused. In TheOthersSticky the same
// link matches the folder's owner and is followed, and in Plain the missing sticky bit lifts the
// rule. The cases with a file follow the same comparison of owners.
INSTANTIATE_TEST_SUITE_P(
    , HardcopyInASharedFolder,
    ::testing::Values(
        SharedPrinterCase{"OthersLinkIsNotFollowed", SharedFolder::RootsSticky, Planted::OthersLinkToVictim, false},
        SharedPrinterCase{"OthersLinkToAFolderIsNotFollowed", SharedFolder::RootsSticky, Planted::OthersLinkToItsFolder,
                          false},
        SharedPrinterCase{"OthersFileIsNotWritten", SharedFolder::RootsSticky, Planted::OthersFile, false},
        SharedPrinterCase{"OwnLinkIsFollowed", SharedFolder::RootsSticky, Planted::OwnLinkToVictim, true},
        SharedPrinterCase{"LinkInAFolderThatIsNotStickyIsFollowed", SharedFolder::Plain, Planted::OthersLinkToVictim,
                          true},
        SharedPrinterCase{"LinkOfTheFoldersOwnerIsFollowed", SharedFolder::TheOthersSticky,
                          Planted::OthersLinkToVictim, true},
        SharedPrinterCase{"FileOfTheFoldersOwnerIsWritten", SharedFolder::TheOthersSticky, Planted::OthersFile, true},
        SharedPrinterCase{"NewFileIsMade", SharedFolder::RootsSticky, Planted::Nothing, true}),
    CaseName());

// The folder on the way swapped for another user's link to root's folder while its handle
// is being had (strace holds that open): the handle is taken only when it is the folder the
// walk looked at, so nothing goes into root's folder, and the reason says what happened.
TEST(HardcopyInASharedFolderSwapped, FolderSwappedForALinkMidWayIsNotEntered) {
    if (const std::string why = faketime_unusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (const std::string why = strace_unusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::optional<TestUser> other = named_test_user("phprint31e");
    if (!other) {
        GTEST_SKIP() << skips::kNeedsRoot;
    }
    TmuxSession session;
    fs::permissions(session.scratch_dir(), fs::perms(0755));
    const fs::path shared = session.work_dir();
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    make_sample(session.directory_file(), {"--seed", "46"});
    const fs::path private_folder = session.scratch_dir() / "root-only";
    fs::create_directory(private_folder);
    ASSERT_EQ(::chmod(private_folder.c_str(), 0700), 0);
    // The other user's own folder, where the listing may go.
    const fs::path folder = shared / "LISTING.DIR";
    // A real directory when the walk looks at it, so it passes that check; the swap comes
    // afterwards. The other user owns it, which is what allows that user to rename it within a
    // sticky folder.
    ASSERT_EQ(run_command(as_test_user(*other, {"mkdir", "-m", "777", folder.string()})).status, 0);
    Launch launch = dated_launch(kOctober1985, (folder / "out.prn").string());
    // Replaces the wrapper from dated_launch, so faketime is named again, now inside strace. -P
    // limits the tracing to calls on this folder, -f follows the processes that faketime starts,
    // and delay_enter is in microseconds: the open of the folder is held for 1.5 seconds before it
    // takes place.
    launch.wrapper = {"strace", "-f", "-qq", "-o", "/dev/null", "-P", folder.string(), "-e", "trace=openat", "-e",
                      "inject=openat:delay_enter=1500000", "faketime", "--exclude-monotonic", kOctober1985.faketime};
    ASSERT_TRUE(start_listing(session, launch, "n", "Enter"));
    // Half a second after the key the program should be waiting in the held open, with about one
    // second left for the swap. Changing this pause or the 1.5 seconds means keeping the swap
    // between the walk's look at the folder and the end of the delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // $0 is the folder and $1 root's folder: the real directory moves aside to a name ending in
    // .real, and a link to root's folder takes its name.
    const std::string swap = "mv \"$0\" \"$0.real\" && ln -s \"$1\" \"$0\"";
    ASSERT_EQ(run_command(as_test_user(*other, {"sh", "-c", swap, folder.string(), private_folder.string()})).status, 0);
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    const Screen shown = session.capture();
    EXPECT_TRUE(row_holds(without_reason_line(shown), 20, 12, kPrinterTrouble)) << shown.dump();
    std::string reason;
    for (int row = 21; row <= Screen::kRows && reason.empty(); ++row) {
        if (shown.row_text(row).rfind("phonsort: ", 0) == 0) {
            reason = joined_rows(shown, row);
        }
    }
    // The wording also proves that the swap fell inside the delay. Swapped earlier, the name would
    // already be a link when the walk met it and would not be reported as changed; swapped later,
    // the open would have succeeded and the listing gone into the real folder.
    EXPECT_EQ(reason, "phonsort: printer " + (folder / "out.prn").string() + ": cannot open: the folder " +
                          folder.string() + " changed while it was opened");
    EXPECT_TRUE(fs::is_empty(private_folder)) << "the listing went into root's folder";
}

}  // namespace
}  // namespace phonsort::e2e
