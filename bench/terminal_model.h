#pragma once

// A small model of an xterm-like terminal of 25 rows by 80 columns: enough of ECMA-48
// to follow what phonsort sends through its terminfo entry, so that the benchmark can
// tell when a frame is complete on the terminal.

#include <string>
#include <string_view>
#include <vector>

namespace phonsort::bench {

struct ModelCell {
    char32_t glyph = U' ';
    int background = 0;  // PC colour 0 to 7; the terminal's default counts as 0
};

class TerminalModel {
public:
    static constexpr int kRows = 25;
    static constexpr int kColumns = 80;

    TerminalModel();
    void feed(std::string_view bytes);

    const ModelCell& at(int row, int column) const { return cells_[index(row, column)]; }
    int cursor_row() const { return row_; }
    int cursor_column() const { return column_; }
    bool cursor_visible() const { return cursor_visible_; }

private:
    enum class State { Ground, Escape, Csi, Osc, OscEscape, Charset };

    void put(char32_t glyph);
    void control(char byte);
    void csi(char final);
    void sgr();
    void erase(int row, int from, int to);
    void line_feed();
    int param(std::size_t i, int fallback) const;
    static std::size_t index(int row, int column)
    {
        return static_cast<std::size_t>((row - 1) * kColumns + (column - 1));
    }

    std::vector<ModelCell> cells_;
    int row_ = 1;
    int column_ = 1;
    bool wrap_pending_ = false;
    bool insert_mode_ = false;
    bool cursor_visible_ = true;
    int background_ = 0;
    int saved_row_ = 1;
    int saved_column_ = 1;

    State state_ = State::Ground;
    std::string params_;
    char32_t utf8_value_ = 0;
    int utf8_left_ = 0;
};

}
