/*
 * Computes the file a sort should leave behind and the printer bytes a listing should give, and
 * supplies the sample files and byte helpers that go with them. Both computations read records
 * through record_at, where anything past the end of the file is zero bytes. expected_run derives a
 * key per record and sorts twice, once to follow the exchanges and once to build the file.
 * expected_listing sends its items through Paper, whose column count decides where lines break. No
 * state is kept between calls.
 */
#include "directory_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "host/host.h"
#include "tmux_session.h"

#ifndef SAMPLE_TOOL
#error "SAMPLE_TOOL must name the sample directory generator"
#endif

namespace phonsort::e2e {
namespace {

// Low byte first, then read as signed: 2C 01 gives 300 and FF FF gives -1.
int get_int16(const Bytes& bytes, FieldSlice field) {
    return static_cast<std::int16_t>(
        static_cast<std::uint16_t>(bytes[field.offset] | (bytes[field.offset + 1] << 8)));
}

// The range is not checked, so callers must keep offset + length within the bytes.
Bytes slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

Bytes slice(const Bytes& bytes, FieldSlice field) { return slice(bytes, field.offset, field.width); }

// Record n (from 1) as read: the bytes that exist, then zero bytes.
Bytes record_at(const Bytes& file, int n) {
    Bytes rec(kRecordLength, 0);
    const std::size_t start = static_cast<std::size_t>(n - 1) * kRecordLength;
    // A record cut off by the end of the file keeps its first bytes; one wholly past the end is
    // all zeros, which has no dashes and so counts as an entry, not as an empty slot.
    for (std::size_t i = 0; i < kRecordLength && start + i < file.size(); ++i) {
        rec[i] = file[start + i];
    }
    return rec;
}

// The first six name bytes are dashes.
bool loads_as_empty(const Bytes& rec) {
    // Looser than the test that stops expected_listing, which wants dashes across the full name
    // width. A name of six dashes followed by other text is empty for the sort but is still
    // listed.
    const auto name = rec.begin() + static_cast<std::ptrdiff_t>(kName.offset);
    return std::all_of(name, name + 6, [](std::uint8_t b) { return b == '-'; });
}

// A printer line as the BIOS printer sees it: CR gets an LF, 80 printable bytes end a line.
class Paper {
public:
    const Bytes& bytes() const { return bytes_; }

    void write_byte(std::uint8_t b) {
        bytes_.push_back(b);
        if (b == host::kCarriageReturn) {
            bytes_.push_back(host::kLineFeed);
            column_ = 0;
        } else if (b >= 0x20 && ++column_ == 80) {
            end_line();
        }
    }
    void end_line() { write_byte(host::kCarriageReturn); }

    void text(const Bytes& s) {
        // An item moves whole to a new line if it does not fit on the rest of this one: at column
        // 78, three bytes break first, two do not. On an empty line it just starts, and write_byte
        // wraps it at 80.
        if (column_ != 0 && (s.size() > static_cast<std::size_t>(80 - column_) || s.size() >= 256)) {
            end_line();
        }
        for (const auto b : s) {
            write_byte(b);
        }
    }
    void text(std::string_view s) { text(to_bytes(s)); }

    void number(int v) { text(plain_number(v) + " "); }

    // Written byte by byte without the fit check in text. The widths used below, 11 and 6, hold
    // any positive int and any 16-bit value ("-32768" is exactly six), so the "%" form does not
    // arise there.
    void field(int v, int width, std::string_view tail) {
        std::string digits = std::to_string(v);
        std::string shown = static_cast<int>(digits.size()) <= width
                                ? std::string(static_cast<std::size_t>(width) - digits.size(), ' ') + digits
                                : "%" + digits;
        for (const char c : shown + std::string(tail)) {
            write_byte(static_cast<std::uint8_t>(c));
        }
    }

    void move_to_column(int n) {
        const int target = std::max(n - 1, 0) % 80;
        if (column_ > target) {
            end_line();
        }
        blanks(target - column_);
    }

    // A negative count writes nothing, which expected_listing relies on when a stored phone length
    // exceeds the field.
    void blanks(int n) {
        for (int i = 0; i < std::max(n, 0) % 80; ++i) {
            write_byte(' ');
        }
    }

private:
    static std::string plain_number(int v) { return (v < 0 ? "-" : " ") + std::to_string(v < 0 ? -v : v); }

