/*
 * Checks the fixed-record phone directory from its bytes up to its crash recovery. The first tests
 * cut and decode one 48-byte record in memory; the rest drive DirectoryFile over a fake storage
 * that keeps files as strings, so each test can seed a file, run the calls and compare the bytes
 * left behind. The order under test is open, begin_rewrite, assign_record and write_record per
 * entry, commit_rewrite, close_all. Between begin_rewrite and commit_rewrite a journal beside the
 * file holds what is needed to undo the rewrite, and a later open plays back a leftover one or
 * refuses it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "directory/directory_file.h"
#include "directory/rollback_journal.h"
#include "directory_test_helpers.h"
#include "fakes.h"

namespace phonsort {
namespace {

using testing::code_of;
using testing::journal_text;
using testing::reason_of;
using testing::record_from;
using testing::text_of;

// Six leading dashes make a slot empty, while the listing ends only at a name of 25 dashes. So
// "------Board" is an empty slot that does not end the listing, "----- Board" with five dashes is
// an ordinary entry, and a name of zero bytes is neither.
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
        // Builds 1 + 25 + 22 = 48 bytes. The length byte and the 0xAA filler are neither dashes
        // nor blanks, so the answers can only come from the name field.
        const RecordBytes record = record_from(std::string(1, '\x05') + c.name + std::string(22, '\xAA'));
        EXPECT_EQ(is_empty_slot(record), c.empty_slot) << c.name;
        EXPECT_EQ(is_listing_end(field_view(record).name), c.listing_end) << c.name;
    }
}

// Each byte holds its own offset, so a field's first value tells where its window starts. The
// windows follow one another without gaps: name at 1 for 25 bytes, phone length at 26, phone at 27
// for 14 bytes, then three two-byte numbers at 41, 43 and 45, and parity in the last byte, 47.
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

// Numbers are stored low byte first: 2C 01 is 0x012C, or 300. 00 96 is 0x9600, or 38400, which
// does not fit a signed 16-bit value and reads as 38400 - 65536 = -27136. Bytes after the second
// are ignored, but fewer than two are an error, as is an empty field for first_byte_code, whose
// result is unsigned.
TEST(Decoders, SixteenBitTwosComplementAndFirstByte)
{
    // Values that begin with a zero byte need the explicit length 2, because a plain literal would
    // end at that byte and give an empty string.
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

// The members are built in the order declared, and that order matters: failing wraps storage and
// file works through failing. Until a test sets fail_every, calls pass through to storage, so a
// test may look at storage directly to see what file did.
class DirectoryFileTest : public ::testing::Test {
protected:
    // Indexing creates a missing entry, so a test must check that the file exists before calling
    // this; otherwise the call itself would make it appear.
    std::string& contents() { return storage.files["BRIXEL.FON"]; }
    testing::FakeStorage storage;
    testing::FailingStorage failing{storage};
    DirectoryFile file{failing};
};

TEST_F(DirectoryFileTest, MissingFileIsCreatedEmptyAndReadsAsZeros)
{
    file.open_directory_file();
    ASSERT_TRUE(storage.files.count("BRIXEL.FON"));
    EXPECT_EQ(contents().size(), 0u);
    // Record numbers start at 1. In an empty file both the first record and number 200 lie past
    // the end, and both read as 48 zero bytes instead of failing.
    for (int n : {1, 200}) {
        file.read_record(n);
        EXPECT_EQ(file.whole_record(), RecordBytes{});
    }
}

// Record n starts at byte (n - 1) * 48. With 100 bytes, record 2 is whole at 48 to 95, record 3
// has only the 4 bytes from 96 and is filled up with 44 zeros, and record 4 would start at 144,
// wholly past the end.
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
    // An unopened file is reported before anything else, even for a valid number. Once the file is
    // open, zero and negative numbers give different error codes, and reads and writes agree on
    // them.
    EXPECT_EQ(code_of([&] { file.read_record(1); }), ErrorCode::BadFileMode);
    file.open_directory_file();
    EXPECT_EQ(code_of([&] { file.read_record(0); }), ErrorCode::BadRecordNumber);
    EXPECT_EQ(code_of([&] { file.read_record(-1); }), ErrorCode::IllegalFunctionCall);
    EXPECT_EQ(code_of([&] { file.write_record(0); }), ErrorCode::BadRecordNumber);
    EXPECT_EQ(code_of([&] { file.write_record(-5); }), ErrorCode::IllegalFunctionCall);
}

// assign_record always fills the whole 48-byte buffer: shorter data is padded on the right with
// blanks, so nothing of an earlier record stays behind, and longer data is cut at 48. Empty data
// therefore gives 48 blanks, unlike RecordBytes{}, which is 48 zero bytes.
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

// A rewrite covers 200 records of 48 bytes, or 9600 bytes, and never shortens the file. Lengths 0
// and 100 grow to 9600, 9600 stays, and 9700 keeps its last 100 bytes unchanged.
TEST_F(DirectoryFileTest, RewriteGrowsAShortFileAndKeepsALongFilesTail)
{
    for (std::size_t length : {0u, 100u, 9600u, 9700u}) {
        storage.files.clear();
        std::string before(length, 'o');
        // A pattern that changes from byte to byte, so that a tail moved or overwritten by the
        // rewrite would not compare equal.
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
        // Committing ends the need for an undo and removes the journal. It has to come before
        // close_all, which would otherwise put the old contents back.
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
    // This write succeeds and replaces the first 48 'B' bytes with zeros, so the file really
    // differs from its old contents when the next write fails.
    file.write_record(1);
    failing.fail_every = {"write", "BRIXEL.FON"};
    failing.code = ErrorCode::DiskFull;
    EXPECT_EQ(code_of([&] { file.write_record(2); }), ErrorCode::DiskFull);
    EXPECT_FALSE(file.is_open());
    EXPECT_NO_THROW(file.close_all());
    // The undo itself could not write either, so the journal stays for the next open.
    ASSERT_TRUE(storage.files.count(std::string(kJournalName)));
    failing.fail_every.reset();
    // A fresh object on the working storage stands for the next run: its open finds the journal,
    // restores all 9600 bytes and then removes the journal.
    DirectoryFile again(storage);
    again.open_directory_file();
    EXPECT_EQ(storage.files["BRIXEL.FON"], before);
    EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
}

// Closing without a commit counts as giving up the rewrite. The 150 records written reach byte
// 7200, so the undo must both put back the old 500 bytes and cut the file to its former length.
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

// A journal that was never finished means the data file was not yet touched, so dropping the
// journal is the right recovery; playing back part of it would damage a good file.
TEST_F(DirectoryFileTest, IncompleteJournalIsRemovedAndTheFileLeftAlone)
{
    storage.files["BRIXEL.FON"] = std::string(9600, 'N');
    const std::vector<std::uint8_t> journal =
        encode_journal({300, std::vector<std::uint8_t>(300, 'o')});
    // Cut anywhere, or never written but for its length (zeros after a power cut).
    for (const std::string& cut : {std::string(journal.begin(), journal.end() - 1), std::string(journal.begin(), journal.begin() + 3),
                                   std::string(), std::string(journal.size(), '\0')}) {
        storage.files[std::string(kJournalName)] = cut;
        file.open_directory_file();
        EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(9600, 'N'));
        EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
        // The same object is opened again for the next cut, so it has to be closed first.
        file.close_all();
    }
}

// In each case the open fails and leaves everything as it was: the data file, the doubtful
// journal, and no handle still open. Deleting the journal would be wrong too, since it may belong
// to someone else.
TEST_F(DirectoryFileTest, JournalsThatCannotBeOursAreNeverPlayedBack)
{
    const std::string journal_name(kJournalName);
    const std::vector<std::uint8_t> short_journal = encode_journal({300, std::vector<std::uint8_t>(300, 'o')});
    // Claims an old length of 20000 with only the first 9600 bytes saved, as a rewrite changes no
    // more than those. Since a rewrite never shortens a file, a file of 9700 bytes cannot be the
    // one this journal describes.
    const std::vector<std::uint8_t> long_journal = encode_journal({20000, std::vector<std::uint8_t>(9600, 'o')});
    // A torn journal is refused too when it may not be trusted.
    const std::string torn = std::string(kJournalSectorLength, '\0') + std::string(9700 - 512, 'N');
    struct Case {
        const char* what;
        // The first value is the owner's user id and the second the number of names the journal
        // has; {0, 1} is the pair that raises no objection by itself.
        host::FileIdentity identity;
        std::vector<std::uint8_t> journal;
        // The file BRIXEL.FON leads to, whose NAME-journal another program may keep.
        std::string target = "BRIXEL.FON";
    };
    const Case cases[] = {
        {"planted by another user", {1000, 1}, short_journal},
        {"a second name of another file", {0, 2}, short_journal},
        {"for a file of another length", {0, 1}, long_journal},
        {"torn, planted by another user", {1000, 1}, {torn.begin(), torn.end()}},
        {"another program's file beside a link's target", {0, 1}, {'S', 'Q', 'L', 'i', 't', 'e', 0, 0, 'x'}, "/a/DIAL.DAT"},
        {"another program's file that begins like a journal", {0, 1}, {'P', 'H', 'S', 'x'}, "/a/DIAL.DAT"},
        {"another program's file whose header is zeros", {0, 1}, {torn.begin(), torn.end() - 1}, "/a/DIAL.DAT"},
        {"zeros, longer than any journal", {0, 1}, std::vector<std::uint8_t>(kJournalHeaderLength + 9700 + 5, 0),
         "/a/DIAL.DAT"},
    };
    for (const Case& c : cases) {
        testing::FakeStorage shared;
        // The journal lies beside the file the link leads to, not beside the link. That is why,
        // with the target /a/DIAL.DAT, a file of this name may be another program's.
        const std::string journal = c.target + "-journal";
        shared.links["BRIXEL.FON"] = c.target;
        shared.files[c.target] = std::string(9700, 'N');
        shared.files[journal] = std::string(c.journal.begin(), c.journal.end());
        shared.identities[journal] = c.identity;
        DirectoryFile directory(shared);
        EXPECT_EQ(code_of([&] { directory.open_directory_file(); }), ErrorCode::PathFileAccessError) << c.what;
        EXPECT_EQ(shared.files[c.target], std::string(9700, 'N')) << c.what;
        EXPECT_TRUE(shared.files.count(journal)) << c.what;
        EXPECT_TRUE(shared.open_handles.empty()) << c.what;
    }
}

// Something at the journal's name that is not an ordinary file is not taken for a missing journal.
// The open stops there, with the data file unchanged.
TEST_F(DirectoryFileTest, SomethingElseUnderTheJournalNameIsAFileFailure)
{
    storage.files["BRIXEL.FON"] = "abc";
    storage.others[std::string(kJournalName)] = true;
    EXPECT_EQ(code_of([&] { file.open_directory_file(); }), ErrorCode::PathFileAccessError);
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(storage.files["BRIXEL.FON"], "abc");
}

// A refused lock must also give back the handle already opened, or it would leak with every failed
// attempt.
TEST_F(DirectoryFileTest, LockHeldElsewhereIsAFileFailure)
{
    storage.files["BRIXEL.FON"] = "abc";
    storage.locked_elsewhere["BRIXEL.FON"] = true;
    EXPECT_EQ(code_of([&] { file.open_directory_file(); }), ErrorCode::PathFileAccessError);
    EXPECT_FALSE(file.is_open());
    EXPECT_TRUE(storage.open_handles.empty());
}

// A file of more than one name is never rewritten: a journal beside this name is played
// back first, then the run stops before any other write, saying why.
TEST(MoreNames, FileOfTwoNamesIsPlayedBackButNeverRewritten)
{
    const std::string refusal = "BRIXEL.FON has 2 names (hard links); phonsort rewrites a file only when it has one "
                                "name, so that a cut-short run is always mended by the next. Copy it to a file of its "
                                "own, or remove the other name.";
    for (const bool hot_journal : {false, true}) {
        SCOPED_TRACE(hot_journal ? "with a journal beside this name" : "without a journal");
        testing::FakeStorage storage;
        storage.files["BRIXEL.FON"] = std::string(9600, 'N');
        storage.identities["BRIXEL.FON"] = {.links = 2, .inode = 77};
        // The journal's saved bytes are all 'o' while the file is all 'N', so the contents
        // afterwards show whether playback took place.
        if (hot_journal)
            storage.files[std::string(kJournalName)] = journal_text(9600, 9600);
        DirectoryFile directory(storage);
        EXPECT_EQ(reason_of([&] { directory.open_directory_file(); }), refusal);
        EXPECT_FALSE(directory.is_open());
        EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(9600, hot_journal ? 'o' : 'N'));
        EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
        EXPECT_TRUE(storage.open_handles.empty());
        // Without a journal not one write may have been made; with one, playback needs writes, so
        // they are allowed.
        for (const auto& call : storage.calls)
            EXPECT_TRUE(call.what != "write" || hot_journal) << call.what << " " << call.name;
    }
    // From three names on, the closing advice is in the plural: "names" instead of "name". The
    // second open on the same object gives the same refusal, since the first left it closed.
    testing::FakeStorage three;
    three.files["BRIXEL.FON"] = "abc";
    three.identities["BRIXEL.FON"] = {.links = 3};
    DirectoryFile directory(three);
    EXPECT_EQ(reason_of([&] { directory.open_directory_file(); }).substr(0, 25), "BRIXEL.FON has 3 names (h");
    EXPECT_TRUE(reason_of([&] { directory.open_directory_file(); }).ends_with("remove the other names."));
}

// Every failure says which file, what was being done and what the system answered.
TEST(DirectoryFileReasons, NameTheFileTheOperationAndTheSystemsReason)
{
    struct Case {
        const char* call;
        const char* name;
        // Positive values are the record to read or write. Of the others, 0 sets the failure
        // before the open, -1 before begin_rewrite, -2 before commit_rewrite and -3 before
        // close_all.
        int record;  // 0: the failure comes at the open or the rewrite's steps
        std::string expected;
    };
    const std::string why = "No space left on device";
    const Case cases[] = {
        {"open", "BRIXEL.FON", 0, "BRIXEL.FON: cannot open: " + why},
        {"lock", "BRIXEL.FON", 0, "BRIXEL.FON: cannot lock: " + why},
        {"read", "BRIXEL.FON", 5, "BRIXEL.FON: cannot read record 5: " + why},
        {"write", "BRIXEL.FON", 37, "BRIXEL.FON: cannot write record 37: " + why},
        {"open", "BRIXEL.FON-journal", -1, "cannot create the journal BRIXEL.FON-journal: " + why},
        {"write", "BRIXEL.FON-journal", -1, "cannot write the journal BRIXEL.FON-journal: " + why},
        {"flush", "BRIXEL.FON", -2, "BRIXEL.FON: cannot flush it after the rewrite: " + why},
        {"remove", "BRIXEL.FON-journal", -2, "cannot remove the journal BRIXEL.FON-journal: " + why},
        {"close", "BRIXEL.FON", -3, "BRIXEL.FON: cannot close: " + why},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.call << " " << c.name);
        testing::FakeStorage storage;
        storage.files["BRIXEL.FON"] = std::string(9600, 'N');
        testing::FailingStorage failing(storage);
        DirectoryFile directory(failing);
        // Called as late as each case allows, because a failure set from the start could already
        // stop the open and never reach the step being tested.
        auto arm = [&] {
            failing.fail_every = {c.call, c.name};
            // call is a char pointer, so it is compared through std::string to compare the text
            // and not the addresses. The lock case carries another error code, yet its message
            // ends in the same system reason.
            failing.code = c.call == std::string("lock") ? ErrorCode::DiskMediaError : ErrorCode::DiskFull;
            failing.reason = why;
        };
        if (c.record == 0)
            arm();
        std::string reason = reason_of([&] { directory.open_directory_file(); });
        if (c.record != 0) {
            // reason_of gives "no failure" when nothing is thrown. Stopping here keeps a failed
            // open from being mistaken for the failure of the later step.
            ASSERT_EQ(reason, "no failure");
            // commit_rewrite needs a rewrite under way, so it is begun while storage still works.
            if (c.record == -2)
                directory.begin_rewrite();
            arm();
            if (c.record > 0)
                reason = reason_of([&] {
                    if (std::string(c.call) == "read")
                        directory.read_record(c.record);
                    else
                        directory.write_record(c.record);
                });
            else if (c.record == -1)
                reason = reason_of([&] { directory.begin_rewrite(); });
            else if (c.record == -2)
                reason = reason_of([&] { directory.commit_rewrite(); });
            else
                reason = reason_of([&] { directory.close_all(); });
        }
        EXPECT_EQ(reason, c.expected);
    }

    testing::FakeStorage storage;
    storage.files["BRIXEL.FON"] = "abc";
    storage.locked_elsewhere["BRIXEL.FON"] = true;
    DirectoryFile directory(storage);
    // A lock held by another program is an expected answer, not a system error, so it has its own
    // wording without a system reason.
    EXPECT_EQ(reason_of([&] { directory.open_directory_file(); }), "BRIXEL.FON is locked by another program");
}

}
}
