/*
 * Plays a terminal in memory, turning the bytes a program sends into a grid of cells that tests
 * can look at. Bytes enter through feed, whose state machine passes plain text on to be decoded
 * and drawn, and hands finished escape sequences to the handlers that move the cursor, change the
 * pen or erase. Rows and columns count from 1, and the cursor, the pen and the pending wrap are
 * shared by all these steps. Input outside the expected set is noted in errors, often after its
 * effect has been applied, so that the screen stays comparable.
 */
#include "vt_screen.h"

#include <algorithm>

namespace phonsort::testing {

// Every cell starts with the configured initial glyph, not with blank(), so a test can choose a
// glyph that shows which cells were never written or erased.
VtScreen::VtScreen(VtOptions options)
    : options_(options), cells_(static_cast<std::size_t>(options.rows * options.columns))
{
    for (Cell& cell : cells_)
        cell.glyph = options.initial_glyph;
}

// The cell that erasing, shifting and scrolling leave behind. With background_erase it takes the
// pen's background colour; the pen's other attributes are never carried over.
VtScreen::Cell VtScreen::blank() const
{
    Cell cell;
    if (options_.background_erase)
        cell.background = pen_.background;
    return cell;
}

// The state outlives the call, so a sequence or a UTF-8 character may be split between two calls.
void VtScreen::feed(std::string_view bytes)
{
    for (const char signed_byte : bytes) {
        const auto byte = static_cast<unsigned char>(signed_byte);
        switch (state_) {
        case State::Ground:
            text(byte);
            break;
        case State::Escape:
            // Ground is set before the handler runs because escape() may choose another state,
            // such as Csi for '['; the other order would undo that choice.
            state_ = State::Ground;
            escape(byte);
            break;
        case State::Csi:
            // A byte from 0x40 to 0x7E ends the sequence. Anything else is collected unchecked,
            // and csi() judges it later.
            if (byte >= 0x40 && byte <= 0x7E) {
                state_ = State::Ground;
                csi(static_cast<char>(byte));
            } else {
                params_ += static_cast<char>(byte);
            }
            break;
        // The string's content is dropped. It ends at BEL or at ESC followed by a backslash; ESC
        // with another byte goes back to the string.
        case State::Osc:
            if (byte == 0x07)
                state_ = State::Ground;
            else if (byte == 0x1B)
                state_ = State::OscEscape;
            break;
        case State::OscEscape:
            state_ = byte == '\\' ? State::Ground : State::Osc;
            break;
        case State::Charset:
            state_ = State::Ground;
            break;
        }
    }
}

// Gathers UTF-8 over several calls: the lead byte gives the first bits and the number of bytes to
// come, and each further byte adds six bits. For E2 94 80 the value goes 2, 148, 9472, which is
// U+2500.
void VtScreen::text(unsigned char byte)
{
    if (utf8_left_ > 0) {
        if ((byte & 0xC0) == 0x80) {
            utf8_value_ = (utf8_value_ << 6) | (byte & 0x3Fu);
            if (--utf8_left_ == 0) {
                if (utf8_value_ >= 0x80 && utf8_value_ < 0xA0)
                    errors.push_back("C1 control sent as text");
                put(utf8_value_);
            }
            return;
        }
        // The byte that cut the character short is not lost: it goes on below and is handled as a
        // fresh start.
        errors.push_back("cut-off UTF-8 character");
        utf8_left_ = 0;
    }
    if (byte < 0x20 || byte == 0x7F) {
        control(byte);
    } else if (byte < 0x80) {
        put(byte);
    } else if ((byte & 0xE0) == 0xC0) {
        utf8_value_ = byte & 0x1Fu;
        utf8_left_ = 1;
    } else if ((byte & 0xF0) == 0xE0) {
        utf8_value_ = byte & 0x0Fu;
        utf8_left_ = 2;
    } else if ((byte & 0xF8) == 0xF0) {
        utf8_value_ = byte & 0x07u;
        utf8_left_ = 3;
    } else {
        errors.push_back("stray UTF-8 continuation byte");
    }
}

void VtScreen::put(char32_t glyph)
{
    // A glyph in the last column leaves the cursor there and only notes the wrap; the next glyph
    // carries it out. On 80 columns, 80 glyphs and then a cursor move therefore scroll nothing,
    // even on the bottom row.
    if (pending_wrap_) {
        pending_wrap_ = false;
        column_ = 1;
        line_feed();
    }
    // The shift comes after the wrap, so that it opens a gap in the row the glyph really lands in.
    if (insert_mode_)
        insert_blanks(1);
    Cell cell = pen_;
    cell.glyph = glyph;
    cells_[index(row_, column_)] = cell;
    if (column_ < options_.columns) {
        ++column_;
    } else if (autowrap_) {
        if (options_.eat_newline_glitch) {
            pending_wrap_ = true;
        } else {
            column_ = 1;
            line_feed();
        }
    }
}

// Cases that return are accepted silently; those that break take effect and are then noted as
// errors.
void VtScreen::control(unsigned char byte)
{
    switch (byte) {
    case 0x1B:
        state_ = State::Escape;
        return;
    case 0x0E:
    case 0x0F:
        return;  // character set shifts in sgr0
    case '\b':
        pending_wrap_ = false;
        column_ = std::max(1, column_ - 1);
        return;
    case '\r':
        pending_wrap_ = false;
        column_ = 1;
        break;
    case '\n':
    case '\v':
    case '\f':
        pending_wrap_ = false;
        line_feed();
        break;
    case '\t':
        // Stops are at columns 1, 9, 17 and so on: from column 8 the sum gives 0 + 9 = 9, from
        // column 9 it gives 8 + 9 = 17. From column 80 of 80 it gives 81, held to 80.
        column_ = std::min(options_.columns, (column_ - 1) / 8 * 8 + 9);
        break;
    default:
        break;
    }
    errors.push_back("raw control byte " + std::to_string(byte));
}

// As in control(), a return means accepted and a break means noted as an error.
void VtScreen::escape(unsigned char byte)
{
    switch (byte) {
    case '[':
        params_.clear();
        state_ = State::Csi;
        return;
    case '(':
        state_ = State::Charset;
        return;
    case ')':
    case '*':
    case '+':
        // The state still changes, so that the byte naming the set is swallowed and not drawn as
        // text.
        state_ = State::Charset;
        break;
    case ']':
        state_ = State::Osc;
        break;
    case '7':
        saved_row_ = row_;
        saved_column_ = column_;
        break;
    case '8':
        row_ = saved_row_;
        column_ = saved_column_;
        pending_wrap_ = false;
        break;
    case 'D':
        line_feed();
        break;
    case 'E':
        line_feed();
        column_ = 1;
        break;
    case 'M':
        row_ = std::max(1, row_ - 1);
        break;
    default:
        break;
    }
    errors.push_back("escape " + std::string(1, static_cast<char>(byte)));
}

// Gives at least one value, so callers may read the first without a check: an empty string gives
// {0}, "?25" gives {25} and "5;" gives {5, 0}.
std::vector<int> VtScreen::parameters() const
{
    std::vector<int> values;
    std::size_t start = params_.empty() || params_[0] != '?' ? 0 : 1;
    for (;;) {
        const std::size_t end = params_.find_first_of(";:", start);
        const std::string part = params_.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Six digits or more count as 0, which also keeps std::stoi from throwing on a huge
        // number.
        const bool number = !part.empty() && part.size() < 6 && part.find_first_not_of("0123456789") == std::string::npos;
        values.push_back(number ? std::stoi(part) : 0);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return values;
}

void VtScreen::clamp_cursor()
{
    row_ = std::clamp(row_, 1, options_.rows);
    column_ = std::clamp(column_, 1, options_.columns);
}

// ED: 0 from the cursor to the end, 1 from the start to the cursor, 2 all.
void VtScreen::erase_display(int how)
{
    // With the cursor at row 5, column 10 of 24 by 80, 0 clears columns 10 to 80 of row 5 and rows
    // 6 to 24; 1 clears rows 1 to 4 and columns 1 to 10 of row 5.
    const int rows = options_.rows, columns = options_.columns;
    if (how == 0) {
        erase(row_, column_, columns);
        for (int r = row_ + 1; r <= rows; ++r)
            erase(r, 1, columns);
    } else {
        for (int r = 1; r <= rows; ++r)
            if (how != 1 || r < row_)
                erase(r, 1, columns);
        if (how == 1)
            erase(row_, 1, column_);
    }
}

// The DEC private modes: the cursor shown (25), autowrap (7), the blinking cursor (12), and
// the device attributes question (c).
void VtScreen::private_csi(char final, int mode)
{
    // Mode 12 and the final c are accepted without changing anything.
    if ((final == 'h' || final == 'l') && mode == 25)
        cursor_visible_ = final == 'h';
    else if ((final == 'h' || final == 'l') && mode == 7)
        autowrap_ = final == 'h';
    else if (!((final == 'h' || final == 'l') && mode == 12) && final != 'c')
        errors.push_back(std::string("unknown private CSI ") + final);
}

void VtScreen::csi(char final)
{
    const bool dec_private = !params_.empty() && params_[0] == '?';
    const std::size_t first_odd = params_.find_first_not_of("0123456789;", dec_private ? 1 : 0);
    if (first_odd != std::string::npos) {
        errors.push_back("CSI with parameters " + params_ + final);
        return;
    }
    const std::vector<int> p = parameters();
    // For moves and counts a missing or zero parameter means 1. K, J, h and l read p[0] itself,
    // where 0 is a value of its own.
    const int n = std::max(p[0], 1);
    // Only a colour or attribute change keeps a pending wrap; it may fall between the last glyph
    // of a row and the next one.
    pending_wrap_ = pending_wrap_ && final == 'm';
    if (dec_private) {
        private_csi(final, p[0]);
        return;
    }
    const int columns = options_.columns;
    switch (final) {
    case 'H':
        row_ = n;
        column_ = p.size() > 1 ? std::max(p[1], 1) : 1;
        clamp_cursor();
        return;
    case 'G':
        column_ = n;
        clamp_cursor();
        return;
    case 'C':
        column_ = std::min(column_ + n, columns);
        return;
    case 'D':
        column_ = std::max(column_ - n, 1);
        return;
    case 'K':
        erase(row_, p[0] == 0 ? column_ : 1, p[0] == 1 ? column_ : columns);
        return;
    case 'J':
        erase_display(p[0]);
        return;
    case 'X':
        erase(row_, column_, std::min(column_ + n - 1, columns));
        return;
    case '@':
        insert_blanks(n);
        return;
    case 'h':
    case 'l':
        if (p[0] == 4)
            insert_mode_ = final == 'h';
        else if (p[0] != 34)
            errors.push_back("unknown mode " + std::to_string(p[0]));
        return;
    case 'm':
        sgr(p);
        return;
    default:
        foreign_csi(final, p, n);
        return;
    }
}

// What the presenter never sends, followed all the same, and noted as an error.
void VtScreen::foreign_csi(char final, const std::vector<int>& p, int n)
{
    const int columns = options_.columns;
    switch (final) {
    case 'f':
        row_ = n;
        column_ = p.size() > 1 ? std::max(p[1], 1) : 1;
        clamp_cursor();
        break;
    case 'd':
        row_ = n;
        clamp_cursor();
        break;
    case 'A':
        row_ -= n;
        clamp_cursor();
        break;
    case 'B':
        row_ += n;
        clamp_cursor();
        break;
    case 'P':
        // Goes left to right, so each cell is read before it is overwritten.
        for (int c = column_; c <= columns; ++c)
            cells_[index(row_, c)] = c + n <= columns ? cells_[index(row_, c + n)] : blank();
        break;
    case 'r':
        row_ = 1;
        column_ = 1;
        break;
    default:
        break;
    }
    errors.push_back(std::string("unknown CSI ") + final);
}

// Parameters apply in order, so "0;1" resets the pen and then makes it bold. Colours 0 to 7 are
// the plain ones, 8 to 15 the bright ones, and -1 is what 39 and 49 set.
void VtScreen::sgr(const std::vector<int>& p)
{
    for (std::size_t k = 0; k < p.size(); ++k) {
        const int v = p[k];
        if (v == 0)
            pen_ = Cell{};
        else if (v == 1)
            pen_.bold = true;
        else if (v == 5)
            pen_.blink = true;
        else if (v >= 30 && v <= 37)
            pen_.foreground = v - 30;
        else if (v == 39)
            pen_.foreground = -1;
        else if (v >= 40 && v <= 47)
            pen_.background = v - 40;
        else if (v == 49)
            pen_.background = -1;
        else if (v >= 90 && v <= 97)
            pen_.foreground = v - 90 + 8;
        else if (v >= 100 && v <= 107)
            pen_.background = v - 100 + 8;
        else if ((v == 38 || v == 48) && k + 2 < p.size() && p[k + 1] == 5) {
            (v == 38 ? pen_.foreground : pen_.background) = p[k + 2];
            // Skips the parameters already used; otherwise the 5 and the 1 of "38;5;1" would also
            // switch on blink and bold.
            k += 2;
        } else if ((v == 38 || v == 48) && k + 4 < p.size() && p[k + 1] == 2) {
            (v == 38 ? pen_.foreground : pen_.background) = -1;
            errors.push_back("direct colour");
            k += 4;
        } else {
            errors.push_back("unknown SGR " + std::to_string(v));
        }
    }
}

void VtScreen::erase(int row, int from, int to)
{
    for (int c = std::max(1, from); c <= std::min(options_.columns, to); ++c)
        cells_[index(row, c)] = blank();
}

// Works from the right edge back to the cursor so that no cell is overwritten before it has been
// copied; what is pushed past the edge is lost.
void VtScreen::insert_blanks(int count)
{
    for (int c = options_.columns; c >= column_; --c)
        cells_[index(row_, c)] = c - count >= column_ ? cells_[index(row_, c - count)] : blank();
}

// The column stays as it is. On the bottom row the cells move up by one row, the top row is lost,
// and scrolls counts it.
void VtScreen::line_feed()
{
    if (row_ < options_.rows) {
        ++row_;
        return;
    }
    ++scrolls;
    std::copy(cells_.begin() + options_.columns, cells_.end(), cells_.begin());
    erase(options_.rows, 1, options_.columns);
}

}
