#include "host/posix/presenter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "host/cp437.h"

namespace phonsort::host::posix {
namespace {

constexpr std::array<int, 8> kAnsiOfPc = {0, 4, 2, 6, 1, 5, 3, 7};
// Beyond this many cells, an area outside the image that only spaces could paint in the
// border colour (a terminal whose erasing does not take the background) is erased in the
// terminal's own colours instead: the bytes would otherwise grow with the window.
constexpr long long kMostOutsideCellsWritten = 1 << 16;

// Joins the "ESC [ ... m" sequences of an attribute change into one. Character set
// selections (SI, ESC ( B) that some sgr0 strings carry go first; they do not touch colours.
std::string merge_sgr(std::string_view text)
{
    std::string neutral;
    std::vector<std::string_view> parameters;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x0e' || text[i] == '\x0f') {
            neutral += text[i++];
        } else if (text.compare(i, 2, "\x1b(") == 0 && i + 2 < text.size()) {
            neutral += text.substr(i, 3);
            i += 3;
        } else if (text.compare(i, 2, "\x1b[") == 0) {
            std::size_t j = i + 2;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
            if (j == text.size() || text[j] != 'm') return std::string(text);
            parameters.push_back(text.substr(i + 2, j - i - 2));
            i = j + 1;
        } else {
            return std::string(text);
        }
    }
    if (parameters.size() < 2) return std::string(text);
    std::string out = neutral + "\x1b[";
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        if (k > 0) out += ';';
        out += parameters[k].empty() ? std::string_view("0") : parameters[k];
    }
    out += 'm';
    return out;
}

// The notice's words in lines of at most `width` characters, broken only between words
// (a word longer than a line is cut).
std::vector<std::string> wrapped(std::string_view text, std::size_t width)
{
    std::vector<std::string> lines;
    std::string line;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
        while (!word.empty()) {
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                lines.push_back(std::move(line));
                line.clear();
            }
            const std::size_t room = width - (line.empty() ? 0 : line.size() + 1);
            if (!line.empty()) line += ' ';
            line += word.substr(0, room);
            word.remove_prefix(std::min(room, word.size()));
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

}

// The cells of the image's part of the terminal (at most 80x25), what the terminal is
// known to show there, and one state for everything outside it.
class ScreenPresenter::Painter {
public:
    // Without glyphs a painter can only release the terminal.
    explicit Painter(TerminalCapabilities capabilities) : caps_(std::move(capabilities)) {}

    Painter(TerminalCapabilities capabilities, GlyphSet glyphs) : caps_(std::move(capabilities))
    {
        for (int code = 0; code < 256; ++code) {
            const auto byte = static_cast<std::uint8_t>(code);
            glyphs_[byte] = glyphs == GlyphSet::Unicode ? cp437_to_utf8(byte) : std::string(1, cp437_to_ascii(byte));
        }
    }

    void resize(int rows, int columns)
    {
        rows_ = rows;
        columns_ = columns;
        inner_rows_ = std::min(rows_, ScreenImage::kRows);
        inner_columns_ = std::min(columns_, ScreenImage::kColumns);
        whole_ = inner_rows_ == rows_ && inner_columns_ == columns_;
        shown_.assign(static_cast<std::size_t>(inner_rows_ * inner_columns_), Shown{});
        outside_known_ = false;
        cursor_known_ = false;
        sgr_known_ = false;
        cursor_state_ = CursorState::Unknown;
    }

    std::string frame(const ScreenImage& image, bool too_small)
    {
        std::string out;
        build_target(image, too_small);
        const bool visible = image.cursor_visible && !too_small;
        if (!visible) set_cursor(out, image, false);
        paint_outside(out);
        if (whole_) erase_tail(out);
        for (int row = 1; row <= inner_rows_; ++row) draw_row(out, row);
        if (visible) set_cursor(out, image, true);
        return out;
    }

    std::string finish(const ScreenImage& image, bool too_small)
    {
        std::string out = frame(image, too_small);
        set_rendition(out, Rendition{});
        cursor_state_ = CursorState::Unknown;
        set_cursor(out, image, true);
        return out;
    }

