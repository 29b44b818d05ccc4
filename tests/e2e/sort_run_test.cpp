// Whole sort runs on the real binary: the progress lines, the hardcopy question and the
// rewritten BRIXEL.FON, compared byte for byte with what the test works out itself.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "screen_checks.h"
#include "tmux_session.h"

namespace phonsort::e2e {
namespace {

// The progress rows as the load, sort and write-back passes leave them.
void expect_progress_rows(const Screen& screen, const ExpectedRun& expected) {
    // The expected rows come from the run worked out by the test, not from the program, so each
    // pass's last line is checked against an independent result.
    EXPECT_TRUE(row_holds(screen, 10, 12, kSortTitle));
    // Number 0 stands for a kind of record the passes never met, and its row must then be blank.
    // The expected text ends with a blank after the number, so a screen showing 200 cannot pass
    // for record 20.
    auto expect_record_line = [&](int row, int column, std::string_view label, int number, const Bytes& name) {
        if (number == 0) {
            EXPECT_TRUE(screen.row_blank(row)) << "row " << row << " was never written\n" << screen.dump();
            return;
        }
        // A name that console_text gives no text for leaves its row unchecked; it does not fail
        // the test.
        const auto shown = console_text(name);
        if (!shown) {
            return;
        }
        EXPECT_TRUE(row_holds(screen, row, column, std::string(label) + *shown + "    " + std::to_string(number) + " "))
            << "last record line for record " << number;
    };
    expect_record_line(12, 12, kEntryLabel, expected.last_entry_number, expected.last_entry_name);
    expect_record_line(13, 16, kEmptyLabel, expected.last_empty_number, expected.last_empty_name);
    // An unset name means the sort exchanged nothing, which is a different thing from an exchanged
    // record with an empty name.
    if (expected.last_exchanged_name) {
        if (const auto shown = console_text(*expected.last_exchanged_name)) {
            EXPECT_TRUE(row_holds(screen, 14, 12, std::string(kResortLabel) + *shown));
        }
    } else {
        EXPECT_TRUE(screen.row_blank(14)) << "nothing was exchanged\n" << screen.dump();
    }
    // The count is 200 for short and long files alike; it does not follow the number of records in
    // the file.
    EXPECT_TRUE(row_holds(screen, 15, 12, "Printing entry 200 to file."));
    EXPECT_TRUE(screen.row_blank(16));
    EXPECT_TRUE(row_holds(screen, 17, 12, kHardcopyQuestion));
    EXPECT_TRUE(all_bright_white_on_blue(screen));
}

// One sort run for the parameterized test. make_file must return exactly the bytes it leaves at
// the path, because the expected result is worked out from the returned bytes while the program
// reads the file.
struct SortCase {
    const char* name;
    std::function<Bytes(const std::filesystem::path&)> make_file;
    // Typed at the menu and then looked for at row 9, column 76 in the same letter case, so "T"
    // and "t" are separate checks.
    const char* menu_key;
    SortKey sort_key;
    const char* answer;  // tmux key name or text, anything but Y
    // Chooses send_key for names such as Up and Enter, and send_text for plain characters such as
    // n or q.
    bool answer_is_named_key;
};

Bytes sample(const std::filesystem::path& path, std::vector<std::string> options) {
    return make_sample(path, options);
}

// Edge-case records: zero bytes, a name length that disagrees with the name, five dashes
// and a blank (an entry), six dashes and letters (an empty slot), a telephone length of
// 15 (harmless in a name sort), names that differ only by case or length.
Bytes odd_records(const std::filesystem::path& path) {
    Bytes file;
    append(file, record(RecordFields("Zeta Board", "555-0101").name_length(0)));
    append(file, dash_slot(300));
    append(file, Bytes(kRecordLength, 0));
    append(file, record(RecordFields("----- Five Dashes", "555-0102")));
    append(file, record(RecordFields("------Six Dashes", "555-0103").baud(9600)));
    append(file, record(RecordFields("Long Phone Length", "12345678901234").phone_length(15)));
    append(file, record(RecordFields("abc", "555-0104")));
    append(file, record(RecordFields("Abc", "555-0105")));
    append(file, record(RecordFields("Abcd", "555-0106")));
    // The same fields as the record two lines up, so the key is a true duplicate; whichever of the
    // two comes first, the rewritten file is the same.
    append(file, record(RecordFields("Abc", "555-0105")));
    append(file, dash_slot(2400));
    // The names run from Filler 99 down to Filler 40, in falling order, so a name sort has to move
    // them. Both numbers keep two digits throughout (telephones 555-0110 to 555-0169), so text
    // order and numeric order agree.
    for (int i = 0; i < 60; ++i) {
        append(file, record(RecordFields("Filler " + std::to_string(99 - i), "555-01" + std::to_string(10 + i))));
    }
    write_bytes(path, file);
    return file;
}

// Telephone keys: blank-padded lengths, equal keys (which keep their order), bytes past
// the telephone length (which take no part).
Bytes telephone_records(const std::filesystem::path& path) {
    Bytes file;
    append(file, record(RecordFields("Eleven Digits", "18005550147")));
    append(file, record(RecordFields("Seven Digits", "5550199")));
    append(file, record(RecordFields("No Number", "")));
    append(file, record(RecordFields("Equal Key First", "555-0123")));
    append(file, dash_slot(1200));
    // Length 8 ends the key right after "555-0123", the same eight characters as Equal Key First.
    // This record must therefore stay behind that one, although its stored number goes on with "
    // extra".
    append(file, record(RecordFields("Equal Key Second", "555-0123 extra").phone_length(8)));
    append(file, record(RecordFields("Fourteen", "1-800-555-0100")));
    append(file, record(RecordFields("Letters", "555-CALL")));
    append(file, dash_slot(4800));
    write_bytes(path, file);
    return file;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SortCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SortCase& c, std::ostream* out) { *out << c.name; }

class SortRun : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortRun, RewritesTheDirectoryAndEndsOnAGreyScreen) {
    const SortCase& c = GetParam();
    TmuxSession session;
    // The directory has to be in place before the program starts, and its bytes are kept here
    // because the run overwrites the file.
    const Bytes original = c.make_file(session.directory_file());
    const ExpectedRun expected = expected_run(original, c.sort_key);
    ASSERT_FALSE(expected.rejected);

