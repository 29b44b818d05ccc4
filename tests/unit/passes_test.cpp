#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string_view>

#include "app/passes.h"
#include "directory_fixtures.h"
#include "expected_texts.h"
#include "fakes.h"
#include "textio/print_list.h"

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

// The sort's progress lines against a display that paces its frames: the lines no frame
// shows may be left out, but every frame drawn, the tone, a request to end and the last
// screen must be what printing every line gives.
class PacedDisplay final : public host::Display {
public:
    void present(const host::ScreenImage& screen, host::Presentation) override { shown.push_back(screen); }
    void restore(const host::ScreenImage&) override {}
    bool frame_due() override { return due_every > 0 && ++questions % due_every == 0; }

    int due_every = 1;  // 0: never due
    int questions = 0;
    std::vector<host::ScreenImage> shown;
};

struct SortSeen {
    std::vector<host::ScreenImage> shown;
    host::ScreenImage last;
    EntryTable table;  // as the sort left it
    std::size_t tones = 0;
    bool ended = false;
    long exchanges = 0;
};

// The sort as it stood before lines were left out: every exchange's line printed.
long sort_printing_every_line(EntryTable& table, Console& console)
{
    long exchanges = 0;
    for (bool exchanged = true; exchanged;) {
        exchanged = false;
        for (int i = 1; i < table.count; ++i) {
            if (!(table.records[i + 1] < table.records[i]))
                continue;
            std::swap(table.records[i], table.records[i + 1]);
            exchanged = true;
            ++exchanges;
            console.move_cursor(14, 12);
            print_text_to(console, "Resorting entry: ");
            print_text_to(console, std::string_view(reinterpret_cast<const char*>(table.records[i].data()) + 1, 25));
            console.end_line();
        }
    }
    return exchanges;
}

constexpr int kEveryLine = -1;

// Sorts `names` (by name) on a console over a display that is due every `due_every`
// questions, or with every line printed; `end_when` is asked with the table at every
// request-to-end check.
SortSeen sort_names(const std::vector<std::string>& names, int due_every,
                    const std::function<bool(const EntryTable&)>& end_when = {})
{
    PacedDisplay display;
    display.due_every = due_every;
    testing::FakeKeys keys;
    testing::FakeTone tone;
    testing::FakeClock clock;
    Console console{display, keys, tone, clock};
    console.start();
    EntryTable table;
    for (const std::string& name : names) {
        ++table.count;
        table.records[table.count] = encode_record({.name = name, .phone = "555-0100"});
    }
    if (end_when)
        keys.ending = [&] { return end_when(table); };
    SortSeen seen;
    try {
        seen.exchanges = due_every == kEveryLine ? sort_printing_every_line(table, console)
                                                 : sort_entries(table, SortMode::ByName, console);
    } catch (const TerminationRequest&) {
        seen.ended = true;
    }
    seen.shown = std::move(display.shown);
    seen.last = console.screen();
    seen.table = table;
    seen.tones = tone.starts.size();
    return seen;
}

bool same_screen(const host::ScreenImage& a, const host::ScreenImage& b)
{
    return a.cells == b.cells && a.cursor_row == b.cursor_row && a.cursor_column == b.cursor_column &&
           a.cursor_visible == b.cursor_visible && a.border == b.border;
}

// Whether every screen of `part` is among those of `whole`, in the same order.
bool shown_in_order(const std::vector<host::ScreenImage>& part, const std::vector<host::ScreenImage>& whole)
{
    auto at = whole.begin();
    for (const host::ScreenImage& screen : part) {
        at = std::find_if(at, whole.end(), [&](const host::ScreenImage& s) { return same_screen(s, screen); });
        if (at == whole.end())
            return false;
        ++at;
    }
    return true;
}

std::vector<std::string> reversed_names(int count)
{
    std::vector<std::string> names;
    for (int n = count; n > 0; --n) {
        std::string name = std::to_string(n);
        names.push_back("N" + std::string(3 - std::min<std::size_t>(3, name.size()), '0') + name);
    }
    return names;
}

