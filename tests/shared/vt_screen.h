#pragma once

// A model of an xterm-like terminal: enough of ECMA-48 to follow what phonsort sends, fed
// in pieces as a terminal reads them (a sequence may be split anywhere). The presenter's
// tests read frames off it; the benchmark watches a pseudo-terminal with it to tell when a
// screen is complete. Whatever lies outside the vocabulary of the presenter (raw control
// bytes, sequences it never sends) is still followed, and also noted in `errors`.

#include <string>
#include <string_view>
#include <vector>

namespace phonsort::testing {

struct VtOptions {
    int rows = 25;
    int columns = 80;
    bool eat_newline_glitch = true;  // xenl: the wrap waits for the next character
    bool background_erase = true;    // bce: erasing fills with the current background
    char32_t initial_glyph = U' ';   // what the screen holds before anything is drawn
};

class VtScreen {
public:
    struct Cell {
        char32_t glyph = U' ';
        int foreground = -1;  // ANSI colour number, -1 for the terminal's default
        int background = -1;
        bool bold = false;
        bool blink = false;
    };

    explicit VtScreen(VtOptions options = {});
    void feed(std::string_view bytes);

    const Cell& at(int row, int column) const { return cells_[index(row, column)]; }
    int rows() const { return options_.rows; }
    int columns() const { return options_.columns; }
    int row() const { return row_; }
    int column() const { return column_; }
    bool cursor_visible() const { return cursor_visible_; }
    bool attributes_reset() const { return pen_.foreground < 0 && pen_.background < 0 && !pen_.bold && !pen_.blink; }
    // False while a sequence or a character is only partly fed.
    bool at_rest() const { return state_ == State::Ground && utf8_left_ == 0; }

    int scrolls = 0;
    std::vector<std::string> errors;

private:
    enum class State { Ground, Escape, Csi, Osc, OscEscape, Charset };

    std::size_t index(int row, int column) const
    {
        return static_cast<std::size_t>((row - 1) * options_.columns + (column - 1));
    }
    Cell blank() const;
    void text(unsigned char byte);
    void put(char32_t glyph);
    void control(unsigned char byte);
    void escape(unsigned char byte);
    void csi(char final);
    void private_csi(char final, int mode);
    void foreign_csi(char final, const std::vector<int>& p, int n);
    void erase_display(int how);
    void sgr(const std::vector<int>& values);
    void erase(int row, int from, int to);
    void insert_blanks(int count);
    void line_feed();
    void clamp_cursor();
    std::vector<int> parameters() const;

    VtOptions options_;
    std::vector<Cell> cells_;
    Cell pen_;
    int row_ = 1;
    int column_ = 1;
    int saved_row_ = 1;
    int saved_column_ = 1;
    bool pending_wrap_ = false;
    bool autowrap_ = true;
    bool insert_mode_ = false;
    bool cursor_visible_ = true;

    State state_ = State::Ground;
    std::string params_;
    char32_t utf8_value_ = 0;
    int utf8_left_ = 0;
};

}
