/*
 * Prints the directory as a paged listing, reading records from the file one at a time.
 * print_listing first prompts on the console and waits for a key, then drives the helpers, which
 * write headers, entry lines and form feeds to the printer channel. A line counter decides when a
 * new page starts.
 */
#include "app/listing.h"

#include <string>
#include <string_view>

#include "app/screen_layout.h"
#include "directory/directory_record.h"
#include "textio/print_list.h"

namespace phonsort {

namespace {

void print_page_header(PrinterChannel& printer, host::Clock& clock, int page_number)
{
    print_text(printer, "");
    printer.end_line();
    move_to_column(printer, 6);
    print_text(printer, "Dialing Directory for BRIXEL       ");
    print_text(printer, date_text(clock));
    move_to_column(printer, 67);
    print_text(printer, "PAGE");
    print_number(printer, page_number);
    print_text(printer, ".");
    printer.end_line();
    print_text(printer, "");
    printer.end_line();
    print_text(printer, "");
    printer.end_line();
    print_text(printer, "     Dial #  Name");
    move_to_column(printer, 41);
    print_text(printer, "Telephone #     Comm. Parameters");
    printer.end_line();
}

// Starting at column 6, the 69 signs end at column 74.
void print_separator(PrinterChannel& printer)
{
    move_to_column(printer, 6);
    print_text(printer, repeat_char(kSeparatorLength, '='));
    printer.end_line();
}

void print_form_feed_line(PrinterChannel& printer)
{
    print_text(printer, "\f");
    printer.end_line();
}

void print_entry_line(PrinterChannel& printer, int record_number, const RecordFields& fields)
{
    const int phone_length = first_byte_code(fields.phone_length);
    const int baud = decode_int16(fields.baud_rate);
    const int data = decode_int16(fields.data_bits);
    const int stop = decode_int16(fields.stop_bits);
    // Zero in the first byte means no parity; any other value is printed as "Even".
    const char* parity = first_byte_code(fields.parity) == 0 ? "None" : "Even";

    print_field(printer, "###########  ", record_number);
    print_text(printer, as_text(fields.name));
    move_to_column(printer, 41);
    // Right-aligns the number: the blanks make up the difference between the field's width and the
    // stored length, and only that many leading characters of the field are printed.
    write_blanks(printer, static_cast<int>(kPhone.width) - phone_length);
    print_text(printer, left_chars(as_text(fields.phone), phone_length));
    print_field(printer, "###### ", baud);
    print_number(printer, data);
    print_text(printer, "-");
    print_number(printer, stop);
    print_text(printer, "- ");
    print_text(printer, parity);
    printer.end_line();
}

}

void print_listing(DirectoryFile& file, Console& console, PrinterChannel& printer, host::Clock& clock,
                   const std::function<void()>& arm_printer_route)
{
    move_cursor_to(console, kPrinterInstruction);
    print_text(console, "Place printer at top of form and press any key.");
    console.end_line();
    console.wait_key();
    // Must come after the key press and before the first printer output below.
    arm_printer_route();

    int page_number = 0;
    int line_counter = 1;
    for (int d = 1; d <= kMaxEntries; ++d) {
        file.read_record(d);
        // The header goes out before the end test, so an empty directory still prints one page
        // with its heading.
        if (line_counter == 1) {
            ++page_number;
            print_page_header(printer, clock, page_number);
            print_separator(printer);
        }
        const RecordFields fields = file.fields();
        // The first end record stops the listing; later records are not looked at.
        if (is_listing_end(fields.name))
            break;
        print_entry_line(printer, d, fields);
        // After the 55th entry line the counter goes from 55 to 56, the limit, so the page is
        // ejected and the next record begins a new one.
        if (++line_counter == kLinesPerPageLimit) {
            line_counter = 1;
            print_form_feed_line(printer);
        }
    }
    // Ejects the last page, which the loop leaves open when it stops at an end record.
    print_form_feed_line(printer);
    file.close_all();
}

}
