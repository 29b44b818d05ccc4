#include "directory_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tmux_session.h"

#ifndef SAMPLE_TOOL
#error "SAMPLE_TOOL must name the sample directory generator"
#endif

namespace phonsort::e2e {
namespace {

constexpr std::size_t kNameOffset = 1;
constexpr std::size_t kNameWidth = 25;
constexpr std::size_t kPhoneLengthOffset = 26;
constexpr std::size_t kPhoneOffset = 27;
constexpr std::size_t kPhoneWidth = 14;

void put_int16(Bytes& bytes, std::size_t offset, int value) {
    const auto bits = static_cast<std::uint16_t>(value);
    bytes[offset] = static_cast<std::uint8_t>(bits & 0xFF);
    bytes[offset + 1] = static_cast<std::uint8_t>(bits >> 8);
}

int get_int16(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8)));
}

Bytes slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Record n (from 1) as read: the bytes that exist, then zero bytes.
Bytes record_at(const Bytes& file, int n) {
    Bytes rec(kRecordLength, 0);
    const std::size_t start = static_cast<std::size_t>(n - 1) * kRecordLength;
    for (std::size_t i = 0; i < kRecordLength && start + i < file.size(); ++i) {
        rec[i] = file[start + i];
    }
    return rec;
}

bool loads_as_empty(const Bytes& rec) {
    return std::all_of(rec.begin() + 1, rec.begin() + 7, [](std::uint8_t b) { return b == '-'; });
}

// A printer line as the BIOS printer sees it: CR gets an LF, 80 printable bytes end a line.
class Paper {
public:
    const Bytes& bytes() const { return bytes_; }

    void write_byte(std::uint8_t b) {
        bytes_.push_back(b);
        if (b == 0x0D) {
            bytes_.push_back(0x0A);
            column_ = 0;
        } else if (b >= 0x20 && ++column_ == 80) {
            end_line();
        }
    }
    void end_line() { write_byte(0x0D); }

    void text(const Bytes& s) {
        if (column_ != 0 && (s.size() > static_cast<std::size_t>(80 - column_) || s.size() >= 256)) {
            end_line();
        }
        for (const auto b : s) {
            write_byte(b);
        }
    }
    void text(std::string_view s) { text(to_bytes(s)); }

    void number(int v) { text(plain_number(v) + " "); }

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
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string to_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string describe_difference(const Bytes& expected, const Bytes& actual) {
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) {
        ++at;
    }
    std::ostringstream out;
    out << "expected " << expected.size() << " bytes, got " << actual.size() << "; first difference at offset "
        << at << " (record " << at / kRecordLength + 1 << ", byte " << at % kRecordLength << ")";
    auto show = [&](const char* label, const Bytes& bytes) {
        out << "\n  " << label << ":";
        const std::size_t from = at >= 16 ? at - 16 : 0;
        for (std::size_t i = from; i < std::min(bytes.size(), at + 32); ++i) {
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
    argv.push_back(path.string());
    const auto result = run_command(argv);
    if (result.status != 0) {
        throw std::runtime_error("make_sample_directory failed: " + result.output);
    }
    return read_bytes(path);
}

Bytes RecordFields::bytes() const {
    Bytes rec(kRecordLength, 0);
    rec[0] = name_length_.value_or(static_cast<std::uint8_t>(std::min(name_.size(), kNameWidth)));
    for (std::size_t i = 0; i < kNameWidth; ++i) {
        rec[kNameOffset + i] = i < name_.size() ? static_cast<std::uint8_t>(name_[i]) : ' ';
    }
    rec[kPhoneLengthOffset] = phone_length_.value_or(static_cast<std::uint8_t>(std::min(phone_.size(), kPhoneWidth)));
    for (std::size_t i = 0; i < kPhoneWidth; ++i) {
        rec[kPhoneOffset + i] = i < phone_.size() ? static_cast<std::uint8_t>(phone_[i]) : ' ';
    }
    put_int16(rec, 41, baud_);
    put_int16(rec, 43, data_);
    put_int16(rec, 45, stop_);
    rec[47] = parity_;
    return rec;
}

Bytes dash_slot(int baud) {
    Bytes rec = RecordFields(std::string(kNameWidth, '-'), "").baud(baud).bytes();
    rec[0] = 0;
    return rec;
}

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

ExpectedRun expected_run(const Bytes& original, SortKey key) {
    ExpectedRun run;
    std::vector<Bytes> entries;
    std::vector<Bytes> keys;
    Bytes empty_template;
    for (int n = 1; n <= kDirectoryRecords; ++n) {
        const Bytes rec = record_at(original, n);
        if (loads_as_empty(rec)) {
            empty_template = rec;
            run.last_empty_number = n;
            run.last_empty_name = slice(rec, kNameOffset, kNameWidth);
            continue;
        }
        entries.push_back(rec);
        run.last_entry_number = n;
        run.last_entry_name = slice(rec, kNameOffset, kNameWidth);
        if (key == SortKey::Telephone) {
            const std::size_t length = rec[kPhoneLengthOffset];
            if (length > kPhoneWidth) {
                run.rejected = true;
                run.file = original;
                return run;
            }
            Bytes phone_key(kPhoneWidth - length, ' ');
            append(phone_key, slice(rec, kPhoneOffset, length));
            keys.push_back(phone_key);
        } else {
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
            if (keys[order[i + 1]] < keys[order[i]]) {
                std::swap(order[i], order[i + 1]);
                exchanged = true;
                run.last_exchanged_name = slice(entries[order[i]], kNameOffset, kNameWidth);
            }
        }
    }

    // The file itself comes from a plain stable sort.
    std::vector<std::size_t> sorted(entries.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        sorted[i] = i;
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    for (const auto i : sorted) {
        append(run.file, entries[i]);
    }
    while (run.file.size() < kDirectoryBytes) {
        append(run.file, empty_template);
    }
    if (original.size() > kDirectoryBytes) {
        run.file.insert(run.file.end(), original.begin() + static_cast<std::ptrdiff_t>(kDirectoryBytes),
                        original.end());
    }
    return run;
}

Bytes expected_listing(const Bytes& directory, std::string_view date_text) {
    Paper paper;
    auto form_feed_line = [&] {
        paper.text(std::string_view("\f"));
        paper.end_line();
    };
    int page = 0;
    int line = 1;
    for (int d = 1; d <= kDirectoryRecords; ++d) {
        const Bytes rec = record_at(directory, d);
        if (line == 1) {
            ++page;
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
            paper.text(std::string(69, '='));
            paper.end_line();
        }
        const Bytes name = slice(rec, kNameOffset, kNameWidth);
        if (name == Bytes(kNameWidth, '-')) {
            break;
        }
        const int phone_length = rec[kPhoneLengthOffset];
        paper.field(d, 11, "  ");
        paper.text(name);
        paper.move_to_column(41);
        paper.blanks(14 - phone_length);
        paper.text(slice(rec, kPhoneOffset, std::min<std::size_t>(static_cast<std::size_t>(phone_length), kPhoneWidth)));
        paper.field(get_int16(rec, 41), 6, " ");
        paper.number(get_int16(rec, 43));
        paper.text(std::string_view("-"));
        paper.number(get_int16(rec, 45));
        paper.text(std::string_view("- "));
        paper.text(std::string_view(rec[47] == 0 ? "None" : "Even"));
        paper.end_line();
        if (++line == 56) {
            line = 1;
            form_feed_line();
        }
    }
    form_feed_line();
    return paper.bytes();
}

}  // namespace phonsort::e2e
