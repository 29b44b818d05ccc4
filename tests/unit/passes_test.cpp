#include <gtest/gtest.h>

#include <random>

#include "app/passes.h"
#include "directory_fixtures.h"
#include "expected_texts.h"
#include "fakes.h"

namespace phonsort {
namespace {

using testing::empty_slot;
using testing::record;
using testing::row_text;
using namespace expected_texts;

class PassesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        console.start();
        console.set_colors(15, 1, 0);
        console.clear_screen();
    }
    // Runs the three passes over `file` and gives what BRIXEL.FON holds afterwards.
    std::string sort_file(const std::string& file, SortMode mode)
    {
        storage.files["BRIXEL.FON"] = file;
        DirectoryFile directory(storage);
        EntryTable table;
        EmptyTemplate empty_template;
        load_and_compact(directory, console, mode, table, empty_template);
        exchanges = sort_entries(table, mode, console);
        write_back(directory, console, table, empty_template);
        directory.close_all();
        return storage.files["BRIXEL.FON"];
    }
    std::string row(int n) const { return row_text(console.screen(), n); }

    testing::FakeDisplay display;
    testing::FakeKeys keys;
    testing::FakeTone tone;
    testing::FakeClock clock;
    testing::FakeStorage storage;
    Console console{display, keys, tone, clock};
    long exchanges = 0;
};

TEST(PhoneKey, RightAlignedBehindBlanks)
{
    auto key_of = [](int length, const std::string& phone) {
        const std::string bytes = record({.name = "x", .phone = phone, .phone_length = length});
        RecordBytes rec;
        std::copy(bytes.begin(), bytes.end(), rec.begin());
        const PhoneKey key = build_phone_key(rec);
        return std::string(key.begin(), key.end());
    };
    EXPECT_EQ(key_of(8, "555-1212"), "      555-1212");
    EXPECT_EQ(key_of(0, "555-1212"), std::string(14, ' '));
    EXPECT_EQ(key_of(14, "1-800-555-0147"), "1-800-555-0147");
    EXPECT_EQ(key_of(3, "5551212"), "           555");
    EXPECT_THROW(key_of(15, "1-800-555-0147"), Failure);
}

TEST_F(PassesTest, ProgressLinesStandAtTheirRowsAndColumns)
{
    std::string file = record({.name = "Zed's Board", .phone = "555-0101"});
    file += empty_slot();
    file += record({.name = "Able BBS", .phone = "555-0102"});
    file += std::string(48 * 197, '\0');
    // Records 4 to 200 are zeros: entries. Make record 200 an empty slot.
    file.replace(199 * 48, 48, empty_slot());
    sort_file(file, SortMode::ByName);

    EXPECT_EQ(row(10).substr(11, kSortTitle.size()), kSortTitle);
    // Record 199 was the last gathered entry: 25 NUL name bytes, number in 58 to 60.
    EXPECT_EQ(row(12).substr(11, kEntryLabel.size()), kEntryLabel);
    EXPECT_EQ(row(12).substr(28, 25), std::string(25, '\0'));
    EXPECT_EQ(row(12).substr(53, 8), "    199 ");
    EXPECT_EQ(row(13).substr(15, kEmptyLabel.size()), kEmptyLabel);
    EXPECT_EQ(row(13).substr(28, 25), std::string(25, '-'));
    EXPECT_EQ(row(13).substr(53, 8), "    200 ");
    EXPECT_EQ(row(14).substr(11, kResortLabel.size()), kResortLabel);
    EXPECT_EQ(row(15).substr(11, 28), "Printing entry 200 to file. ");
}

TEST_F(PassesTest, EntryLineForRecordSeven)
{
    std::string file;
    for (int n = 1; n <= 200; ++n)
        file += n == 7 ? record({.name = "ABCDEFGHIJKLMNOPQRSTUVWXY"}) : empty_slot();
    storage.files["BRIXEL.FON"] = file;
    DirectoryFile directory(storage);
    EntryTable table;
    EmptyTemplate empty_template;
    load_and_compact(directory, console, SortMode::ByName, table, empty_template);
    EXPECT_EQ(table.count, 1);
    EXPECT_EQ(row(12).substr(11, kEntryLabel.size()), kEntryLabel);
    EXPECT_EQ(row(12).substr(28, 25), "ABCDEFGHIJKLMNOPQRSTUVWXY");
    EXPECT_EQ(row(12).substr(53, 4), "    ");
    EXPECT_EQ(row(12)[57], '7');
    EXPECT_EQ(row(12)[58], ' ');
}

