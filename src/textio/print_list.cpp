/*
 * Formats numbers, dates and strings as bytes and lays them out on an output channel. The text
 * builders only return strings; the print functions decide from the channel's column and line
 * width whether a line must end first. No position is kept here: the channel is asked anew on each
 * call, so anything written to it before counts.
 */
#include "textio/print_list.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace phonsort {

namespace {

constexpr int kZoneWidth = 14;

std::string digits_of(int value)
{
    long magnitude = std::labs(static_cast<long>(value));
    return std::to_string(magnitude);
}

void write_all(OutputChannel& channel, std::string_view text)
{
    channel.write_text(text);
}

// `count` blanks in as few writes as the line allows.
void write_spaces(OutputChannel& channel, int count)
{
    static constexpr std::string_view kSpaces = "                                                                "
                                                "                                                                ";
    while (count > 0) {
        const std::size_t run = std::min<std::size_t>(static_cast<std::size_t>(count), kSpaces.size());
        channel.write_text(kSpaces.substr(0, run));
        count -= static_cast<int>(run);
    }
}

}

std::string plain_number_text(int value)
{
    std::string text(1, value < 0 ? '-' : ' ');
    text += digits_of(value);
    return text;
}

std::string number_field_text(int value, int width)
{
    std::string text = value < 0 ? "-" : "";
    text += digits_of(value);
    const auto length = static_cast<int>(text.size());
    if (length <= width)
        return std::string(static_cast<std::size_t>(width - length), ' ') + text;
    // The sign counts as a character. With width 4, 123456 is two too long and gives "%123456";
    // 123456789 is five too long and gives "%****".
    if (length - width <= 4)
        return text.insert(0, 1, '%');
    return std::string(1, '%').append(static_cast<std::size_t>(width), '*');
}

std::string date_text(host::Clock& clock)
{
    const host::CalendarDate date = clock.today();
    char text[16];
    // The remainders bound the digits of each part, so the text fits the 16 bytes whatever date
    // the host reports.
    std::snprintf(text, sizeof text, "%02d-%02d-%04d", date.month % 100, date.day % 100, date.year % 10000);
    return text;
}

std::string repeat_char(int count, std::uint8_t byte)
{
    if (count < 0)
        throw Failure(ErrorCode::IllegalFunctionCall);
    return std::string(static_cast<std::size_t>(count), static_cast<char>(byte));
}

std::string left_chars(std::string_view text, int count)
{
    // Must come before the cast, which would turn a negative count into a huge one. A count beyond
    // the text's length gives the whole text.
    if (count < 0)
        throw Failure(ErrorCode::IllegalFunctionCall);
    return std::string(text.substr(0, static_cast<std::size_t>(count)));
}

void print_text(OutputChannel& channel, std::string_view text)
{
    print_text_to(channel, text);
}

void print_number(OutputChannel& channel, int value)
{
    // The trailing blank counts towards the fit: at column 78 of 80, " 7 " needs three places and
    // starts a new line.
    const std::string text = plain_number_text(value) + " ";
    fit_item(channel, text.size());
    write_all(channel, text);
}

void print_field(OutputChannel& channel, std::string_view format, int value)
{
    // A format of '#' alone has no other character to find, so its whole length is the width and
    // the tail is empty. Unlike print_number, there is no fit check here.
    const std::size_t width = format.find_first_not_of('#');
    const std::size_t hashes = width == std::string_view::npos ? format.size() : width;
    write_all(channel, number_field_text(value, static_cast<int>(hashes)));
    write_all(channel, format.substr(hashes));
}

void move_to_column(OutputChannel& channel, int column)
{
    const int width = channel.line_width();
    // Wraps columns past the line: on 80 columns, 41 gives target 40 and 81 gives 0.
    const int target = (column - 1 > 0 ? column - 1 : 0) % width;
    int current = channel.column();
    if (current > target) {
        channel.end_line();
        current = 0;
    }
    write_spaces(channel, target - current);
}

void write_blanks(OutputChannel& channel, int count)
{
    if (count <= 0)
        return;
    write_spaces(channel, count % channel.line_width());
}

void next_zone(OutputChannel& channel)
{
    const int width = channel.line_width();
    const int column = channel.column();
    const int blanks = kZoneWidth - column % kZoneWidth;
    // On 80 columns, column 50 moves to 56, but from 56 the next zone would end at 84, so the line
    // ends instead. An empty line skips the width test.
    if (column != 0 && (blanks + kZoneWidth > width - column || column > width)) {
        channel.end_line();
        return;
    }
    write_spaces(channel, blanks);
}

}