TEST(SortProgressLines, ALineNoFrameShowsIsLeftOutAndEveryFrameIsAsWithAllLines)
{
    const std::vector<std::string> names = reversed_names(40);
    const SortSeen all = sort_names(names, kEveryLine);
    ASSERT_EQ(all.exchanges, 780);
    for (const int due_every : {0, 3, 50}) {
        const SortSeen paced = sort_names(names, due_every);
        EXPECT_EQ(paced.exchanges, all.exchanges);
        EXPECT_TRUE(same_screen(paced.last, all.last)) << due_every;
        EXPECT_LT(paced.shown.size(), all.shown.size() / 10) << due_every;
        EXPECT_TRUE(shown_in_order(paced.shown, all.shown)) << due_every;
    }
    // A display that is due sees the sort go on: frames fall inside its passes too.
    EXPECT_GT(sort_names(names, 1).shown.size(), 2 * names.size());
}

TEST(SortProgressLines, NamesTheConsoleActsOnArePrintedAsBefore)
{
    // A bell sounds the tone, a line feed and a carriage return move on, a form feed clears
    // the screen, a tab and a cursor move leave cells as they were: each at its exchange.
    std::vector<std::string> names = reversed_names(12);
    names[2] += "\aBELL";
    names[4] += "\nLF";
    names[6] += "\fFF";
    names[7] += "\tTAB\rCR";
    names[9] += "\x1cRIGHT";
    // All of one length, so that the number alone orders them and every one moves down.
    for (std::string& name : names)
        name.resize(12, '-');
    const SortSeen all = sort_names(names, kEveryLine);
    for (const int due_every : {0, 7}) {
        const SortSeen paced = sort_names(names, due_every);
        EXPECT_EQ(paced.tones, all.tones) << due_every;
        EXPECT_GT(paced.tones, 0U);
        EXPECT_TRUE(same_screen(paced.last, all.last)) << due_every;
        EXPECT_TRUE(shown_in_order(paced.shown, all.shown)) << due_every;
    }
    // One such name alone, wherever it starts, still sounds at each of its exchanges as it
    // travels: what the console acts on goes with the name, not with the slot it began in.
    for (std::size_t start = 0; start < 12; ++start) {
        std::vector<std::string> single = reversed_names(12);
        for (std::string& name : single)
            name.resize(8, '-');
        single[start].replace(5, 1, "\a");
        const SortSeen every = sort_names(single, kEveryLine);
        const SortSeen never_due = sort_names(single, 0);
        EXPECT_EQ(never_due.tones, every.tones) << "starting in slot " << start + 1;
        EXPECT_TRUE(same_screen(never_due.last, every.last)) << "starting in slot " << start + 1;
    }
}

TEST(SortProgressLines, ARequestToEndShowsTheLineOfTheExchangeItCameAt)
{
    // The request comes in the middle of the first pass, once N020 has climbed to slot 10
    // and N011 has moved down to slot 9.
    const auto at_slot_ten = [](const EntryTable& table) {
        return std::string_view(reinterpret_cast<const char*>(table.records[10].data()) + 1, 4) == "N020";
    };
    const SortSeen all = sort_names(reversed_names(20), kEveryLine, at_slot_ten);
    const SortSeen never_due = sort_names(reversed_names(20), 0, at_slot_ten);
    ASSERT_TRUE(all.ended);
    ASSERT_TRUE(never_due.ended);
    EXPECT_TRUE(same_screen(never_due.last, all.last));
    EXPECT_NE(row_text(all.last, 14).find("Resorting entry: N011"), std::string::npos);
}

TEST(SortProgressLines, ARequestToEndAtANameTheConsoleMayActOnEndsAsWithEveryLinePrinted)
{
    // N011, the name of the exchange the request comes at, ends in a glyph, in a code below
    // 0x20 the console shows, in a bell, in a cursor move that leaves the line before in view.
    for (const char last : {'-', '\x04', '\a', '\x1c'}) {
        std::vector<std::string> names = reversed_names(20);
        for (std::string& name : names)
            name += name == "N011" ? last : '-';
        const auto at_slot_ten = [](const EntryTable& table) {
            return std::string_view(reinterpret_cast<const char*>(table.records[10].data()) + 1, 4) == "N020";
        };
        const SortSeen never_due = sort_names(names, 0, at_slot_ten);
        ASSERT_TRUE(never_due.ended) << int(last);
        // Printing every line, the request met at the line end where the table stood so.
        const auto same_table = [&](const EntryTable& table) { return table.records == never_due.table.records; };
        const SortSeen all = sort_names(names, kEveryLine, same_table);
        ASSERT_TRUE(all.ended) << int(last);
        EXPECT_TRUE(same_screen(never_due.last, all.last)) << int(last);
        EXPECT_EQ(never_due.tones, all.tones) << int(last);
    }
}

}
}