TEST_F(PassesTest, SortByNameWeighsTheWholeRecord)
{
    std::string file = record({.name = "abcd"}) + record({.name = "zzz"}) + record({.name = "Abcd"}) +
                       record({.name = "abcd", .phone = "1"}) + record({.name = "abcd"});
    while (file.size() < kDirectoryBytes)
        file += empty_slot('\x11');
    const std::string after = sort_file(file, SortMode::ByName);
    // Shorter name length first, upper case before lower case, identical records kept in order.
    EXPECT_EQ(after.substr(0, 48), record({.name = "zzz"}));
    EXPECT_EQ(after.substr(48, 48), record({.name = "Abcd"}));
    EXPECT_EQ(after.substr(96, 48), record({.name = "abcd"}));
    EXPECT_EQ(after.substr(144, 48), record({.name = "abcd"}));
    EXPECT_EQ(after.substr(192, 48), record({.name = "abcd", .phone = "1"}));
    EXPECT_EQ(after, testing::expected_after_sort(file, false));
}

TEST_F(PassesTest, SortByTelephoneIsStableOnEqualKeys)
{
    std::string file = record({.name = "B", .phone = "5550101"}) + record({.name = "A", .phone = "15550101999"}) +
                       record({.name = "C", .phone = "5550101"}) + record({.name = "D", .phone = "5550101XYZ", .phone_length = 7});
    while (file.size() < kDirectoryBytes)
        file += empty_slot();
    const std::string after = sort_file(file, SortMode::ByTelephone);
    EXPECT_EQ(after.substr(0, 48), record({.name = "B", .phone = "5550101"}));
    EXPECT_EQ(after.substr(48, 48), record({.name = "C", .phone = "5550101"}));
    EXPECT_EQ(after.substr(96, 48), record({.name = "D", .phone = "5550101XYZ", .phone_length = 7}));
    EXPECT_EQ(after.substr(144, 48), record({.name = "A", .phone = "15550101999"}));
}

TEST_F(PassesTest, ExchangeCountsAndProgressLines)
{
    struct Case {
        std::vector<std::string> names;
        long exchanges;
    };
    const Case cases[] = {
        {{}, 0}, {{"A"}, 0}, {{"A", "B", "C"}, 0}, {{"B", "A"}, 1}, {{"D", "C", "B", "A"}, 6},
    };
    for (const Case& c : cases) {
        std::string file;
        for (const std::string& name : c.names)
            file += record({.name = name});
        while (file.size() < kDirectoryBytes)
            file += empty_slot();
        console.clear_screen();
        sort_file(file, SortMode::ByName);
        EXPECT_EQ(exchanges, c.exchanges) << c.names.size();
        EXPECT_EQ(row(14).substr(11, kResortLabel.size()) == kResortLabel, c.exchanges > 0);
    }
    // Two in the wrong order: the line shows the name now in the lower slot.
    EXPECT_EQ(row(14).substr(28, 1), "A");
}

TEST_F(PassesTest, ReverseOrderOfTwoHundredMakesEveryExchange)
{
    std::string file;
    for (int n = 0; n < 200; ++n) {
        char name[8];
        std::snprintf(name, sizeof name, "N%03d", 199 - n);
        file += record({.name = name});
    }
    const std::string after = sort_file(file, SortMode::ByName);
    EXPECT_EQ(exchanges, 19900);
    EXPECT_EQ(after, testing::expected_after_sort(file, false));
}

