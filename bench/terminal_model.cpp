/*
 * Replays a terminal's output bytes onto a grid of cells, so that a caller can ask what is shown
 * and where the cursor is. A state machine takes one byte at a time: plain bytes draw a glyph or
 * act as controls, while escape sequences are gathered until their last byte and then carried out.
 * The state, the gathered parameters and a half-read UTF-8 character live in the object, so output
 * may be fed in pieces cut anywhere, but in order. Rows and columns count from 1, and the cursor
 * is brought back inside the grid before a cell is touched.
 */
#include "terminal_model.h"

#include <algorithm>
#include <array>

namespace phonsort::bench {

namespace {

// ANSI colour index to PC colour number (and back: the mapping is its own inverse).
constexpr std::array<int, 8> kPcOfAnsi = {0, 4, 2, 6, 1, 5, 3, 7};

}

// Each cell starts as a blank on background 0, and the vector keeps this size, which index()
// relies on.
TerminalModel::TerminalModel() : cells_(static_cast<std::size_t>(kRows * kColumns)) {}

void TerminalModel::feed(std::string_view bytes)
{
    for (const char signed_byte : bytes) {
        const auto byte = static_cast<unsigned char>(signed_byte);
        switch (state_) {
        case State::Ground:
            // Each continuation byte adds six bits. E2 94 80 starts with 2, becomes 2 * 64 + 20 =
            // 148, then 148 * 64 + 0 = 9472, which is U+2500, and is drawn only when no bytes are
            // left.
            if (utf8_left_ > 0 && (byte & 0xC0) == 0x80) {
                utf8_value_ = (utf8_value_ << 6) | (byte & 0x3F);
                if (--utf8_left_ == 0)
                    put(utf8_value_);
                continue;
            }
            // Any other byte drops an unfinished character and is then handled in its own right. A
            // stray continuation byte matches no branch below and draws nothing.
            utf8_left_ = 0;
            if (byte < 0x20) {
                control(static_cast<char>(byte));
            } else if (byte < 0x7F) {
                put(byte);
            } else if ((byte & 0xE0) == 0xC0) {
                utf8_value_ = byte & 0x1F;
                utf8_left_ = 1;
            } else if ((byte & 0xF0) == 0xE0) {
                utf8_value_ = byte & 0x0F;
                utf8_left_ = 2;
            } else if ((byte & 0xF8) == 0xF0) {
                utf8_value_ = byte & 0x07;
                utf8_left_ = 3;
            }
            break;
        case State::Escape:
            // Set first, so an escape with an unknown second byte is swallowed whole and drawing
            // goes on after it.
            state_ = State::Ground;
            switch (byte) {
            case '[':
                params_.clear();
                state_ = State::Csi;
                break;
            case ']':
                state_ = State::Osc;
                break;
            case '(':
            case ')':
            case '*':
            case '+':
                state_ = State::Charset;
                break;
            case '7':
                saved_row_ = row_;
                saved_column_ = column_;
                break;
            case '8':
                row_ = saved_row_;
                column_ = saved_column_;
                wrap_pending_ = false;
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
            break;
        case State::Csi:
            // Bytes from 0x40 to 0x7E end the sequence and name its action. The rest, such as
            // digits, separators and a leading "?", is kept for csi() to read.
            if (byte >= 0x40 && byte <= 0x7E) {
                state_ = State::Ground;
                csi(static_cast<char>(byte));
            } else {
                params_ += static_cast<char>(byte);
            }
            break;
        case State::Osc:
            // The string's text is thrown away. It ends at BEL or at ESC followed by a backslash.
            if (byte == 0x07)
                state_ = State::Ground;
            else if (byte == 0x1B)
                state_ = State::OscEscape;
            break;
        case State::OscEscape:
            state_ = byte == '\\' ? State::Ground : State::Osc;
            break;
        case State::Charset:
            // Swallows the byte that names the character set; without this state, ESC ( B would
            // draw a "B".
            state_ = State::Ground;
            break;
        }
    }
}

void TerminalModel::put(char32_t glyph)
{
    // A glyph in column 80 leaves the cursor there, and the wrap waits for the next glyph. Filling
    // the last cell of row 25 therefore doesn't scroll the screen.
    if (wrap_pending_) {
        wrap_pending_ = false;
        column_ = 1;
        line_feed();
    }
    if (insert_mode_) {
        // Goes from right to left so that each cell is copied before it is overwritten; the glyph
        // in column 80 is lost.
        for (int c = kColumns; c > column_; --c)
            cells_[index(row_, c)] = cells_[index(row_, c - 1)];
    }
    cells_[index(row_, column_)] = {glyph, background_};
    if (column_ == kColumns)
        wrap_pending_ = true;
    else
        ++column_;
}

void TerminalModel::control(char byte)
{
    switch (byte) {
    case '\b':
        wrap_pending_ = false;
        column_ = std::max(1, column_ - 1);
        break;
    case '\r':
        wrap_pending_ = false;
        column_ = 1;
        break;
    case '\n':
    case '\v':
    case '\f':
        wrap_pending_ = false;
        line_feed();
        break;
    case '\t':
        // Tab stops are every eight columns: column 1 goes to 9 and column 9 to 17. From column 80
        // the sum gives 81, which is held at 80.
        column_ = std::min(kColumns, (column_ - 1) / 8 * 8 + 9);
        break;
    case '\x1b':
        state_ = State::Escape;
        break;
    default:
        break;
    }
}

void TerminalModel::line_feed()
{
    if (row_ < kRows) {
        ++row_;
        return;
    }
    // On the last row the screen moves up one row instead. The overlapping copy is sound because
    // it runs forward to an earlier place. The new bottom row takes the current background, and
    // the column stays as it was.
    std::copy(cells_.begin() + kColumns, cells_.end(), cells_.begin());
    erase(kRows, 1, kColumns);
}

// Both ends are included and cut to the grid, so callers may pass a range past column 80. The row
// isn't checked and must be valid.
void TerminalModel::erase(int row, int from, int to)
{
    for (int c = std::max(1, from); c <= std::min(kColumns, to); ++c)
        cells_[index(row, c)] = {U' ', background_};
}

// Finds the parameter with index i, counting from 0. With "5;;7", index 0 gives 5, index 2 gives
// 7, and index 1 is empty and gives the fallback, as does a missing or non-numeric one.
int TerminalModel::param(std::size_t i, int fallback) const
{
    std::size_t start = 0;
    for (std::size_t n = 0; n < i; ++n) {
        start = params_.find_first_of(";:", start);
        if (start == std::string::npos)
            return fallback;
        ++start;
    }
    const std::size_t end = params_.find_first_of(";:", start);
    const std::string text = params_.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    return std::stoi(text);
}

void TerminalModel::csi(char final)
{
    if (!params_.empty() && params_[0] == '?') {
        // Without the "?" the number can be read by param(). The return below then keeps "?4h",
        // which now reads as 4, from switching insert mode.
        params_.erase(0, 1);
        if (param(0, 0) == 25 && (final == 'h' || final == 'l'))
            cursor_visible_ = final == 'h';
        return;
    }
    if (!params_.empty() && (params_[0] == '>' || params_[0] == '='))
        return;
    // A missing count and a count of 0 both mean 1.
    const int n = std::max(1, param(0, 1));
    // Cursor moves may overshoot and are cut back here: "99;200H" lands on row 25, column 80. A
    // move also cancels a waiting wrap, so the next glyph is drawn at the new place.
    auto clamp_cursor = [this] {
        row_ = std::clamp(row_, 1, kRows);
        column_ = std::clamp(column_, 1, kColumns);
        wrap_pending_ = false;
    };
    switch (final) {
    case 'H':
    case 'f':
        row_ = std::max(1, param(0, 1));
        column_ = std::max(1, param(1, 1));
        clamp_cursor();
        break;
    case 'G':
    case '`':
        column_ = n;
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
    case 'C':
        column_ += n;
        clamp_cursor();
        break;
    case 'D':
        column_ -= n;
        clamp_cursor();
        break;
    case 'K': {
        const int mode = param(0, 0);
        if (mode == 0)
            erase(row_, column_, kColumns);
        else if (mode == 1)
            erase(row_, 1, column_);
        else
            erase(row_, 1, kColumns);
        break;
    }
    case 'J': {
        const int mode = param(0, 0);
        if (mode == 0) {
            erase(row_, column_, kColumns);
            for (int r = row_ + 1; r <= kRows; ++r)
                erase(r, 1, kColumns);
        } else if (mode == 1) {
            for (int r = 1; r < row_; ++r)
                erase(r, 1, kColumns);
            erase(row_, 1, column_);
        } else {
            for (int r = 1; r <= kRows; ++r)
                erase(r, 1, kColumns);
        }
        break;
    }
    case 'X':
        erase(row_, column_, column_ + n - 1);
        break;
    case '@':
        // Shifts the rest of the row right, starting at the far end so no source is overwritten
        // early. With the cursor in column 10 and n = 3, column 80 takes 77, down to 13 taking 10,
        // and columns 10 to 12 are blanked.
        for (int c = kColumns; c >= column_ + n; --c)
            cells_[index(row_, c)] = cells_[index(row_, c - n)];
        erase(row_, column_, std::min(kColumns, column_ + n - 1));
        break;
    case 'P':
        // Shifts left, so here the order is left to right. With the cursor in column 78 and n = 2,
        // column 78 takes 80, and 79 and 80 become blanks.
        for (int c = column_; c <= kColumns; ++c)
            cells_[index(row_, c)] = c + n <= kColumns ? cells_[index(row_, c + n)] : ModelCell{U' ', background_};
        break;
    case 'm':
        sgr();
        break;
    case 'h':
    case 'l':
        if (param(0, 0) == 4)
            insert_mode_ = final == 'h';
        break;
    case 'r':
        row_ = 1;
        column_ = 1;
        wrap_pending_ = false;
        break;
    default:
        break;
    }
}

// Follows only the background colour. An empty parameter counts as 0, so a bare "m" resets it.
void TerminalModel::sgr()
{
    std::vector<int> values;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = params_.find_first_of(";:", start);
        const std::string text = params_.substr(start, end == std::string::npos ? std::string::npos : end - start);
        values.push_back(text.empty() ? 0 : std::atoi(text.c_str()));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int value = values[i];
        if (value == 0 || value == 49) {
            background_ = 0;
        } else if (value >= 40 && value <= 47) {
            // The result is a PC colour number: 44 is ANSI colour 4 and becomes 1. The bright
            // range below maps to the same eight numbers.
            background_ = kPcOfAnsi[static_cast<std::size_t>(value - 40)];
        } else if (value >= 100 && value <= 107) {
            background_ = kPcOfAnsi[static_cast<std::size_t>(value - 100)];
        } else if ((value == 38 || value == 48) && i + 1 < values.size()) {
            if (values[i + 1] == 5 && i + 2 < values.size()) {
                if (value == 48)
                    background_ = values[i + 2] < 16 ? kPcOfAnsi[static_cast<std::size_t>(values[i + 2] % 8)] : 0;
                i += 2;
            } else if (values[i + 1] == 2) {
                if (value == 48)
                    background_ = 0;
                i += 4;
            }
        }
    }
}

}
