#include <gtest/gtest.h>

#include <string>

#include "directory/directory_file.h"
#include "directory/rollback_journal.h"
#include "fakes.h"

namespace phonsort {
namespace {

RecordBytes record_from(const std::string& bytes)
{
    RecordBytes record{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), kRecordLength), record.begin());
    return record;
}

std::string text_of(std::span<const std::uint8_t> bytes)
{
    return {bytes.begin(), bytes.end()};
}

ErrorCode code_of(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const Failure& failure) {
        return failure.code();
    }
    ADD_FAILURE() << "no failure";
    return ErrorCode{0};
}

TEST(DirectoryRecord, EmptySlotRules)
{
    struct Case {
        std::string name;
        bool empty_slot;
        bool listing_end;
    };
    const Case cases[] = {
        {std::string(25, '-'), true, true},
        {"------Board" + std::string(14, ' '), true, false},
        {"----- Board" + std::string(14, ' '), false, false},
        {std::string(25, '\0'), false, false},
        {"Main Street Library      ", false, false},
    };
    for (const Case& c : cases) {
        const RecordBytes record = record_from(std::string(1, '\x05') + c.name + std::string(22, '\xAA'));
        EXPECT_EQ(is_empty_slot(record), c.empty_slot) << c.name;
        EXPECT_EQ(is_listing_end(field_view(record).name), c.listing_end) << c.name;
    }
}

TEST(DirectoryRecord, FieldViewWindows)
{
    std::string bytes(kRecordLength, '\0');
    for (int i = 0; i < kRecordLength; ++i)
        bytes[i] = static_cast<char>(i);
    const RecordBytes record = record_from(bytes);
    const RecordFields fields = field_view(record);
    EXPECT_EQ(fields.name_length[0], 0);
    EXPECT_EQ(fields.name.front(), 1);
    EXPECT_EQ(fields.name.size(), 25u);
    EXPECT_EQ(fields.phone_length[0], 26);
    EXPECT_EQ(fields.phone.front(), 27);
    EXPECT_EQ(fields.phone.size(), 14u);
    EXPECT_EQ(fields.baud_rate[0], 41);
    EXPECT_EQ(fields.data_bits[0], 43);
    EXPECT_EQ(fields.stop_bits[0], 45);
    EXPECT_EQ(fields.parity[0], 47);
}

TEST(Decoders, SixteenBitTwosComplementAndFirstByte)
{
    const std::pair<std::string, int> cases[] = {
        {"\xFF\xFF", -1}, {std::string("\x00\x80", 2), -32768}, {"\xFF\x7F", 32767},
        {"\x2C\x01", 300}, {std::string("\x00\x96", 2), -27136}, {"\x2C\x01\x55", 300},
    };
    for (const auto& [bytes, value] : cases) {
        const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
        EXPECT_EQ(decode_int16(data), value);
    }
    const std::vector<std::uint8_t> one{0xFF};
    EXPECT_EQ(first_byte_code(one), 255);
    EXPECT_EQ(code_of([&] { decode_int16(one); }), ErrorCode::IllegalFunctionCall);
    EXPECT_EQ(code_of([] { first_byte_code({}); }), ErrorCode::IllegalFunctionCall);
}

class DirectoryFileTest : public ::testing::Test {
protected:
    std::string& contents() { return storage.files["BRIXEL.FON"]; }
    testing::FakeStorage storage;
    DirectoryFile file{storage};
};

TEST_F(DirectoryFileTest, MissingFileIsCreatedEmptyAndReadsAsZeros)
{
    file.open_directory_file();
    ASSERT_TRUE(storage.files.count("BRIXEL.FON"));
    EXPECT_EQ(contents().size(), 0u);
    for (int n : {1, 200}) {
        file.read_record(n);
        EXPECT_EQ(file.whole_record(), RecordBytes{});
    }
}

TEST_F(DirectoryFileTest, PastTheEndReadsAsZeroBytes)
{
    std::string bytes(100, 'r');
    for (int i = 0; i < 100; ++i)
        bytes[i] = static_cast<char>('A' + i % 26);
    storage.files["BRIXEL.FON"] = bytes;
    file.open_directory_file();
    file.read_record(2);
    EXPECT_EQ(text_of(file.whole_record()), bytes.substr(48, 48));
    file.read_record(3);
    EXPECT_EQ(text_of(file.whole_record()), bytes.substr(96, 4) + std::string(44, '\0'));
    file.read_record(4);
    EXPECT_EQ(file.whole_record(), RecordBytes{});
}

