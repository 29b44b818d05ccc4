#include <gtest/gtest.h>

#include <functional>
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
    testing::FailingStorage failing{storage};
    DirectoryFile file{failing};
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
    failing.fail_every = {"write", "BRIXEL.FON"};
    failing.code = ErrorCode::DiskFull;
    EXPECT_EQ(code_of([&] { file.write_record(2); }), ErrorCode::DiskFull);
    EXPECT_FALSE(file.is_open());
    EXPECT_NO_THROW(file.close_all());
    // The undo itself could not write either, so the journal stays for the next open.
    ASSERT_TRUE(storage.files.count(std::string(kJournalName)));
    failing.fail_every.reset();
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
    // Cut anywhere, or never written but for its length (zeros after a power cut).
    for (const std::string& cut : {std::string(journal.begin(), journal.end() - 1), std::string(journal.begin(), journal.begin() + 3),
                                   std::string(), std::string(journal.size(), '\0')}) {
        storage.files[std::string(kJournalName)] = cut;
        file.open_directory_file();
        EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(9600, 'N'));
        EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
        file.close_all();
    }
}

// A journal cut short by a power cut may have kept any of its sectors, the first one
// too, or only its length: beside BRIXEL.FON, whatever a file under its journal's name
// holds, beside the file of another name a link leads to, whatever a journal of the file
// as it is could hold there. It is removed, the file left alone, and the removal said.
TEST(TornJournal, IsStaleAndRemovedWithAReasonLine)
{
    const std::string file = std::string(9600, 'N') + "tail";
    const std::vector<std::uint8_t> whole = encode_journal({file.size(), {file.begin(), file.begin() + 9600}});
    const std::string journal(whole.begin(), whole.end());
    std::string first_sector_lost = journal;
    std::fill_n(first_sector_lost.begin(), kJournalSectorLength, '\0');
    std::string middle_sector_lost = journal;
    std::fill_n(middle_sector_lost.begin() + 3 * kJournalSectorLength, kJournalSectorLength, '\0');
    const std::string only_first_sector = journal.substr(0, kJournalSectorLength) + std::string(journal.size() - 512, '\0');
    struct Case {
        const char* what;
        std::string journal;
        bool beside_a_link_target;  // BRIXEL.FON leads to /a/DIAL.DAT
    };
    const Case cases[] = {
        {"first sector lost", first_sector_lost, false},
        {"first sector lost, beside a link's target", first_sector_lost, true},
        {"a middle sector lost, beside a link's target", middle_sector_lost, true},
        {"only the first sector kept, beside a link's target", only_first_sector, true},
        {"only its length, beside a link's target", std::string(journal.size(), '\0'), true},
        {"empty, beside a link's target", "", true},
        {"old bytes where the header was", std::string(512, '\xAA') + journal.substr(512), false},
        {"another program's header, beside BRIXEL.FON itself", "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7 hot", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FakeStorage storage;
        const std::string target = c.beside_a_link_target ? "/a/DIAL.DAT" : "BRIXEL.FON";
        if (c.beside_a_link_target)
            storage.links["BRIXEL.FON"] = target;
        storage.files[target] = file;
        storage.files[target + "-journal"] = c.journal;
        DirectoryFile directory(storage);
        ASSERT_NO_THROW(directory.open_directory_file());
        directory.close_all();
        EXPECT_EQ(storage.files[target], file);
        EXPECT_FALSE(storage.files.count(target + "-journal"));
        ASSERT_EQ(directory.notices().size(), 1u);
        // An empty one may as well be one an earlier run played back and could only empty.
        EXPECT_EQ(directory.notices()[0],
                  c.journal.empty() ? target + "-journal was empty (emptied after it was played back, or made by a "
                                               "run stopped before it wrote anything); it restored nothing and was "
                                               "removed."
                                    : target + "-journal was left incomplete by a run stopped while it wrote it, "
                                               "before " + target + " was changed; it was removed.");
    }
}

TEST_F(DirectoryFileTest, JournalsThatCannotBeOursAreNeverPlayedBack)
{
    const std::string journal_name(kJournalName);
    const std::vector<std::uint8_t> short_journal = encode_journal({300, std::vector<std::uint8_t>(300, 'o')});
    const std::vector<std::uint8_t> long_journal = encode_journal({20000, std::vector<std::uint8_t>(9600, 'o')});
    // A torn journal is refused too when it may not be trusted.
    const std::string torn = std::string(kJournalSectorLength, '\0') + std::string(9700 - 512, 'N');
    struct Case {
        const char* what;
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

std::string journal_text(std::uint64_t original_length, std::size_t saved)
{
    const std::vector<std::uint8_t> bytes = encode_journal({original_length, std::vector<std::uint8_t>(saved, 'o')});
    return {bytes.begin(), bytes.end()};
}

std::string reason_of(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const Failure& failure) {
        return failure.reason();
    }
    return "no failure";
}

// A rewrite never shortens the file, nor makes it longer than the larger of its old
// length and 200 records: a journal recording L belongs only to a length F with
// L <= F <= max(L, 9600).
TEST(JournalConsistency, PlayedBackOnlyOverALengthTheRewriteCouldHaveLeft)
{
    struct Case {
        std::uint64_t recorded;
        std::size_t now;
        bool played_back;
    };
    const Case cases[] = {
        {0, 0, true},        {0, 9600, true},        {0, 9601, false},       {0, 20016, false},
        {300, 299, false},   {300, 300, true},       {300, 9600, true},      {300, 9601, false},
        {9600, 9599, false}, {9600, 9600, true},     {9600, 9601, false},    {20000, 19999, false},
        {20000, 20000, true}, {20000, 20001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "journal of " << c.recorded << " bytes, file of " << c.now);
        testing::FakeStorage storage;
        const std::string file(c.now, 'N');
        storage.files["BRIXEL.FON"] = file;
        const std::string journal = journal_text(c.recorded, std::min<std::uint64_t>(c.recorded, kDirectoryBytes));
        storage.files[std::string(kJournalName)] = journal;
        DirectoryFile directory(storage);
        if (c.played_back) {
            directory.open_directory_file();
            EXPECT_EQ(storage.files["BRIXEL.FON"].size(), c.recorded);
            EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
            directory.close_all();
            continue;
        }
        EXPECT_EQ(reason_of([&] { directory.open_directory_file(); }),
                  "BRIXEL.FON-journal was left by a file of " + std::to_string(c.recorded) + " bytes, but BRIXEL.FON has " +
                      std::to_string(c.now) + "; it was not played back. Remove it if it does not belong to BRIXEL.FON.");
        EXPECT_FALSE(directory.is_open());
        EXPECT_EQ(storage.files["BRIXEL.FON"], file);
        EXPECT_EQ(storage.files[std::string(kJournalName)], journal);
        EXPECT_TRUE(storage.open_handles.empty());
    }
}

TEST(JournalTrust, PlayedBackWhenItsOwnerCouldHaveWrittenTheFile)
{
    struct Case {
        std::uint64_t journal_owner;
        bool played_back;
    };
    for (const Case& c : {Case{5, true}, Case{7, true}, Case{9, false}, Case{1234, false}}) {
        SCOPED_TRACE(::testing::Message() << "journal of user " << c.journal_owner);
        testing::FakeStorage storage;
        storage.files["BRIXEL.FON"] = std::string(9600, 'N');
        storage.identities["BRIXEL.FON"] = {.owner = 5};
        storage.writers = {7};
        storage.user_names = {{9, "alice"}};
        storage.files[std::string(kJournalName)] = journal_text(9600, 9600);
        storage.identities[std::string(kJournalName)] = {.owner = c.journal_owner};
        DirectoryFile directory(storage);
        if (c.played_back) {
            directory.open_directory_file();
            EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(9600, 'o'));
            continue;
        }
        const std::string user = c.journal_owner == 9 ? "alice" : std::to_string(c.journal_owner);
        EXPECT_EQ(reason_of([&] { directory.open_directory_file(); }),
                  "BRIXEL.FON-journal belongs to user " + user +
                      ", who cannot write BRIXEL.FON; it was not played back. Remove it if you did not put it there.");
        EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(9600, 'N'));
        EXPECT_TRUE(storage.files.count(std::string(kJournalName)));
    }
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
        if (hot_journal)
            storage.files[std::string(kJournalName)] = journal_text(9600, 9600);
        DirectoryFile directory(storage);
        EXPECT_EQ(reason_of([&] { directory.open_directory_file(); }), refusal);
        EXPECT_FALSE(directory.is_open());
        EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(9600, hot_journal ? 'o' : 'N'));
        EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
        EXPECT_TRUE(storage.open_handles.empty());
        for (const auto& call : storage.calls)
            EXPECT_TRUE(call.what != "write" || hot_journal) << call.what << " " << call.name;
    }
    testing::FakeStorage three;
    three.files["BRIXEL.FON"] = "abc";
    three.identities["BRIXEL.FON"] = {.links = 3};
    DirectoryFile directory(three);
    EXPECT_EQ(reason_of([&] { directory.open_directory_file(); }).substr(0, 25), "BRIXEL.FON has 3 names (h");
    EXPECT_TRUE(reason_of([&] { directory.open_directory_file(); }).ends_with("remove the other names."));
}