    Bytes bytes_;
    int column_ = 0;
};

}  // namespace

Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the test after it also catches a write that fails only at
    // that point.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string to_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string describe_difference(const Bytes& expected, const Bytes& actual) {
    std::size_t at = 0;
    // Stops at the first differing byte, or at the shorter length when one input is the start of
    // the other. Records are reported from 1 and bytes from 0, so an offset of exactly
    // kRecordLength reads as record 2, byte 0.
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) {
        ++at;
    }
    std::ostringstream out;
    out << "expected " << expected.size() << " bytes, got " << actual.size() << "; first difference at offset "
        << at << " (record " << at / kRecordLength + 1 << ", byte " << at % kRecordLength << ")";
    auto show = [&](const char* label, const Bytes& bytes) {
        out << "\n  " << label << ":";
        // Shows up to 16 bytes before the difference and 32 from it on. The test keeps the
        // unsigned subtraction from wrapping near the start of the file.
        const std::size_t from = at >= 16 ? at - 16 : 0;
        for (std::size_t i = from; i < std::min(bytes.size(), at + 32); ++i) {
            // The width lasts for one output only and is set for each byte; int makes the byte
            // print as a number instead of a character.
            out << (i == at ? " [" : " ") << std::hex << std::setw(2) << std::setfill('0') << int{bytes[i]}
                << std::dec << (i == at ? "]" : "");
        }
    };
    show("expected", expected);
    show("actual  ", actual);
    return out.str();
}

Bytes make_sample(const std::filesystem::path& path, const std::vector<std::string>& options) {
    std::vector<std::string> argv{SAMPLE_TOOL};
    argv.insert(argv.end(), options.begin(), options.end());
    // The output path goes last, after the options; the tool writes the sample there and it is
    // read back below.
    argv.push_back(path.string());
    const auto result = run_command(argv);
    if (result.status != 0) {
        throw std::runtime_error("make_sample_directory failed: " + result.output);
    }
    return read_bytes(path);
}

Bytes RecordFields::bytes() const {
    const RecordBytes rec = encode_record({.name = name_,
                                           .phone = phone_,
                                           .name_length = name_length_,
                                           .phone_length = phone_length_,
                                           .baud_rate = baud_,
                                           .data_bits = data_,
                                           .stop_bits = stop_,
                                           .parity = parity_});
    return Bytes(rec.begin(), rec.end());
}

// Dashes fill the whole name, so the slot counts as empty for expected_run and also ends the
// listing.
Bytes dash_slot(int baud) { return RecordFields(std::string(kName.width, '-'), "").baud(baud).name_length(0).bytes(); }

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// Reads the slots in order, noting the last empty and last used one, then sorts the used ones and
// rebuilds the file. Numbers and names in the result refer to slots before sorting, except the
// exchanged name, which comes from the sort itself.
ExpectedRun expected_run(const Bytes& original, SortKey key) {
    ExpectedRun run;
    std::vector<Bytes> entries;
    std::vector<Bytes> keys;
    Bytes empty_template;
    for (int n = 1; n <= kMaxEntries; ++n) {
        const Bytes rec = record_at(original, n);
        if (loads_as_empty(rec)) {
            // Each empty record replaces the one before, so the last one read is what later fills
            // all the free slots.
            empty_template = rec;
            run.last_empty_number = n;
            run.last_empty_name = slice(rec, kName);
            continue;
        }
        entries.push_back(rec);
        run.last_entry_number = n;
        run.last_entry_name = slice(rec, kName);
        if (key == SortKey::Telephone) {
            const std::size_t length = rec[kPhoneLength.offset];
            // A length beyond the field rejects the run: the file stays as it was and nothing is
            // sorted. The offending record is already noted as the last entry, since that happens
            // before this test.
            if (length > kPhone.width) {
                run.rejected = true;
                run.file = original;
                return run;
            }
            // Right-aligns the number so that shorter ones sort first: as " 555" and "1000" the
            // blank puts 555 ahead, while unpadded "1000" would come before "555".
            Bytes phone_key(kPhone.width - length, ' ');
            append(phone_key, slice(rec, kPhone.offset, length));
            keys.push_back(phone_key);
        } else {
            // The whole record is the key, so records that agree in their first bytes are ordered
            // by the later ones.
            keys.push_back(rec);
        }
    }

    // The last exchange of an adjacent-exchange sort names what moved into the lower slot.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    for (bool exchanged = order.size() >= 2; exchanged;) {
        exchanged = false;
        for (std::size_t i = 0; i + 1 < order.size(); ++i) {
            // Only a strictly smaller key is exchanged. Equal keys keep their order, and the
            // passes come to an end.
            if (keys[order[i + 1]] < keys[order[i]]) {
                std::swap(order[i], order[i + 1]);
                exchanged = true;
                // Read after the swap, so order[i] is the record that moved down. C, A, B
                // exchanges A with C, then B with C, and leaves B as the last name.
                run.last_exchanged_name = slice(entries[order[i]], kName);
            }
        }
    }

    // The file itself comes from a plain stable sort.
    std::vector<std::size_t> sorted(entries.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        sorted[i] = i;
    }
    // Equal keys keep file order here as in the passes above, so both sorts arrive at the same
    // sequence.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    for (const auto i : sorted) {
        append(run.file, entries[i]);
    }
    // Entries are packed to the front and free slots follow. Without any empty record the template
    // has no bytes, so the entries alone must already fill kDirectoryBytes.
    while (run.file.size() < kDirectoryBytes) {
        append(run.file, empty_template);
    }
    // Bytes after the directory proper are carried over unchanged.
    if (original.size() > kDirectoryBytes) {
        run.file.insert(run.file.end(), original.begin() + static_cast<std::ptrdiff_t>(kDirectoryBytes),
                        original.end());
    }
    return run;
}