    ASSERT_TRUE(start_at_menu(session));
    session.send_text(c.menu_key);
    // The question is the lowest of the checked rows and comes after the passes, so this one
    // screen can serve for all the progress rows.
    const auto screen = session.wait_for_text(17, 12, kHardcopyQuestion);
    ASSERT_TRUE(screen) << session.capture().dump();
    EXPECT_TRUE(screen->shows(9, 76, c.menu_key));
    expect_progress_rows(*screen, expected);
    // No exit status yet: the program must still be waiting for the answer.
    EXPECT_FALSE(session.exit_status());

    if (c.answer_is_named_key) {
        session.send_key(c.answer);
    } else {
        session.send_text(c.answer);
    }
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    EXPECT_TRUE(restored_screen(session.capture()));
    // Read only after the exit, when the program can no longer be writing to the file.
    const Bytes after = read_bytes(session.directory_file());
    // Compared inside EXPECT_TRUE so that a failure prints the described difference instead of
    // both whole files.
    EXPECT_TRUE(after == expected.file) << describe_difference(expected.file, after);
    EXPECT_FALSE(std::filesystem::exists(session.printer_file())) << "nothing may be printed";
}

INSTANTIATE_TEST_SUITE_P(
    , SortRun,
    ::testing::Values(
        SortCase{"ByNameSample", [](const auto& p) { return sample(p, {"--seed", "7"}); }, "n",
                 SortKey::WholeRecord, "n", false},
        SortCase{"ByTelephoneSampleAnsweredWithArrow", [](const auto& p) { return sample(p, {"--seed", "8"}); },
                 "T", SortKey::Telephone, "Up", true},
        SortCase{"ByNameReverseOrder", [](const auto& p) { return sample(p, {"--order", "reverse-name"}); }, "N",
                 SortKey::WholeRecord, "q", false},
        SortCase{"ByTelephoneNameOrdered",
                 [](const auto& p) { return sample(p, {"--order", "sorted-name", "--seed", "9"}); }, "t",
                 SortKey::Telephone, "Enter", true},
        SortCase{"ByNameAlreadySorted",
                 [](const auto& p) { return sample(p, {"--order", "sorted-name", "--seed", "9"}); }, "n",
                 SortKey::WholeRecord, "n", false},
        SortCase{"ShortFileWithPartialRecord",
                 [](const auto& p) {
                     // Asks for 90 entries and 13 empty slots, then cuts 20 bytes off the end so
                     // that the last record is incomplete.
                     Bytes file = sample(p, {"--entries", "90", "--empty", "13", "--seed", "10"});
                     file.resize(file.size() - 20);
                     // sample has already written the uncut file; without this second write the
                     // disk would hold 20 bytes more than the returned bytes.
                     write_bytes(p, file);
                     return file;
                 },
                 "n", SortKey::WholeRecord, "x", false},
        SortCase{"LongFileKeepsItsTail",
                 [](const auto& p) { return sample(p, {"--entries", "180", "--empty", "40", "--seed", "11"}); }, "t",
                 SortKey::Telephone, "n", false},
        SortCase{"SixDashEmptySlots",
                 [](const auto& p) { return sample(p, {"--no-trailing-dashes", "--seed", "12"}); }, "N",
                 SortKey::WholeRecord, "n", false},
        SortCase{"OnlyEmptySlots", [](const auto& p) { return sample(p, {"--entries", "0", "--seed", "13"}); }, "n",
                 SortKey::WholeRecord, "n", false},
        SortCase{"OddRecordsByName", odd_records, "n", SortKey::WholeRecord, "n", false},
        SortCase{"TelephoneKeys", telephone_records, "t", SortKey::Telephone, "n", false}),
    CaseName());

TEST(SortRunFile, MissingDirectoryBecomesTwoHundredZeroRecords) {
    TmuxSession session;
    ASSERT_TRUE(start_at_menu(session));
    session.send_text("n");
    const auto screen = session.wait_for_text(17, 12, kHardcopyQuestion);
    ASSERT_TRUE(screen) << session.capture().dump();
    // No file was made for this session, so the expected run starts from empty input.
    ExpectedRun expected = expected_run({}, SortKey::WholeRecord);
    expect_progress_rows(*screen, expected);
    session.send_text("n");
    ASSERT_EQ(session.wait_for_exit(), 0);
    EXPECT_TRUE(restored_screen(session.capture()));
    // Compared with plain zeros, not with expected.file, so this check does not depend on
    // expected_run.
    EXPECT_EQ(read_bytes(session.directory_file()), Bytes(kDirectoryBytes, 0));
}

// Keys typed during the passes wait; the second one answers the hardcopy question.
TEST(SortRunFile, TypedAheadAnswerEndsTheRunAtOnce) {
    TmuxSession session;
    const Bytes original = make_sample(session.directory_file(), {"--seed", "21"});
    ASSERT_TRUE(start_at_menu(session));
    // Both keys go out together: n picks the name sort and x is left for the question. The test
    // does not wait for the question, since the run may end before it could be seen.
    session.send_text("nx");
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    EXPECT_TRUE(restored_screen(session.capture()));
    const Bytes expected = expected_run(original, SortKey::WholeRecord).file;
    const Bytes after = read_bytes(session.directory_file());
    EXPECT_TRUE(after == expected) << describe_difference(expected, after);
}

}  // namespace
}  // namespace phonsort::e2e