// Where the system cannot tell whether a journal's owner may write the file, the journal
// is trusted by that user's own run alone (which holds the file open for writing), by
// root's neither; no one is told that root could mend the file. A journal that cannot be
// read here says whose it is, and who can play it back.
TEST(JournalTrust, UnknownIsNeverTrustedAndUnreadableJournalsNameWhoCanMendTheFile)
{
    struct Case {
        const char* what;
        std::uint64_t runner;
        bool administrator;
        bool unreadable;
        std::string reason;  // empty: played back
        std::uint64_t owner = 9;  // the journal's
    };
    const std::string unknown = "BRIXEL.FON-journal belongs to user bob, whom this system does not show allowed to "
                                "write BRIXEL.FON; it was not played back. Remove it if you did not put it there.";
    const Case cases[] = {
        {"the owner's run", 5, false, false, unknown},
        {"the journal's own user's run", 9, false, false, ""},
        {"root's run", 0, true, false, unknown},
        {"a run that may not read it", 5, false, true,
         "BRIXEL.FON-journal belongs to user bob and cannot be read here (Permission denied); it was not played back. "
         "User bob must run phonsort to restore the old entries of BRIXEL.FON before the file is changed."},
        {"a run that may not read root's journal", 5, false, true,
         "BRIXEL.FON-journal belongs to user root and cannot be read here (Permission denied); it was not played back. "
         "Root must run phonsort to restore the old entries of BRIXEL.FON before the file is changed.",
         0},
        {"a run that may not read the owner's journal", 7, false, true,
         "BRIXEL.FON-journal belongs to user ann and cannot be read here (Permission denied); it was not played back. "
         "User ann or root must run phonsort to restore the old entries of BRIXEL.FON before the file is changed.",
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FakeStorage storage;
        storage.files["BRIXEL.FON"] = std::string(9600, 'N');
        storage.identities["BRIXEL.FON"] = {.owner = 5, .inode = 1};
        storage.files[std::string(kJournalName)] = journal_text(9600, 9600);
        storage.identities[std::string(kJournalName)] = {.owner = c.owner, .inode = 2};
        storage.perhaps_writers = {9};
        storage.user_names = {{9, "bob"}, {0, "root"}, {5, "ann"}};
        storage.runner = c.runner;
        storage.administrator = c.administrator;
        if (c.unreadable)
            storage.unreadable = {std::string(kJournalName)};
        DirectoryFile directory(storage);
        if (c.reason.empty()) {
            directory.open_directory_file();
            EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(9600, 'o'));
            EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
            continue;
        }
        EXPECT_EQ(reason_of([&] { directory.open_directory_file(); }), c.reason);
        EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(9600, 'N'));
        EXPECT_TRUE(storage.files.count(std::string(kJournalName)));
        EXPECT_TRUE(storage.open_handles.empty());
    }
}