    std::string release()
    {
        std::string out;
        set_rendition(out, Rendition{});
        out += caps_.cursor_normal;
        cursor_state_ = CursorState::Shown;
        return out;
    }

private:
    // Colours as PC colour numbers, -1 for the terminal's default.
    struct Rendition {
        std::int8_t foreground = -1;
        std::int8_t background = -1;
        bool blink = false;
        bool operator==(const Rendition&) const = default;
    };
    struct Shown {
        std::uint8_t code = 0x20;
        Rendition rendition;
        bool known = false;
        bool operator==(const Shown&) const = default;
    };
    // What the terminal is told: ANSI colour indexes (-1 default), bold and blink.
    struct Sgr {
        int foreground = -1;
        int background = -1;
        bool bold = false;
        bool blink = false;
        bool operator==(const Sgr&) const = default;
    };

    void build_target(const ScreenImage& image, bool too_small)
    {
        target_.assign(shown_.size(), Shown{0x20, Rendition{}, true});
        if (too_small) {
            outside_target_ = Shown{0x20, Rendition{}, true};
            const std::string notice = "phonsort needs at least 80x24 (this terminal is " +
                                       std::to_string(columns_) + "x" + std::to_string(rows_) + ")";
            const auto lines = wrapped(notice, static_cast<std::size_t>(inner_columns_));
            for (std::size_t line = 0; line < lines.size() && static_cast<int>(line) < inner_rows_; ++line) {
                for (std::size_t i = 0; i < lines[line].size(); ++i) {
                    target_[index(static_cast<int>(line) + 1, static_cast<int>(i) + 1)].code =
                        static_cast<std::uint8_t>(lines[line][i]);
                }
            }
            return;
        }
        outside_target_ = Shown{0x20, Rendition{7, static_cast<std::int8_t>(image.border & 0x0F), false}, true};
        for (int row = 1; row <= inner_rows_; ++row) {
            for (int column = 1; column <= inner_columns_; ++column) {
                Shown& cell = target_[index(row, column)];
                const Cell& source = image.at(row, column);
                cell.code = source.code == 0 ? 0x20 : source.code;
                cell.rendition = Rendition{static_cast<std::int8_t>(source.attribute & 0x0F),
                                           static_cast<std::int8_t>((source.attribute >> 4) & 0x07),
                                           (source.attribute & 0x80) != 0};
            }
        }
    }

    // The area right of column 80 and below row 25: one erase per row beside the image and
    // one for the rows below it.
    void paint_outside(std::string& out)
    {
        if (whole_ || (outside_known_ && outside_shown_ == outside_target_)) return;
        const int right = columns_ - inner_columns_;
        const int below = rows_ - inner_rows_;
        const long long cells = static_cast<long long>(right) * inner_rows_ + static_cast<long long>(below) * columns_;
        const bool erase = erasable(outside_target_) && !caps_.clear_to_end_of_line.empty() &&
                           (below == 0 || !caps_.clear_to_end_of_screen.empty());
        if (erase || cells > kMostOutsideCellsWritten) {
            Rendition rendition = outside_target_.rendition;
            if (!erase) rendition = Rendition{};
            const bool by_lines = !caps_.clear_to_end_of_line.empty();
            if (right > 0 && by_lines) {
                for (int row = 1; row <= inner_rows_; ++row) {
                    move_to(out, row, inner_columns_ + 1);
                    set_rendition(out, rendition);
                    out += caps_.clear_to_end_of_line;
                }
            }
            if (below > 0) {
                move_to(out, inner_rows_ + 1, 1);
                set_rendition(out, rendition);
                out += caps_.clear_to_end_of_screen;
            }
        } else {
            // Spaces, row by row; the bottom-right cell of a terminal that wraps at once is
            // left, as writing it would scroll.
            const bool keep_corner = caps_.auto_margins && !caps_.eat_newline_glitch;
            auto spaces = [&](int row, int first, int count) {
                if (row == rows_ && keep_corner) --count;
                if (count <= 0) return;
                move_to(out, row, first);
                set_rendition(out, outside_target_.rendition);
                out.append(static_cast<std::size_t>(count), ' ');
                if (first + count - 1 == columns_) {
                    cursor_known_ = false;
                } else {
                    cursor_column_ = first + count;
                }
            };
            if (right > 0) {
                for (int row = 1; row <= inner_rows_; ++row) spaces(row, inner_columns_ + 1, right);
            }
            for (int row = inner_rows_ + 1; row <= rows_; ++row) spaces(row, 1, columns_);
        }
        outside_shown_ = outside_target_;
        outside_known_ = true;
    }