Bytes expected_listing(const Bytes& directory, std::string_view date_text) {
    Paper paper;
    // The form feed is a control code and takes no column; the line end adds the CR LF after it.
    auto form_feed_line = [&] {
        paper.text(std::string_view("\f"));
        paper.end_line();
    };
    int page = 0;
    int line = 1;
    for (int d = 1; d <= kMaxEntries; ++d) {
        const Bytes rec = record_at(directory, d);
        // The heading comes before the check for the end of the list, so an empty directory still
        // gets one, and so does a list that stops exactly at a page boundary.
        if (line == 1) {
            ++page;
            // Empty text writes nothing; the line end after it makes the blank line.
            paper.text(std::string_view(""));
            paper.end_line();
            paper.move_to_column(6);
            paper.text(std::string_view("Dialing Directory for BRIXEL       "));
            paper.text(date_text);
            paper.move_to_column(67);
            paper.text(std::string_view("PAGE"));
            paper.number(page);
            paper.text(std::string_view("."));
            paper.end_line();
            paper.text(std::string_view(""));
            paper.end_line();
            paper.text(std::string_view(""));
            paper.end_line();
            paper.text(std::string_view("     Dial #  Name"));
            paper.move_to_column(41);
            paper.text(std::string_view("Telephone #     Comm. Parameters"));
            paper.end_line();
            paper.move_to_column(6);
            // Starts at column 5 and ends at 74, short of 80, so the rule does not trigger a line
            // end of its own.
            paper.text(std::string(69, '='));
            paper.end_line();
        }
        const Bytes name = slice(rec, kName);
        if (name == Bytes(kName.width, '-')) {
            break;
        }
        const int phone_length = rec[kPhoneLength.offset];
        paper.field(d, 11, "  ");
        paper.text(name);
        paper.move_to_column(41);
        paper.blanks(static_cast<int>(kPhone.width) - phone_length);
        // The stored length can exceed the field, so the slice is capped to stay out of the bytes
        // beyond it.
        paper.text(slice(rec, kPhone.offset, std::min<std::size_t>(static_cast<std::size_t>(phone_length), kPhone.width)));
        // For 300, 8, 1 and parity 0 the tail reads "   300  8 - 1 - None": each number brings its
        // own sign position and trailing blank. Any nonzero parity byte prints as Even.
        paper.field(get_int16(rec, kBaudRate), 6, " ");
        paper.number(get_int16(rec, kDataBits));
        paper.text(std::string_view("-"));
        paper.number(get_int16(rec, kStopBits));
        paper.text(std::string_view("- "));
        paper.text(std::string_view(rec[kParity.offset] == 0 ? "None" : "Even"));
        paper.end_line();
        // Counts entries, not printed lines: after the 55th, line reaches 56, the page is ejected
        // and the next record starts a new heading.
        if (++line == 56) {
            line = 1;
            form_feed_line();
        }
    }
    // Runs however the loop ended, so a list that fills all slots and ends on a full page gets two
    // form feeds in a row.
    form_feed_line();
    return paper.bytes();
}

}  // namespace phonsort::e2e