// A journal played back is never left able to play back again: removed, or where the
// folder forbids that, emptied through its handle; where neither can be done it is not
// played back at all.
TEST(JournalPlayback, NeverLeavesAPlayedBackJournalHot)
{
    struct Case {
        const char* what;
        bool folder_forbids;    // known before the playback
        bool removal_fails;     // found only when removing
        bool unwritable;        // the journal cannot be opened for writing
        bool played_back;
        std::string journal;    // what is left under the journal's name: "gone", "empty", "hot"
        std::string reason;
    };
    const std::string emptied = "BRIXEL.FON-journal was played back: BRIXEL.FON holds its old entries again. The "
                                "journal cannot be removed here (Permission denied), so it was emptied; remove it, or "
                                "have user bob or root remove it, before the next sort.";
    const Case cases[] = {
        {"a removable journal", false, false, false, true, "gone", ""},
        {"a folder that forbids the removal", true, true, false, true, "empty", emptied},
        {"a removal that fails unforeseen", false, true, false, true, "empty", emptied},
        {"neither removable nor writable", true, true, true, false, "hot",
         "BRIXEL.FON-journal belongs to user bob and can be neither removed nor emptied here (Permission denied); it "
         "was not played back. User bob or root must run phonsort to restore the old entries of BRIXEL.FON before "
         "the file is changed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FakeStorage storage;
        storage.files["BRIXEL.FON"] = std::string(9600, 'N');
        storage.identities["BRIXEL.FON"] = {.owner = 5, .inode = 1};
        storage.files[std::string(kJournalName)] = journal_text(9600, 9600);
        storage.identities[std::string(kJournalName)] = {.owner = 9, .inode = 2};
        storage.writers = {9};
        storage.user_names = {{9, "bob"}};
        storage.runner = 5;
        storage.folder_forbids_removal = c.folder_forbids;
        testing::FailingStorage failing(storage);
        if (c.removal_fails) {
            failing.fail_every = {"remove", std::string(kJournalName)};
            failing.code = ErrorCode::DiskMediaError;
            failing.reason = "Permission denied";
        }
        if (c.unwritable)
            storage.unwritable = {std::string(kJournalName)};
        DirectoryFile directory(failing);
        EXPECT_EQ(reason_of([&] { directory.open_directory_file(); }), c.reason.empty() ? "no failure" : c.reason);
        EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(9600, c.played_back ? 'o' : 'N'));
        const auto left = storage.files.find(std::string(kJournalName));
        const std::string journal = left == storage.files.end() ? "gone" : left->second.empty() ? "empty" : "hot";
        EXPECT_EQ(journal, c.journal);
        directory.close_all();
        EXPECT_TRUE(storage.open_handles.empty());
    }
}