    bool erasable(const Shown& cell) const
    {
        return cell.code == 0x20 && (caps_.background_erase || to_sgr(cell.rendition).background < 0);
    }

    // When the screen ends in whole rows of one blank, one clear-to-end-of-screen paints them.
    // Only for a terminal of the image's size: beyond it the erase would reach the border.
    bool erase_tail(std::string& out)
    {
        const Shown& last = target(inner_rows_, inner_columns_);
        if (caps_.clear_to_end_of_screen.empty() || !erasable(last)) return false;
        int first_row = inner_rows_ + 1;
        for (int row = inner_rows_; row >= 1; --row) {
            bool blank = true;
            for (int column = 1; column <= inner_columns_ && blank; ++column) blank = target(row, column) == last;
            if (!blank) break;
            first_row = row;
        }
        if (first_row > inner_rows_) return false;
        // Above those rows nothing the terminal shows now is of the image (a first frame, or
        // the first after a resize): the clear is taken from the top, and only the glyphs are
        // drawn after it, not every blank between them.
        if (first_row > 1) {
            bool image_shown = false;
            for (std::size_t i = 0; i < index(first_row, 1) && !image_shown; ++i)
                image_shown = shown_[i] == target_[i] && shown_[i] != last;
            if (!image_shown) first_row = 1;
        }
        std::size_t changed = 0;
        for (std::size_t i = index(first_row, 1); i < shown_.size(); ++i) changed += shown_[i] != last;
        if (changed <= caps_.clear_to_end_of_screen.size() + 8) return false;
        move_to(out, first_row, 1);
        set_rendition(out, last.rendition);
        out += caps_.clear_to_end_of_screen;
        std::fill(shown_.begin() + static_cast<std::ptrdiff_t>(index(first_row, 1)), shown_.end(), last);
        return true;
    }

    void draw_row(std::string& out, int row)
    {
        // A clear to the end of the line is only the image's own when the line ends there.
        const bool line_ends_here = inner_columns_ == columns_;
        for (int column = 1; column <= inner_columns_; ++column) {
            const Shown& want = target(row, column);
            if (shown(row, column) == want) continue;
            if (erasable(want)) {
                int end = column;
                while (end < inner_columns_ && target(row, end + 1) == want) ++end;
                std::size_t changed = 0;
                for (int c = column; c <= end; ++c) changed += shown(row, c) != want;
                std::string erase;
                if (end == inner_columns_ && line_ends_here && !caps_.clear_to_end_of_line.empty() &&
                    changed > caps_.clear_to_end_of_line.size()) {
                    erase = caps_.clear_to_end_of_line;
                } else if (!caps_.erase_chars.empty()) {
                    erase = with_parameters(caps_.erase_chars, end - column + 1);
                    // Erasing leaves the cursor behind: count a move back to the run's end.
                    if (changed <= erase.size() + 8) erase.clear();
                }
                if (!erase.empty()) {
                    move_to(out, row, column);
                    set_rendition(out, want.rendition);
                    out += erase;
                    for (int c = column; c <= end; ++c) shown(row, c) = want;
                    column = end;
                    continue;
                }
            }
            put_glyph(out, row, column);
        }
    }