TEST_F(DirectoryFileTest, RecordNumberChecks)
{
    EXPECT_EQ(code_of([&] { file.read_record(1); }), ErrorCode::BadFileMode);
    file.open_directory_file();
    EXPECT_EQ(code_of([&] { file.read_record(0); }), ErrorCode::BadRecordNumber);
    EXPECT_EQ(code_of([&] { file.read_record(-1); }), ErrorCode::IllegalFunctionCall);
    EXPECT_EQ(code_of([&] { file.write_record(0); }), ErrorCode::BadRecordNumber);
    EXPECT_EQ(code_of([&] { file.write_record(-5); }), ErrorCode::IllegalFunctionCall);
}

TEST_F(DirectoryFileTest, AssignmentIsLeftJustifiedWithBlanks)
{
    file.open_directory_file();
    file.assign_record({});
    EXPECT_EQ(text_of(file.whole_record()), std::string(48, ' '));
    const std::string ten = "0123456789";
    file.assign_record(std::vector<std::uint8_t>(ten.begin(), ten.end()));
    EXPECT_EQ(text_of(file.whole_record()), ten + std::string(38, ' '));
    const std::string fifty(50, 'z');
    file.assign_record(std::vector<std::uint8_t>(fifty.begin(), fifty.end()));
    EXPECT_EQ(text_of(file.whole_record()), std::string(48, 'z'));
}

TEST_F(DirectoryFileTest, RewriteGrowsAShortFileAndKeepsALongFilesTail)
{
    for (std::size_t length : {0u, 100u, 9600u, 9700u}) {
        storage.files.clear();
        std::string before(length, 'o');
        for (std::size_t i = 0; i < length; ++i)
            before[i] = static_cast<char>(i * 7);
        storage.files["BRIXEL.FON"] = before;
        DirectoryFile directory(storage);
        directory.open_directory_file();
        directory.begin_rewrite();
        for (int n = 1; n <= kMaxEntries; ++n) {
            directory.assign_record(RecordBytes{});
            directory.write_record(n);
        }
        directory.commit_rewrite();
        directory.close_all();
        const std::string& after = storage.files["BRIXEL.FON"];
        EXPECT_EQ(after.size(), std::max<std::size_t>(length, 9600)) << length;
        EXPECT_EQ(after.substr(0, 9600), std::string(9600, '\0'));
        if (length > 9600) {
            EXPECT_EQ(after.substr(9600), before.substr(9600));
        }
        EXPECT_FALSE(storage.files.count(std::string(kJournalName))) << length;
    }
}

TEST_F(DirectoryFileTest, CloseTwiceAndCloseUnopenedAreHarmless)
{
    EXPECT_NO_THROW(file.close_all());
    file.open_directory_file();
    file.close_all();
    EXPECT_NO_THROW(file.close_all());
    EXPECT_FALSE(file.is_open());
}

TEST_F(DirectoryFileTest, DiskFullClosesTheFileFirstAndUndoesTheRewrite)
{
    const std::string before(9600, 'B');
    storage.files["BRIXEL.FON"] = before;
    file.open_directory_file();
    file.begin_rewrite();
    file.assign_record(RecordBytes{});
    file.write_record(1);
    storage.fail_every = {"write", "BRIXEL.FON"};
    storage.fail_code = ErrorCode::DiskFull;
    EXPECT_EQ(code_of([&] { file.write_record(2); }), ErrorCode::DiskFull);
    EXPECT_FALSE(file.is_open());
    EXPECT_NO_THROW(file.close_all());
    // The undo itself could not write either, so the journal stays for the next open.
    ASSERT_TRUE(storage.files.count(std::string(kJournalName)));
    storage.fail_every.reset();
    DirectoryFile again(storage);
    again.open_directory_file();
    EXPECT_EQ(storage.files["BRIXEL.FON"], before);
    EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
}

TEST_F(DirectoryFileTest, CloseDuringRewriteRestoresTheFile)
{
    const std::string before = std::string(500, 'q');
    storage.files["BRIXEL.FON"] = before;
    file.open_directory_file();
    file.begin_rewrite();
    for (int n = 1; n <= 150; ++n) {
        file.assign_record(RecordBytes{});
        file.write_record(n);
    }
    file.close_all();
    EXPECT_EQ(storage.files["BRIXEL.FON"], before);
    EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
}