TEST_F(PassesTest, EdgeFiles)
{
    struct Case {
        const char* what;
        std::string file;
    };
    std::string spaced;
    for (int n = 1; n <= 200; ++n)
        spaced += (n == 1 || n == 5 || n == 9) ? record({.name = std::string(1, static_cast<char>('a' + 9 - n))})
                                               : empty_slot(static_cast<char>(n));
    std::string long_file = spaced + std::string(100, '\x7E');
    const Case cases[] = {
        {"missing or empty", ""},
        {"all empty slots", [] { std::string f; for (int n = 0; n < 200; ++n) f += empty_slot(static_cast<char>(n)); return f; }()},
        {"entries at 1, 5, 9", spaced},
        {"a long file keeps its tail", long_file},
        {"a file of 100 bytes", std::string(100, '\x05')},
        {"a hundred records", std::string(4800, '\x0E')},
    };
    for (const Case& c : cases)
        for (SortMode mode : {SortMode::ByName, SortMode::ByTelephone}) {
            console.clear_screen();
            const std::string after = sort_file(c.file, mode);
            EXPECT_EQ(after, testing::expected_after_sort(c.file, mode == SortMode::ByTelephone)) << c.what;
        }
    EXPECT_EQ(sort_file("", SortMode::ByName), std::string(kDirectoryBytes, '\0'));
}

TEST_F(PassesTest, TelephoneLengthOverFourteenStopsTheLoadAfterItsLine)
{
    std::string file = record({.name = "Good", .phone = "555"}) + record({.name = "Bad", .phone = "5", .phone_length = 15}) +
                       record({.name = "Never read"});
    storage.files["BRIXEL.FON"] = file;
    DirectoryFile directory(storage);
    EntryTable table;
    EmptyTemplate empty_template;
    try {
        load_and_compact(directory, console, SortMode::ByTelephone, table, empty_template);
        FAIL();
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), ErrorCode::IllegalFunctionCall);
    }
    EXPECT_EQ(table.count, 2);
    EXPECT_EQ(row(12).substr(28, 3), "Bad");
    EXPECT_EQ(storage.files["BRIXEL.FON"], file);

    // Sorting by name builds no key, so the same record is fine.
    console.clear_screen();
    EXPECT_NO_THROW(sort_file(file, SortMode::ByName));
}

// Random files of any length and content, with planted empty slots of both kinds and
// names of every length: the rewrite equals the model, and sorting again changes nothing.
TEST_F(PassesTest, RandomFilesMatchTheModelAndSortingTwiceChangesNothing)
{
    std::mt19937 random(20261222);
    for (int round = 0; round < 150; ++round) {
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 12000)(random);
        std::string file(length, '\0');
        for (char& byte : file)
            byte = static_cast<char>(random());
        for (std::size_t at = 0; at + kRecordLength <= length; at += kRecordLength) {
            const int pick = static_cast<int>(random() % 8);
            if (pick == 0)
                file.replace(at + kName.offset, kName.width, std::string(kName.width, '-'));
            else if (pick == 1)
                file.replace(at + kName.offset, 6, "------");
            else if (pick == 2) {
                const auto name_length = static_cast<std::size_t>(random() % (kName.width + 1));
                file[at + kNameLength.offset] = static_cast<char>(name_length);
                file.replace(at + kName.offset, kName.width,
                             std::string(name_length, 'n') + std::string(kName.width - name_length, ' '));
            }
            // Every tenth file keeps its random telephone lengths, most of them over 14.
            if (round % 10 != 0)
                file[at + kPhoneLength.offset] = static_cast<char>(random() % (kPhone.width + 1));
        }
        for (SortMode mode : {SortMode::ByName, SortMode::ByTelephone}) {
            const bool by_telephone = mode == SortMode::ByTelephone;
            std::string after;
            try {
                after = sort_file(file, mode);
            } catch (const Failure& failure) {
                // Only a telephone length over 14 among the gathered entries may stop it.
                EXPECT_TRUE(by_telephone);
                EXPECT_EQ(failure.code(), ErrorCode::IllegalFunctionCall);
                EXPECT_EQ(storage.files["BRIXEL.FON"], file) << "a stopped load writes nothing";
                continue;
            }
            ASSERT_EQ(after, testing::expected_after_sort(file, by_telephone)) << "round " << round;
            ASSERT_EQ(sort_file(after, mode), after) << "round " << round;
        }
    }
}

}
}