    void put_glyph(std::string& out, int row, int column)
    {
        if (whole_ && row == rows_ && column == columns_ && caps_.auto_margins && !caps_.eat_newline_glitch) {
            draw_bottom_right(out, row, column);
            return;
        }
        const Shown& want = target(row, column);
        move_to(out, row, column);
        set_rendition(out, want.rendition);
        out += glyphs_[want.code];
        shown(row, column) = want;
        // After the last column the terminal's cursor is at the margin or already wrapped.
        if (column == columns_) {
            cursor_known_ = false;
        } else {
            cursor_column_ = column + 1;
        }
    }

    // Writing the bottom-right cell of a terminal that wraps at once would scroll the screen:
    // its glyph goes in the column before, and that column's glyph is inserted in front.
    void draw_bottom_right(std::string& out, int row, int column)
    {
        std::string insert;
        if (!caps_.insert_character.empty()) {
            insert = caps_.insert_character;
        } else if (!caps_.insert_characters.empty()) {
            insert = with_parameters(caps_.insert_characters, 1);
        }
        const bool can_insert = !insert.empty() || !caps_.enter_insert_mode.empty();
        if (column < 2 || !can_insert) {
            shown(row, column) = target(row, column);  // cannot be drawn; left as it is
            return;
        }
        const Shown& last = target(row, column);
        const Shown& before = target(row, column - 1);
        move_to(out, row, column - 1);
        set_rendition(out, last.rendition);
        out += glyphs_[last.code];
        cursor_column_ = column;
        move_to(out, row, column - 1);
        set_rendition(out, before.rendition);
        if (!insert.empty()) {
            out += insert;
            out += glyphs_[before.code];
        } else {
            out += caps_.enter_insert_mode;
            out += glyphs_[before.code];
            out += caps_.exit_insert_mode;
        }
        shown(row, column - 1) = before;
        shown(row, column) = last;
        cursor_known_ = false;
    }

    void move_to(std::string& out, int row, int column)
    {
        if (cursor_known_ && cursor_row_ == row && cursor_column_ == column) return;
        std::string best = with_parameters(caps_.cursor_address, row - 1, column - 1);
        auto consider = [&best](std::string candidate) {
            if (!candidate.empty() && candidate.size() < best.size()) best = std::move(candidate);
        };
        if (row == 1 && column == 1) consider(caps_.cursor_home);
        if (cursor_known_ && cursor_row_ == row) {
            if (!caps_.column_address.empty()) consider(with_parameters(caps_.column_address, column - 1));
            if (column == cursor_column_ - 1) consider(caps_.cursor_left);
            if (column > cursor_column_) {
                if (!caps_.cursor_right.empty()) {
                    consider(with_parameters(caps_.cursor_right, column - cursor_column_));
                }
                // Cells on the way that already show what they should are cheaper written again.
                std::string rewrite;
                bool usable = sgr_known_ && row <= inner_rows_ && column <= inner_columns_ + 1;
                for (int c = cursor_column_; c < column && usable; ++c) {
                    const Shown& cell = shown(row, c);
                    usable = cell == target(row, c) && to_sgr(cell.rendition) == sgr_;
                    if (usable) rewrite += glyphs_[cell.code];
                    usable = usable && rewrite.size() < best.size();
                }
                if (usable) consider(std::move(rewrite));
            }
        }
        out += best;
        cursor_row_ = row;
        cursor_column_ = column;
        cursor_known_ = true;
    }

    Sgr to_sgr(const Rendition& rendition) const
    {
        Sgr sgr;
        const bool colour = caps_.colors >= 8 && !caps_.foreground.empty() && !caps_.background.empty();
        const bool sixteen = colour && caps_.colors >= 16;
        if (rendition.foreground >= 0) {
            const bool bright = (rendition.foreground & 0x08) != 0;
            if (colour) sgr.foreground = kAnsiOfPc[rendition.foreground & 0x07] + (bright && sixteen ? 8 : 0);
            sgr.bold = bright && !sixteen && !caps_.bold.empty();
        }
        if (rendition.background >= 0 && colour) {
            const bool bright = (rendition.background & 0x08) != 0;
            sgr.background = kAnsiOfPc[rendition.background & 0x07] + (bright && sixteen ? 8 : 0);
        }
        sgr.blink = rendition.blink && !caps_.blink.empty();
        return sgr;
    }

