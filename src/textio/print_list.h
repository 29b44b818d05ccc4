#pragma once

// The items of a print list and the texts they are made of. Texts are byte strings,
// written to the channel unchanged.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/host.h"
#include "textio/output_channel.h"

namespace phonsort {

// A sign position (blank or "-") and the digits: 7 gives " 7", -7 gives "-7".
std::string plain_number_text(int value);
// The value right-aligned in `width` positions; a value that is too wide by one to four
// characters comes out as "%" and its text, a wider one as `width` asterisks after "%".
std::string number_field_text(int value, int width);
// Month, day and four-digit year with dashes: "10-09-1985".
std::string date_text(host::Clock& clock);
// Raises IllegalFunctionCall for a negative count.
std::string repeat_char(int count, std::uint8_t byte);
std::string left_chars(std::string_view text, int count);

void print_text(OutputChannel& channel, std::string_view text);

// A field's bytes as the text they print as.
inline std::string_view as_text(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Ends the line first when an item of `length` bytes would not fit on the rest of it. A
// template, so that a channel whose type is known (the console, some twenty thousand lines
// a sort) is asked without a virtual call.
template <typename Channel>
void fit_item(Channel& channel, std::size_t length)
{
    constexpr std::size_t kLongItem = 256;
    const int width = channel.line_width();
    const int column = channel.column();
    if (column == 0)
        return;
    const long room = static_cast<long>(width) - column;
    if (static_cast<long>(length) > room || column > width || length >= kLongItem)
        channel.end_line();
}

template <typename Channel>
void print_text_to(Channel& channel, std::string_view text)
{
    fit_item(channel, text.size());
    channel.write_text(text);
}
// The plain number text and one trailing blank.
void print_number(OutputChannel& channel, int value);
// `format` is a run of '#' (the field width) and a literal tail.
void print_field(OutputChannel& channel, std::string_view format, int value);
// Column counted from 1; never moves backwards within a line.
void move_to_column(OutputChannel& channel, int column);
void write_blanks(OutputChannel& channel, int count);
// Blanks to the next print zone of 14 columns, or a line end where that zone has no room.
void next_zone(OutputChannel& channel);

}
