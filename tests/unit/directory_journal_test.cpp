// The rollback journal's format, pinned by a checked-in fixture, and what the directory
// file does with a journal it finds: which it trusts, plays back, removes or leaves alone.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "directory/directory_file.h"
#include "directory/rollback_journal.h"
#include "directory_journal_golden.h"
#include "directory_test_helpers.h"
#include "fakes.h"

namespace phonsort {
namespace {

using testing::journal_text;
using testing::reason_of;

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
                      std::to_string(c.now) + "; it was not played back. Move it away (do not remove it) if it does not belong to BRIXEL.FON.");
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
                                "journal cannot be removed here (Permission denied), so it was emptied; have user bob, "
                                "who owns it, root or the folder's owner remove it before the next sort.";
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

// The format is what the fixture holds, byte for byte: a change to the encoder that passes
// its own round trip still fails here.
TEST(JournalFormat, TheEncoderWritesTheCheckedInBytesAndTheDecoderReadsThem)
{
    JournalContents contents;
    contents.original_length = testing::kGoldenOriginalLength;
    for (std::size_t i = 0; i < testing::kGoldenSavedLength; ++i)
        contents.saved.push_back(testing::golden_saved_byte(i));
    const std::vector<std::uint8_t> golden(testing::kGoldenJournalV1.begin(), testing::kGoldenJournalV1.end());
    EXPECT_EQ(encode_journal(contents), golden);
    const auto decoded = decode_journal(golden);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->original_length, contents.original_length);
    EXPECT_EQ(decoded->saved, contents.saved);
    EXPECT_FALSE(is_other_version_journal(golden));
    EXPECT_EQ(kJournalName, "BRIXEL.FON-journal");
}

// A journal of another version may be the only copy of the old entries: the magic's family
// with another version byte, or bytes whose checksum holds over a header this version does
// not know. A journal of this version cut short is none.
TEST(JournalFormat, AnotherVersionIsToldFromAJournalCutShort)
{
    const std::vector<std::uint8_t> golden(testing::kGoldenJournalV1.begin(), testing::kGoldenJournalV1.end());
    std::vector<std::uint8_t> version2 = golden;
    version2[kJournalFamilyLength] = '2';
    EXPECT_TRUE(is_other_version_journal(version2));
    EXPECT_FALSE(decode_journal(version2));
    // A longer header, say, with the checksum over all of it.
    std::vector<std::uint8_t> longer(golden.begin(), golden.end() - kJournalTrailerLength);
    longer.insert(longer.begin() + kJournalHeaderLength, {1, 2, 3, 4});
    const std::uint32_t sum = crc32(longer);
    for (int i = 0; i < 4; ++i)
        longer.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
    EXPECT_TRUE(is_other_version_journal(longer));
    EXPECT_FALSE(decode_journal(longer));
    const std::vector<std::uint8_t> cut(golden.begin(), golden.end() - 1);
    EXPECT_FALSE(is_other_version_journal(cut));
    EXPECT_FALSE(is_other_version_journal({}));
    EXPECT_FALSE(is_other_version_journal(std::vector<std::uint8_t>(golden.size(), 0)));
    EXPECT_TRUE(may_be_cut_journal(cut, golden));
    EXPECT_FALSE(may_be_cut_journal(version2, golden));
}

// Beside BRIXEL.FON too, a journal of another version is refused and left as it is.
TEST(JournalFormat, AJournalOfAnotherVersionIsLeftInPlace)
{
    testing::FakeStorage storage;
    storage.files["BRIXEL.FON"] = std::string(130, 'N');
    std::string version2(testing::kGoldenJournalV1.begin(), testing::kGoldenJournalV1.end());
    version2[kJournalFamilyLength] = '2';
    storage.files[std::string(kJournalName)] = version2;
    DirectoryFile directory(storage);
    EXPECT_EQ(reason_of([&] { directory.open_directory_file(); }),
              "BRIXEL.FON-journal was made by another version of phonsort; run that version, or remove it if "
              "BRIXEL.FON holds what it should: the journal may be the only copy of its entries from before a run "
              "that was cut short.");
    EXPECT_EQ(storage.files[std::string(kJournalName)], version2);
    EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(130, 'N'));
    EXPECT_TRUE(directory.notices().empty());
}

// Every playback says so in one line, the user's own journal's too.
TEST(JournalPlayback, EveryPlaybackSaysSoInOneLine)
{
    testing::FakeStorage storage;
    storage.files["BRIXEL.FON"] = std::string(9600, 'N');
    storage.files[std::string(kJournalName)] = journal_text(9600, 9600);
    storage.user_names = {{0, "ann"}};
    DirectoryFile directory(storage);
    directory.open_directory_file();
    EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(9600, 'o'));
    ASSERT_EQ(directory.notices().size(), 1u);
    EXPECT_EQ(directory.notices()[0], "BRIXEL.FON-journal was played back: BRIXEL.FON holds its old entries again, "
                                      "from before a run of user ann that was cut short.");
}

