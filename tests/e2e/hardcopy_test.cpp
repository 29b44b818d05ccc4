// The printed listing, through a file standing in for the first printer port, and the
// printer-trouble route. Every run is dated by faketime, so that the title lines are known.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "screen_checks.h"
#include "tmux_session.h"
#include "tool_checks.h"

namespace phonsort::e2e {
namespace {

namespace fs = std::filesystem;

// Both texts must name the same day: the first goes to faketime as year-month-day, the second is
// compared with the page as month-day-year, so 1985-10-09 pairs with 10-09-1985. Noon leaves
// twelve hours before the date could change under a slow run.
struct ListingDate {
    const char* faketime;  // what faketime is given
    const char* printed;   // the date text on every page
};
constexpr ListingDate kOctober1985{"1985-10-09 12:00:00", "10-09-1985"};
constexpr ListingDate kMarch2003{"2003-03-05 12:00:00", "03-05-2003"};

// The printer text goes unchanged into PHONSORT_LPT1, so a case can pass a file, a device or the
// word "none".
Launch dated_launch(const ListingDate& date, const std::string& printer) {
    Launch launch;
    // Only the wall clock is moved; the monotonic clock stays real, so waits measured on it are
    // not upset by the false date.
    launch.wrapper = {"faketime", "--exclude-monotonic", date.faketime};
    launch.environment = {{"PHONSORT_LPT1", printer}};
    return launch;
}

// Sorts by the given key, answers "y", readies the printer with `printer_key` and waits for
// the run to end. Gives false (after a test failure) when a step does not come.
bool run_listing(TmuxSession& session, const Launch& launch, const char* menu_key, const char* printer_key) {
    const auto prompt = start_listing(session, launch, menu_key, printer_key);
    if (!prompt) {
        // The callers wrap this function in ASSERT_TRUE, so false ends their test. The two checks
        // below only record a failure and still let the caller go on to the file comparisons.
        return false;
    }
    EXPECT_TRUE(row_holds(*prompt, 18, 12, kPrinterPrompt));
    EXPECT_TRUE(all_bright_white_on_blue(*prompt));
    return true;
}

// The normal end after a listing: "Finished" at row 20, then the restored screen.
void expect_finish(TmuxSession& session) {
    // "Finished" must be caught before waiting for the exit, because the restored screen then
    // takes its place.
    const auto finished = session.wait_for_text(20, 12, kFinished);
    EXPECT_TRUE(finished) << "\"Finished\" never stood at row 20, column 12\n" << session.capture().dump();
    if (finished) {
        EXPECT_TRUE(row_holds(*finished, 20, 12, kFinished));
    }
    // A fatal failure here leaves only this helper; the calling test still goes on to compare the
    // files.
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    EXPECT_TRUE(restored_screen(session.capture()));
}

std::size_t count(const Bytes& haystack, std::string_view needle) {
    const std::string text = to_string(haystack);
    std::size_t found = 0;
    // The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
    // twice in "aaa". The needles used here cannot overlap themselves.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

TEST(HardcopyListing, TwoEntryPagePrintsExactly) {
    // Without faketime the title lines would carry today's date and no comparison with a fixed
    // page could hold.
    if (const std::string why = faketime_unusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TmuxSession session;
    Bytes file;
    append(file, record(RecordFields("Harbor Bulletin Board", "1-800-555-0147").baud(2400).data(7).stop(2).parity(1)));
    append(file, record(RecordFields("Main Street Library", "555-1212").baud(1200).data(8).stop(1).parity(0)));
    // Two entries and 198 dash slots make 200 records, 9,600 bytes at 48 each.
    for (int i = 0; i < 198; ++i) {
        append(file, dash_slot());
    }
    write_bytes(session.directory_file(), file);
    write_bytes(session.printer_file(), {});

    ASSERT_TRUE(run_listing(session, dated_launch(kOctober1985, session.printer_file().string()), "n", "Space"));
    expect_finish(session);

    const std::string expected(kTwoEntryListing);
    const Bytes printed = read_bytes(session.printer_file());
    EXPECT_EQ(to_string(printed), expected);
    // The tests below rely on expected_listing for whole files, so it is held here against the
    // same fixed page as the program's output.
    EXPECT_EQ(to_string(expected_listing(expected_run(file, SortKey::WholeRecord).file, kOctober1985.printed)),
              expected)
        << "the test's own listing formatter disagrees with the reference page";
}

struct ListingCase {
    const char* name;
    // Must write the file at the given path and return those same bytes: the expected sort and
    // listing are worked out from the returned value.
    std::function<Bytes(const fs::path&)> make_file;
    const char* menu_key;
    SortKey sort_key;
    ListingDate date;
    std::size_t pages;  // page headers, and form feeds, that the listing must hold
};

// GoogleTest finds this overload by the argument's type and shows the case's name instead of the
// raw bytes of the struct.
void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

class HardcopyListingOf : public ::testing::TestWithParam<ListingCase> {};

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

    // The listing is expected in the order of the rewritten file, so the sort is worked out first
    // and the pages are built from its result.
    const Bytes rewritten = expected_run(original, c.sort_key).file;
    const Bytes directory = read_bytes(session.directory_file());
    EXPECT_TRUE(directory == rewritten) << describe_difference(rewritten, directory);
    const Bytes expected = expected_listing(rewritten, c.date.printed);
    const Bytes printed = read_bytes(session.printer_file());
    EXPECT_TRUE(printed == expected) << describe_difference(expected, printed);
    // These counts come from the case and not from expected_listing, so they still catch a page
    // break that the formatter and the program both get wrong. An entry name containing "PAGE"
    // would upset the first one.
    EXPECT_EQ(count(printed, "PAGE"), c.pages);
    EXPECT_EQ(count(printed, "\f\r\n"), c.pages);
}

Bytes sample(const fs::path& path, std::vector<std::string> options) { return make_sample(path, options); }

Bytes with_dash_slots(const fs::path& path, Bytes file) {
    // Whole slots are added until the size reaches kDirectoryBytes; a file already that long is
    // written as it is.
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
    // The length is given because a plain C string would stop at the first NUL, after 4
    // characters; 4 + 2 + 5 makes 11.
    append(file, record(RecordFields(std::string("Null\0\0Board", 11), "555-0112")));
    append(file, record(RecordFields("Tab\tStop BBS", "1-800-555-0113").parity(0x45)));
    // A record of nothing but NULs: its name field is neither blanks nor the 25 dashes of an empty
    // slot.
    append(file, Bytes(kRecordLength, 0));
    return with_dash_slots(path, file);
}

// Line settings that push the line past 80 columns, and the widest field contents.
Bytes wide_line_settings(const fs::path& path) {
    Bytes file;
    append(file, record(RecordFields("Wide Bits", "555-0121").baud(9600).data(10000).stop(10000)));
    append(file, record(RecordFields("Exactly Eighty", "555-0122").data(1000).stop(1000).parity(1)));
    // 38400 is above 32767, the largest signed 16-bit number; the same bits read as signed give
    // -27136. The next record takes the lowest such number, -32768.
    append(file, record(RecordFields("Fast Line", "555-0123").baud(38400)));
    append(file, record(RecordFields("Most Negative", "555-0124").baud(-32768).data(-1).stop(0)));
    // The length byte claims 20 where the field holds 14. This file must therefore be sorted by
    // name: a telephone sort stops at a length above 14.
    append(file, record(RecordFields("Phone Length Twenty", "12345678901234").phone_length(20)));
    append(file, record(RecordFields("No Phone", "").parity(0xFF)));
    return with_dash_slots(path, file);
}

// The menu key drives the program and the SortKey drives the expectation, so they must change
// together: "n" or "N" with WholeRecord, "t" with Telephone.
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

struct PrinterCase {
    const char* name;
    // A function rather than a fixed text, because a case may first have to make something in the
    // session's own scratch folder.
    std::function<std::string(TmuxSession&)> printer;  // the PHONSORT_LPT1 value
    const char* reason;  // the line on the error stream after the screen is given back
};

void PrintTo(const PrinterCase& c, std::ostream* out) { *out << c.name; }

class HardcopyPrinterTrouble : public ::testing::TestWithParam<PrinterCase> {};

TEST_P(HardcopyPrinterTrouble, ShowsThePrinterMessageAndEnds) {
    if (const std::string why = faketime_unusable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const PrinterCase& c = GetParam();
    TmuxSession session;
    const Bytes original = make_sample(session.directory_file(), {"--seed", "44"});
    ASSERT_TRUE(run_listing(session, dated_launch(kOctober1985, c.printer(session)), "n", "Enter"));
    // The exit status is 0 in spite of the printer trouble, so only the message and the reason
    // line tell this run from a good one.
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    const Screen shown = session.capture();
    EXPECT_EQ(reason_line(shown), c.reason) << shown.dump();
    // The reason line is written after the screen is given back, so it is taken off before the
    // colours of the whole screen are checked.
    const Screen screen = without_reason_line(shown);
    EXPECT_TRUE(row_holds(screen, 20, 12, kPrinterTrouble));
    EXPECT_EQ(screen.cursor_row, 22) << screen.dump();
    EXPECT_EQ(screen.cursor_column, 1);
    EXPECT_TRUE(screen.cursor_visible);
    EXPECT_TRUE(all_bright_white_on_blue(screen));
    EXPECT_TRUE(row_holds(screen, 18, 12, kPrinterPrompt));
    EXPECT_FALSE(screen.shows(20, 12, kFinished));
    // The rewrite comes before the listing, so a printer that fails must still leave the sorted
    // directory file.
    const Bytes rewritten = expected_run(original, SortKey::WholeRecord).file;
    const Bytes directory = read_bytes(session.directory_file());
    EXPECT_TRUE(directory == rewritten) << describe_difference(rewritten, directory);
}

// /dev/full can be opened and fails on the write, while the two paths fail at the open and "none"
// names no port at all.
INSTANTIATE_TEST_SUITE_P(
    , HardcopyPrinterTrouble,
    ::testing::Values(PrinterCase{"FullDevice", [](TmuxSession&) { return std::string("/dev/full"); },
                                  "phonsort: printer /dev/full: cannot write: No space left on device"},
                      PrinterCase{"NoPrinterPort", [](TmuxSession&) { return std::string("none"); },
                                  "phonsort: no first printer port: PHONSORT_LPT1 is \"none\""},
                      PrinterCase{"UnwritablePath",
                                  [](TmuxSession& s) {
                                      // A folder cannot be opened for writing even by root,
                                      // whereas a file without write permission would not stop a
                                      // run as root.
                                      fs::create_directory(s.scratch_dir() / "not-a-printer");
                                      // The relative path is resolved from the program's working
                                      // folder, so it reaches the new folder only while that lies
                                      // directly inside scratch_dir.
                                      return std::string("../not-a-printer");
                                  },
                                  "phonsort: printer ../not-a-printer: cannot open: Is a directory"},
                      // A window title sequence in the name reaches the terminal escaped.
                      PrinterCase{"NameWithControlCodes",
                                  [](TmuxSession&) { return std::string("/x/\x1b]2;owned\x07"); },
                                  "phonsort: printer /x/\\x1B]2;owned\\x07: cannot open: No such file or directory"}),
    CaseName());

}  // namespace
}  // namespace phonsort::e2e