TEST(JournalPlace, BesideTheFileALinkLeadsToAndNamedAfterIt)
{
    testing::FakeStorage storage;
    storage.links["BRIXEL.FON"] = "/a/DIAL.DAT";
    storage.files["/a/DIAL.DAT"] = std::string(9600, 'N');
    storage.files["/a/DIAL.DAT-journal"] = journal_text(9600, 9600);
    DirectoryFile directory(storage);
    directory.open_directory_file();
    EXPECT_EQ(storage.files["/a/DIAL.DAT"], std::string(9600, 'o'));
    EXPECT_FALSE(storage.files.count("/a/DIAL.DAT-journal"));
    directory.begin_rewrite();
    EXPECT_TRUE(storage.files.count("/a/DIAL.DAT-journal"));
    directory.commit_rewrite();
    EXPECT_FALSE(storage.files.count("/a/DIAL.DAT-journal"));
    EXPECT_FALSE(storage.files.count("BRIXEL.FON"));
    EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
}

// Every failure says which file, what was being done and what the system answered.
TEST(DirectoryFileReasons, NameTheFileTheOperationAndTheSystemsReason)
{
    struct Case {
        const char* call;
        const char* name;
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
        auto arm = [&] {
            failing.fail_every = {c.call, c.name};
            failing.code = c.call == std::string("lock") ? ErrorCode::DiskMediaError : ErrorCode::DiskFull;
            failing.reason = why;
        };
        if (c.record == 0)
            arm();
        std::string reason = reason_of([&] { directory.open_directory_file(); });
        if (c.record != 0) {
            ASSERT_EQ(reason, "no failure");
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
    EXPECT_EQ(reason_of([&] { directory.open_directory_file(); }), "BRIXEL.FON is locked by another program");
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
