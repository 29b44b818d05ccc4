// libFuzzer target: a whole run of the program over arbitrary BRIXEL.FON contents, through
// the fake hosts. The first four bytes choose the run; the rest is the file.
//   byte 0  bit 0 sort by telephone       bit 1 answer Y to the hardcopy question
//           bits 2-4 storage failure: 1 write protect, 2 not ready, 3 media error, 4 disk full
//           bit 5 the failure persists    bit 6 no BRIXEL.FON at all
//           bit 7 the printer times out from send k on
//   bytes 1-2  k, little-endian: the storage call (counted from 1) or printer send that fails
//   byte 3  bit 0 a journal lies beside the file: bytes 4-5 give its length n, the next n
//           bytes are the journal, the rest the file
// Checked after every run: the program ended with the terminal given back and every file
// closed; BRIXEL.FON (after a healthy open has played back any journal) is the old file
// or exactly the sorted one; without a failure it is the sorted one unless a telephone
// sort met a telephone length over 14; the printer never got more than 80 printable
// characters between two line ends. The old file is the one a complete journal restores.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/program.h"
#include "directory/directory_file.h"
#include "directory/rollback_journal.h"
#include "directory_fixtures.h"
#include "expected_texts.h"
#include "fakes.h"

namespace phonsort {
namespace {

constexpr std::size_t kLargestFile = 12000;
// Growing a file past this fails as a file-size limit would (EFBIG, "Disk full").
constexpr std::uint64_t kLargestLength = 1 << 20;
using expected_texts::kFileTrouble;
const std::string kFileName(DirectoryFile::kFileName);
const std::string kJournal(kJournalName);

void check(bool holds, const char* what)
{
    if (holds)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

using testing::FailingStorage;

bool telephone_length_over_fourteen(const std::string& file)
{
    for (std::size_t n = 0; n < kMaxEntries; ++n) {
        std::string record(kRecordLength, '\0');
        for (std::size_t i = 0; i < kRecordLength && n * kRecordLength + i < file.size(); ++i)
            record[i] = file[n * kRecordLength + i];
        if (!testing::model_is_empty_slot(record) && static_cast<unsigned char>(record[kPhoneLength.offset]) > kPhone.width)
            return true;
    }
    return false;
}

bool printer_lines_fit(const std::string& printed)
{
    int printable = 0;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        if (printed[i] == '\r' && i + 1 < printed.size() && printed[i + 1] == '\n') {
            printable = 0;
            ++i;
        } else if (static_cast<unsigned char>(printed[i]) >= 0x20 && ++printable > 80) {
            return false;
        }
    }
    return true;
}

// What one fuzz input asks for: its first bytes are options, then the journal (when asked
// for) and the file.
struct FuzzInput {
    bool by_telephone = false;
    bool hardcopy = false;
    int failure_class = 0;  // 1 to 4: a storage failure with codes[failure_class - 1]
    bool persists = false;
    bool missing = false;
    bool printer_fails = false;
    std::size_t k = 1;  // the call that fails
    std::optional<std::string> journal;
    std::string on_disk;
};

FuzzInput decode_input(const std::uint8_t* data, std::size_t size)
{
    auto byte_at = [&](std::size_t i) { return i < size ? data[i] : std::uint8_t{0}; };
    FuzzInput input;
    const std::uint8_t options = byte_at(0);
    input.by_telephone = options & 0x01;
    input.hardcopy = options & 0x02;
    input.failure_class = (options >> 2) & 0x07;
    input.persists = options & 0x20;
    input.missing = options & 0x40;
    input.printer_fails = options & 0x80;
    input.k = 1 + (byte_at(1) | static_cast<std::size_t>(byte_at(2)) << 8);
    std::size_t at = std::min<std::size_t>(size, 4);
    auto take = [&](std::size_t length) {
        length = std::min(length, size - at);
        const std::string bytes(reinterpret_cast<const char*>(data + at), length);
        at += length;
        return bytes;
    };
    if (byte_at(3) & 0x01) {
        const std::size_t length = byte_at(4) | static_cast<std::size_t>(byte_at(5)) << 8;
        at = std::min<std::size_t>(size, 6);
        input.journal = take(length);
    }
    input.on_disk = input.missing ? std::string() : take(kLargestFile);
    return input;
}

// What the file was before the run that left the journal, if the journal is complete; and
// whether the journal cannot be played back on this file.
struct BeforeTheRun {
    std::string old_file;
    bool unplayable = false;
};

BeforeTheRun before_the_run(const FuzzInput& input)
{
    BeforeTheRun before{input.on_disk};
    if (!input.journal)
        return before;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.journal->data());
    if (const auto contents = decode_journal({bytes, input.journal->size()})) {
        // A rewrite leaves a length from the old one up to the larger of it and 9,600:
        // a journal recording any other is not this file's.
        const std::uint64_t recorded = contents->original_length;
        before.unplayable = recorded > kLargestLength || input.on_disk.size() < recorded ||
                            input.on_disk.size() > std::max<std::uint64_t>(recorded, kDirectoryBytes);
        if (!before.unplayable) {
            if (before.old_file.size() < contents->saved.size())
                before.old_file.resize(contents->saved.size());
            std::copy(contents->saved.begin(), contents->saved.end(), before.old_file.begin());
            before.old_file.resize(static_cast<std::size_t>(recorded));
        }
    } else if (is_other_version_journal({bytes, input.journal->size()})) {
        // A journal of another version may be the only copy of the old entries: refused
        // and kept.
        before.unplayable = true;
    }
    // Anything else under BRIXEL.FON-journal beside BRIXEL.FON is a journal cut short,
    // removed whatever it holds.
    return before;
}

// The checks on what a run left: the printer, the screen, the files.
void check_outcome(const FuzzInput& input, const BeforeTheRun& before, bool failed, testing::FakeStorage& inner,
                   const testing::FakeDisplay& display, const testing::FakePrinterPort& printer)
{
    const auto& [by_telephone, hardcopy, failure_class, persists, missing, printer_fails, k, journal, on_disk] = input;
    const auto& [old_file, unplayable] = before;
    if (!hardcopy)
        check(printer.bytes.empty(), "nothing is printed without hardcopy");
    check(printer_lines_fit(printer.bytes), "at most 80 printable characters between line ends");

    check(display.restores == 1, "the terminal was given back once");
    check(inner.open_handles.empty(), "every file was closed");
    const std::string row20 = testing::row_text(display.last, 20);
    const bool file_message = row20.compare(11, kFileTrouble.size(), kFileTrouble) == 0;
    if (unplayable) {
        // The journal cannot be played back: every run stops with the message, changing nothing.
        check(file_message || failed, "a journal that cannot be played back shows the file message");
        check(inner.files.count(kJournal) && inner.files[kJournal] == *journal, "that journal stays");
        const std::string now = inner.files.count(kFileName) ? inner.files[kFileName] : std::string();
        check(now == on_disk, "the file is left as it was");
        return;
    }
    if (inner.files.count(kJournal)) {
        check(failed, "a journal stays only when its removal or the rollback failed");
        DirectoryFile recovery(inner);
        recovery.open_directory_file();
        recovery.close_all();
        check(inner.files.count(kJournal) == 0, "a healthy open removes the journal");
    }
    const std::string after = inner.files.count(kFileName) ? inner.files[kFileName] : std::string();
    const bool restored = display.last.cursor_row == 2 &&
                          std::all_of(display.last.cells.begin(), display.last.cells.end(),
                                      [](const host::Cell& cell) { return cell == host::Cell{0x20, 0x07}; });
    // A telephone length over 14 stops a telephone sort's load before anything is written.
    if (by_telephone && telephone_length_over_fourteen(old_file)) {
        check(after == old_file, "a telephone length over 14 leaves the file untouched");
        check(file_message || failed, "a telephone length over 14 shows the file message");
        return;
    }
    const std::string sorted = testing::expected_after_sort(old_file, by_telephone);
    check(after == old_file || after == sorted, "the file is the old one or the sorted one, never a mix");
    if (restored)
        check(after == sorted, "a run that ends without a word has sorted the file");
    if (!failed && !printer_fails)
        check(after == sorted && !file_message, "a run without failures sorts the file");
}

void run_once(const std::uint8_t* data, std::size_t size)
{
    const FuzzInput input = decode_input(data, size);
    const auto& [by_telephone, hardcopy, failure_class, persists, missing, printer_fails, k, journal, on_disk] = input;

    testing::FakeStorage inner;
    if (!missing)
        inner.files[kFileName] = on_disk;
    if (journal)
        inner.files[kJournal] = *journal;
    FailingStorage storage(inner);
    storage.largest_length = kLargestLength;
    const ErrorCode codes[] = {ErrorCode::DiskWriteProtect, ErrorCode::DiskNotReady, ErrorCode::DiskMediaError,
                               ErrorCode::DiskFull};
    const bool storage_fails = failure_class >= 1 && failure_class <= 4;
    if (storage_fails) {
        storage.fail_at = k;
        storage.persistence = persists ? testing::Persistence::FromThenOn : testing::Persistence::Once;
        storage.code = codes[failure_class - 1];
    }

    testing::FakeHosts fakes;
    auto& [display, keys, tone, clock, printer] = fakes;
    if (printer_fails)
        printer.fail_at_send = static_cast<int>(k);
    Program program{{display, keys, tone, clock, printer, storage}};
    keys.type(std::string(by_telephone ? "t" : "n") + (hardcopy ? "y" : "n") + "x");
    try {
        program.run();
    } catch (const testing::NoMoreKeys&) {
        check(false, "the program waited for a key nobody was going to press");
    }
    check_outcome(input, before_the_run(input), storage_fails && storage.calls.size() >= k, inner, display,
                  printer);
}

}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    phonsort::run_once(data, size);
    return 0;
}