TEST_F(DirectoryFileTest, HotJournalIsPlayedBackAtOpen)
{
    storage.files["BRIXEL.FON"] = std::string(9600, 'N');
    const std::string old(300, 'o');
    const std::vector<std::uint8_t> journal =
        encode_journal({300, std::vector<std::uint8_t>(old.begin(), old.end())});
    storage.files[std::string(kJournalName)] = std::string(journal.begin(), journal.end());
    file.open_directory_file();
    EXPECT_EQ(storage.files["BRIXEL.FON"], old);
    EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
}

TEST_F(DirectoryFileTest, IncompleteJournalIsRemovedAndTheFileLeftAlone)
{
    storage.files["BRIXEL.FON"] = std::string(9600, 'N');
    const std::vector<std::uint8_t> journal =
        encode_journal({300, std::vector<std::uint8_t>(300, 'o')});
    storage.files[std::string(kJournalName)] = std::string(journal.begin(), journal.end() - 1);
    file.open_directory_file();
    EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(9600, 'N'));
    EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
}

TEST_F(DirectoryFileTest, JournalsThatCannotBeOursAreNeverPlayedBack)
{
    const std::string journal_name(kJournalName);
    const std::vector<std::uint8_t> short_journal = encode_journal({300, std::vector<std::uint8_t>(300, 'o')});
    const std::vector<std::uint8_t> long_journal = encode_journal({20000, std::vector<std::uint8_t>(9600, 'o')});
    struct Case {
        const char* what;
        host::FileIdentity identity;
        std::vector<std::uint8_t> journal;
    };
    const Case cases[] = {
        {"planted by another user", {1000, 1}, short_journal},
        {"a second name of another file", {0, 2}, short_journal},
        {"for a file of another length", {0, 1}, long_journal},
    };
    for (const Case& c : cases) {
        testing::FakeStorage shared;
        shared.files["BRIXEL.FON"] = std::string(9700, 'N');
        shared.files[journal_name] = std::string(c.journal.begin(), c.journal.end());
        shared.identities[journal_name] = c.identity;
        DirectoryFile directory(shared);
        EXPECT_EQ(code_of([&] { directory.open_directory_file(); }), ErrorCode::PathFileAccessError) << c.what;
        EXPECT_EQ(shared.files["BRIXEL.FON"], std::string(9700, 'N')) << c.what;
        EXPECT_TRUE(shared.files.count(journal_name)) << c.what;
        EXPECT_TRUE(shared.open_handles.empty()) << c.what;
    }
}

TEST_F(DirectoryFileTest, SomethingElseUnderTheJournalNameIsAFileFailure)
{
    storage.files["BRIXEL.FON"] = "abc";
    storage.others[std::string(kJournalName)] = true;
    EXPECT_EQ(code_of([&] { file.open_directory_file(); }), ErrorCode::PathFileAccessError);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(storage.files["BRIXEL.FON"], "abc");
}

TEST_F(DirectoryFileTest, LockHeldElsewhereIsAFileFailure)
{
    storage.files["BRIXEL.FON"] = "abc";
    storage.locked_elsewhere["BRIXEL.FON"] = true;
    EXPECT_EQ(code_of([&] { file.open_directory_file(); }), ErrorCode::PathFileAccessError);
    EXPECT_FALSE(file.is_open());
    EXPECT_TRUE(storage.open_handles.empty());
}

TEST(RollbackJournal, RoundTripAndDamage)
{
    const JournalContents contents{9700, std::vector<std::uint8_t>(9600, 0x5A)};
    std::vector<std::uint8_t> bytes = encode_journal(contents);
    ASSERT_EQ(bytes.size(), kJournalHeaderLength + 9600 + kJournalTrailerLength);
    const auto decoded = decode_journal(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->original_length, 9700u);
    EXPECT_EQ(decoded->saved, contents.saved);

    for (std::size_t at : {0u, 9u, 17u, 100u, 9620u}) {
        std::vector<std::uint8_t> damaged = bytes;
        damaged[at] ^= 0x01;
        EXPECT_FALSE(decode_journal(damaged)) << at;
    }
    bytes.pop_back();
    EXPECT_FALSE(decode_journal(bytes));
    EXPECT_FALSE(decode_journal({}));
    // The saved bytes must be all that the rewrite can change.
    EXPECT_FALSE(decode_journal(encode_journal({9700, std::vector<std::uint8_t>(100, 1)})));
    EXPECT_EQ(crc32(std::vector<std::uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
}

}
}