    void set_rendition(std::string& out, const Rendition& rendition)
    {
        const Sgr want = to_sgr(rendition);
        if (sgr_known_ && sgr_ == want) return;
        Sgr have = sgr_;
        std::string sequence;
        const bool reset = !sgr_known_ || (have.bold && !want.bold) || (have.blink && !want.blink) ||
                           (want.foreground < 0 && have.foreground >= 0) ||
                           (want.background < 0 && have.background >= 0);
        if (reset) {
            sequence += caps_.exit_attributes;
            if (want.foreground < 0 || want.background < 0) sequence += caps_.original_colors;
            have = Sgr{};
        }
        if (want.bold && !have.bold) sequence += caps_.bold;
        if (want.blink && !have.blink) sequence += caps_.blink;
        if (want.foreground >= 0 && want.foreground != have.foreground) {
            sequence += with_parameters(caps_.foreground, want.foreground);
        }
        if (want.background >= 0 && want.background != have.background) {
            sequence += with_parameters(caps_.background, want.background);
        }
        out += merge_sgr(sequence);
        sgr_ = want;
        sgr_known_ = true;
    }

    void set_cursor(std::string& out, const ScreenImage& image, bool visible)
    {
        if (!visible) {
            if (cursor_state_ != CursorState::Hidden) out += caps_.cursor_invisible;
            cursor_state_ = CursorState::Hidden;
            return;
        }
        move_to(out, std::clamp(image.cursor_row, 1, inner_rows_), std::clamp(image.cursor_column, 1, inner_columns_));
        if (cursor_state_ != CursorState::Shown) out += caps_.cursor_normal;
        cursor_state_ = CursorState::Shown;
    }

    Shown& shown(int row, int column) { return shown_[index(row, column)]; }
    const Shown& target(int row, int column) const { return target_[index(row, column)]; }
    std::size_t index(int row, int column) const
    {
        return static_cast<std::size_t>((row - 1) * inner_columns_ + (column - 1));
    }

    TerminalCapabilities caps_;
    std::array<std::string, 256> glyphs_;
    int rows_ = 0;
    int columns_ = 0;
    int inner_rows_ = 0;
    int inner_columns_ = 0;
    bool whole_ = true;  // the terminal is no bigger than the image
    std::vector<Shown> shown_;
    std::vector<Shown> target_;
    Shown outside_shown_;
    Shown outside_target_;
    bool outside_known_ = false;
    // Where the terminal's cursor is and what it draws with; unknown after a resize,
    // after writing the last column, and at the start.
    int cursor_row_ = 0;
    int cursor_column_ = 0;
    bool cursor_known_ = false;
    Sgr sgr_;
    bool sgr_known_ = false;
    enum class CursorState { Unknown, Hidden, Shown } cursor_state_ = CursorState::Unknown;
};

ScreenPresenter::ScreenPresenter(TerminalCapabilities capabilities, GlyphSet glyphs)
    : painter_(std::make_unique<Painter>(std::move(capabilities), glyphs))
{
    resize(ScreenImage::kRows, ScreenImage::kColumns);
}

ScreenPresenter::~ScreenPresenter() = default;

std::string ScreenPresenter::release_bytes(const TerminalCapabilities& capabilities)
{
    return Painter(capabilities).release();
}

void ScreenPresenter::resize(int rows, int columns)
{
    rows_ = std::max(rows, 1);
    columns_ = std::max(columns, 1);
    painter_->resize(rows_, columns_);
}

std::string ScreenPresenter::frame(const ScreenImage& image)
{
    return painter_->frame(image, too_small());
}

std::string ScreenPresenter::finish(const ScreenImage& image)
{
    return painter_->finish(image, too_small());
}

std::string ScreenPresenter::release()
{
    return painter_->release();
}

}
