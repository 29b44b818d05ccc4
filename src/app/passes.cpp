#include "app/passes.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "app/screen_layout.h"
#include "textio/print_list.h"

namespace phonsort {

namespace {

std::string_view name_of(const RecordBytes& record)
{
    return as_text(std::span<const std::uint8_t>(record).subspan(kName.offset, kName.width));
}

void show_progress(Console& console, ScreenPlace place, std::string_view label, std::string_view name, int number)
{
    move_cursor_to(console, place);
    print_text_to(console, label);
    print_text_to(console, name);
    next_zone(console);
    print_number(console, number);
    console.end_line();
}

// The sort's progress lines. A line of glyphs exactly covers the one before it, so one
// that no frame would show before the next is only noted, not printed. The noted line is
// printed when a frame is due, when a request to end is waiting, before the exchange of a
// name with a code the console acts on (whose line is then printed in full), and at the
// end of each pass: within a pass no later exchange touches the slot it names.
class ExchangeLines {
public:
    ExchangeLines(Console& console, const EntryTable& table) : console_(console), table_(table) {}

    // `acted_on`: whether the console acts on any of the name's bytes. The noted line
    // went out before such an exchange (print_noted), as at its own line end.
    void exchanged(int slot, bool acted_on)
    {
        if (acted_on) {
            print(slot);
            return;
        }
        noted_ = slot;
        // Its line end ends the run.
        if (console_.termination_pending()) {
            print_noted();
            return;
        }
        // The display is asked every few lines: a frame waits at most that many exchanges,
        // well under a microsecond.
        if (++since_asked_ < kLinesPerQuestion)
            return;
        since_asked_ = 0;
        if (console_.frame_due())
            print_noted();
    }

    void print_noted()
    {
        if (noted_ == 0)
            return;
        const int slot = noted_;
        noted_ = 0;
        print(slot);
    }

private:
    static constexpr int kLinesPerQuestion = 16;

    void print(int slot)
    {
        move_cursor_to(console_, kEntryResorted);
        print_text_to(console_, "Resorting entry: ");
        print_text_to(console_, name_of(table_.records[slot]));
        console_.end_line();
    }

    Console& console_;
    const EntryTable& table_;
    int noted_ = 0;
    int since_asked_ = 0;
};

// Byte strings in the order of their bytes, as unsigned codes.
template <std::size_t N>
bool bytes_less(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b)
{
    return std::memcmp(a.data(), b.data(), N) < 0;
}

bool key_less(const EntryTable& table, SortMode mode, int a, int b)
{
    if (mode == SortMode::ByTelephone)
        return bytes_less(table.phone_keys[a], table.phone_keys[b]);
    return bytes_less(table.records[a], table.records[b]);
}

}

PhoneKey build_phone_key(const RecordBytes& record)
{
    const int length = first_byte_code(std::span<const std::uint8_t>(record).subspan(kPhoneLength.offset, 1));
    if (length > kPhoneKeyLength)
        throw Failure(ErrorCode::IllegalFunctionCall);
    PhoneKey key;
    const std::string blanks = repeat_char(kPhoneKeyLength - length, ' ');
    std::copy(blanks.begin(), blanks.end(), key.begin());
    std::copy_n(record.begin() + kPhone.offset, length, key.begin() + (kPhoneKeyLength - length));
    return key;
}

void load_and_compact(DirectoryFile& file, Console& console, SortMode mode, EntryTable& table,
                      EmptyTemplate& empty_template)
{
    file.open_directory_file();
    move_cursor_to(console, kSortHeading);
    print_text(console, "Sorting BRIXEL Telephone Directory");
    console.end_line();

    table.count = 0;
    for (int n = 1; n <= kMaxEntries; ++n) {
        file.read_record(n);
        const RecordBytes& record = file.whole_record();
        if (!is_empty_slot(record)) {
            ++table.count;
            table.records[table.count] = record;
            show_progress(console, kEntryRead, "Directory entry: ", name_of(table.records[table.count]), n);
            if (mode == SortMode::ByTelephone)
                table.phone_keys[table.count] = build_phone_key(table.records[table.count]);
        }
        if (is_empty_slot(record)) {
            empty_template = record;
            show_progress(console, kEmptyEntryRead, "Empty entry: ", name_of(*empty_template), n);
        }
    }
}

long sort_entries(EntryTable& table, SortMode mode, Console& console)
{
    long exchanges = 0;
    if (table.count < 2)
        return exchanges;
    ExchangeLines lines(console, table);
    // Whether the console acts on a byte of an entry's name, worked out once per entry and
    // moved with it: the exchanges ask it of the same names thousands of times.
    std::array<bool, kMaxEntries + 1> name_acted_on{};
    for (int slot = 1; slot <= table.count; ++slot)
        name_acted_on[slot] = !Console::all_glyphs(name_of(table.records[slot]));
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (int i = 1; i < table.count; ++i) {
            if (!key_less(table, mode, i + 1, i))
                continue;
            const bool acted_on = name_acted_on[i + 1];
            // The line before it goes out first, and before this exchange: a request to end
            // that its line end meets leaves the table and the screen as they were there.
            if (acted_on)
                lines.print_noted();
            std::swap(table.records[i], table.records[i + 1]);
            std::swap(name_acted_on[i], name_acted_on[i + 1]);
            if (mode == SortMode::ByTelephone)
                std::swap(table.phone_keys[i], table.phone_keys[i + 1]);
            exchanged = true;
            ++exchanges;
            lines.exchanged(i, acted_on);
        }
        lines.print_noted();
    }
    return exchanges;
}

void write_back(DirectoryFile& file, Console& console, const EntryTable& table, const EmptyTemplate& empty_template)
{
    const int count = table.count;
    file.begin_rewrite();
    for (int n = 1; n <= kMaxEntries; ++n) {
        if (n <= count)
            file.assign_record(table.records[n]);
        else if (empty_template)
            file.assign_record(*empty_template);
        else
            file.assign_record({});
        file.write_record(n);
        move_cursor_to(console, kEntryWritten);
        print_text(console, "Printing entry");
        print_number(console, n);
        print_text(console, "to file.");
        console.end_line();
    }
    file.commit_rewrite();
}

}