// What happens to the file's name between the open and the commit: a second name given to
// it stops the rewrite before its first record; a name that no longer holds the file keeps
// the journal, and the run says where the sorted and the old entries are.
TEST(JournalName, TheFilesNameIsCheckedBeforeTheFirstWriteAndAtTheCommit)
{
    {
        testing::FakeStorage storage;
        storage.files["BRIXEL.FON"] = std::string(9600, 'N');
        DirectoryFile directory(storage);
        directory.open_directory_file();
        storage.identities["BRIXEL.FON"] = {.links = 2};
        EXPECT_EQ(reason_of([&] { directory.begin_rewrite(); }).substr(0, 37), "BRIXEL.FON has 2 names (hard links); ");
        EXPECT_FALSE(storage.files.count(std::string(kJournalName)));
        EXPECT_EQ(storage.files["BRIXEL.FON"], std::string(9600, 'N'));
    }
    // The name, looked up now, is another file's, or no one's.
    struct RenamingStorage : testing::ForwardingStorage {
        using ForwardingStorage::ForwardingStorage;
        host::Entry lookup(Handle folder, std::string_view leaf) override
        {
            host::Entry entry = ForwardingStorage::lookup(folder, leaf);
            if (renamed && leaf == "BRIXEL.FON") {
                if (another_put_there)
                    entry.identity.inode = 99;
                else
                    entry = {};
            }
            return entry;
        }
        bool renamed = false;
        bool another_put_there = false;
    };
    for (const bool another_put_there : {false, true}) {
        testing::FakeStorage inner;
        inner.files["BRIXEL.FON"] = std::string(9600, 'N');
        RenamingStorage storage(inner);
        DirectoryFile directory(storage);
        directory.open_directory_file();
        directory.begin_rewrite();
        const std::string journal = inner.files[std::string(kJournalName)];
        storage.renamed = true;
        storage.another_put_there = another_put_there;
        EXPECT_EQ(reason_of([&] { directory.commit_rewrite(); }),
                  std::string("BRIXEL.FON was renamed or moved by another program during the run; the file, wherever it "
                              "is now, holds the sorted entries") +
                      (another_put_there ? ", and another file is under its name now" : "") +
                      ". BRIXEL.FON-journal, which was kept, holds the old entries.");
        EXPECT_EQ(inner.files[std::string(kJournalName)], journal);
        directory.close_all();
        EXPECT_EQ(inner.files[std::string(kJournalName)], journal);
    }
}

// A folder that cannot be flushed after a journal was removed: the line says what was done
// before it says what failed, for a journal played back and for a stale one alike.
TEST(JournalPlayback, AFolderThatCannotBeFlushedAfterwardsIsToldAfterWhatWasDone)
{
    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "a stale journal" : "a journal played back");
        testing::FakeStorage inner;
        inner.files["BRIXEL.FON"] = std::string(9600, 'N');
        inner.files[std::string(kJournalName)] = stale ? std::string("PHSJ") : journal_text(9600, 9600);
        inner.user_names = {{0, "ann"}};
        testing::ForwardingStorage storage(inner);
        bool removed = false;
        storage.hook = [&](const testing::ForwardingStorage::Call& call) {
            removed = removed || call.what == "remove";
            if (removed && call.what == "flush_folder")
                throw Failure(ErrorCode::DiskMediaError, "Permission denied");
        };
        DirectoryFile directory(storage);
        const std::string reason = reason_of([&] { directory.open_directory_file(); });
        if (stale) {
            EXPECT_EQ(reason, "BRIXEL.FON-journal was removed, but its folder cannot be flushed: Permission denied");
            ASSERT_EQ(directory.notices().size(), 1u);
            EXPECT_TRUE(directory.notices()[0].ends_with("it was removed.")) << directory.notices()[0];
        } else {
            EXPECT_EQ(reason, "BRIXEL.FON-journal was played back: BRIXEL.FON holds its old entries again, and the "
                              "journal was removed, but its folder cannot be flushed (Permission denied); should the "
                              "system stop before it writes the folder, the next run plays the journal back again.");
            EXPECT_EQ(inner.files["BRIXEL.FON"], std::string(9600, 'o'));
        }
        EXPECT_FALSE(inner.files.count(std::string(kJournalName)));
    }
}

}
}
