/*
 * Checks the bytes ScreenPresenter sends to a terminal, and with them the CP437 tables and the
 * loading of terminal capabilities. A test passes a ScreenImage to frame, then either feeds the
 * bytes to a VtScreen and compares that model cell by cell, or compares the bytes with an exact
 * string. The presenter remembers what it has sent, so a later frame holds just the differences:
 * the order of frames matters, and a presenter and its model stay paired until a resize makes it
 * draw everything again. Rows and columns count from 1.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/cp437.h"
#include "host/posix/terminal.h"
#include "vt_screen.h"

namespace phonsort::host::posix {
namespace {

// The shared terminal model, set up as the capabilities describe the terminal and full of
// garbage at the start. Each feed is a whole frame, so one that ends inside a sequence is wrong.
class VtScreen : public testing::VtScreen {
public:
    // The '#' filling shows up undrawn cells: unless the image has the same glyph there,
    // expect_cell finds '#' instead of the expected one. The two flags decide how the model wraps
    // and erases, so they must come from the capabilities the presenter was given.
    VtScreen(int rows, int columns, const TerminalCapabilities& caps)
        : testing::VtScreen({rows, columns, caps.eat_newline_glitch, caps.background_erase, U'#'})
    {
    }

    void feed(std::string_view bytes)
    {
        // The qualified name is needed: a plain feed here would call this method again without
        // end.
        testing::VtScreen::feed(bytes);
        if (!at_rest()) errors.push_back("frame ends inside a sequence");
    }
};

const std::vector<std::string> kTerminalTypes = {"xterm-256color", "tmux-256color", "screen", "linux"};

// Turns a PC colour number into the ANSI one by swapping the blue and red bits: PC 1 (blue)
// becomes 4, PC 4 (red) becomes 1, PC 3 becomes 6, while 0, 2, 5 and 7 stay. Brightness is handled
// apart.
constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Every code and a spread of attributes (bright, dark, blinking) over the whole screen.
ScreenImage busy_image()
{
    ScreenImage image;
    for (int row = 1; row <= ScreenImage::kRows; ++row) {
        for (int column = 1; column <= ScreenImage::kColumns; ++column) {
            // Counts the cells row by row from 0 to 1999. The code repeats after 256 cells, the
            // attribute changes at every third: row 2, column 1 gives n = 80, code 80 and
            // attribute 26 * 7 = 182. As 7 is odd, 256 steps of it pass through every attribute
            // value.
            const int n = (row - 1) * ScreenImage::kColumns + (column - 1);
            image.at(row, column) = Cell{static_cast<std::uint8_t>(n % 256),
                                         static_cast<std::uint8_t>((n / 3 * 7) % 256)};
        }
    }
    return image;
}

ScreenImage filled(std::uint8_t attribute)
{
    ScreenImage image;
    for (auto& cell : image.cells) cell = Cell{0x20, attribute};
    return image;
}

// Does not wrap, so the caller must choose a start that keeps the text within the row.
void write_text(ScreenImage& image, int row, int column, std::string_view text, std::uint8_t attribute)
{
    for (char c : text) image.at(row, column++) = Cell{static_cast<std::uint8_t>(c), attribute};
}

// Checks that the terminal shows the image's cell: its glyph, and its colours as the
// terminal can give them (bold for bright on a terminal of 8 colours).
void expect_cell(const VtScreen& vt, const TerminalCapabilities& caps, const ScreenImage& image, int row, int column,
                 const std::string& context)
{
    const Cell& cell = image.at(row, column);
    const VtScreen::Cell& shown = vt.at(row, column);
    const auto where = [&] { return context + " at " + std::to_string(row) + "," + std::to_string(column); };
    // ASSERT ends only this function, not the calling test, which is why expect_image looks for
    // failures after each cell.
    ASSERT_EQ(shown.glyph, cp437_to_unicode(cell.code)) << where();
    const bool bright = (cell.attribute & 0x08) != 0;
    const bool sixteen = caps.colors >= 16;
    EXPECT_EQ(shown.background, kAnsi[(cell.attribute >> 4) & 7]) << where();
    // Codes 0x00 and 0x20 both arrive here as a space. Code 0xFF gives U+00A0, which is not ' ',
    // so its foreground is checked.
    if (shown.glyph == ' ') return;  // a blank shows only its background
    // Bright shows in one of two ways: attribute 0x1F expects foreground 15 without bold with 16
    // colours or more, but foreground 7 with bold on a terminal of 8.
    EXPECT_EQ(shown.foreground, kAnsi[cell.attribute & 7] + (bright && sixteen ? 8 : 0)) << where();
    EXPECT_EQ(shown.bold, bright && !sixteen) << where();
    EXPECT_EQ(shown.blink, (cell.attribute & 0x80) != 0) << where();
}

void expect_image(const VtScreen& vt, const TerminalCapabilities& caps, const ScreenImage& image, int rows,
                  const std::string& context)
{
    for (int row = 1; row <= rows; ++row) {
        for (int column = 1; column <= ScreenImage::kColumns; ++column) {
            expect_cell(vt, caps, image, row, column, context);
            // Stops at the first bad cell, as one lost cursor move could otherwise report
            // hundreds. HasFailure also counts earlier failures of the same test; after one of
            // those, only cell 1,1 is compared.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(ScreenPresenter, FullFrameShowsEveryCellOnEachTerminalType)
{
    for (const auto& type : kTerminalTypes) {
        const auto caps = load_capabilities(type);
        ScreenPresenter presenter(caps, GlyphSet::Unicode);
        VtScreen vt(25, 80, caps);
        const auto image = busy_image();
        vt.feed(presenter.frame(image));
        // The message may call front() because gtest evaluates it only when the check fails, and
        // then errors is not empty.
        EXPECT_TRUE(vt.errors.empty()) << type << ": " << vt.errors.front();
        EXPECT_EQ(vt.scrolls, 0) << type;
        EXPECT_FALSE(vt.cursor_visible()) << type;
        expect_image(vt, caps, image, 25, type);
        EXPECT_EQ(presenter.frame(image), "") << type << ": an unchanged image sends nothing";
    }
}

TEST(ScreenPresenter, ChangesAfterAFrameAreDrawnOnTopOfIt)
{
    for (const auto& type : kTerminalTypes) {
        const auto caps = load_capabilities(type);
        ScreenPresenter presenter(caps, GlyphSet::Unicode);
        VtScreen vt(25, 80, caps);
        auto image = filled(0x1F);
        write_text(image, 1, 1, "Sorting by name", 0x1F);
        vt.feed(presenter.frame(image));
        // Progress lines, a changed colour, a cleared screen, a blinking cell, the corner.
        for (int step = 0; step < 6; ++step) {
            write_text(image, 10 + step, 1, "Resorting entry: " + std::to_string(step * 37), 0x1F);
            write_text(image, 20, 5 + step * 9, "col", static_cast<std::uint8_t>(0x70 + step));
            image.at(25, 80) = Cell{static_cast<std::uint8_t>('a' + step), 0x9E};
            // Replaces the image after this step's text went in, so the text of step 3 is never
            // shown, and all that was drawn before has to be blanked. Steps 4 and 5 then write on
            // the cleared screen.
            if (step == 3) image = filled(0x07);
            vt.feed(presenter.frame(image));
            expect_image(vt, caps, image, 25, type + " step " + std::to_string(step));
        }
        EXPECT_TRUE(vt.errors.empty()) << type << ": " << vt.errors.front();
        EXPECT_EQ(vt.scrolls, 0) << type;
    }
}

TEST(ScreenPresenter, CheapestMovesAndMergedAttributesOnXterm)
{
    const auto caps = load_capabilities("xterm-256color");
    ScreenPresenter presenter(caps, GlyphSet::Unicode);
    auto image = filled(0x07);
    // In order: hide the cursor, go home, reset and set the colours, erase to the end. The colours
    // must come before the erase, which fills with the background in force.
    EXPECT_EQ(presenter.frame(image), "\x1b[?25l\x1b[H\x1b(B\x1b[0;37;40m\x1b[J") << "blank screen: one erase";

    struct Change {
        const char* what;
        int row, column;
        Cell cell;
        std::string bytes;
    };
    // Order matters, since each string depends on the cursor and attributes left by the entry
    // before. X at column 34 leaves the cursor at 35, so Y needs no move. After Y it is at 36, and
    // Z at 40 takes a move of 4. After Z it is at 41, and W at 43 writes the two blanks between: 2
    // bytes, where a move right takes 4. Blink goes away only with a full reset, so the colours
    // are sent again.
    const std::vector<Change> changes = {
        {"one character", 12, 34, {'X', 0x07}, "\x1b[12;34HX"},
        {"the next one: no move", 12, 35, {'Y', 0x07}, "Y"},
        {"four cells on: cursor right", 12, 40, {'Z', 0x07}, "\x1b[4CZ"},
        {"two cells on: the cells between written again", 12, 43, {'W', 0x07}, "  W"},
        {"new colours in one sequence", 13, 1, {'A', 0x1F}, "\x1b[13;1H\x1b[97;44mA"},
        {"blink added", 13, 2, {'B', 0x9F}, "\x1b[5mB"},
        {"blink removed: reset first", 13, 3, {'C', 0x1F}, "\x1b(B\x1b[0;97;44mC"},
        {"code 0 is a blank, ESC is a glyph", 13, 4, {0x00, 0x1F}, " "},
        {"ESC is its PC glyph", 13, 5, {0x1B, 0x1F}, "\xe2\x86\x90"},
    };
    for (const auto& change : changes) {
        image.at(change.row, change.column) = change.cell;
        EXPECT_EQ(presenter.frame(image), change.bytes) << change.what;
    }
}

TEST(ScreenPresenter, AFirstFrameClearsFromTheTopAndLaterOnesKeepWhatIsShown)
{
    const auto caps = load_capabilities("xterm-256color");
    ScreenPresenter presenter(caps, GlyphSet::Unicode);
    VtScreen vt(25, 80, caps);
    // Text on rows 1 to 9 with blank rows between them, the rest blank: the start-up screen.
    auto image = filled(0x1F);
    write_text(image, 1, 6, "PHONSORT  version 3.0", 0x1F);
    write_text(image, 4, 12, "A program to sort", 0x1F);
    write_text(image, 9, 1, "SELECT:", 0x1F);
    const std::string first = presenter.frame(image);
    vt.feed(first);
    expect_image(vt, caps, image, 25, "first frame");
    EXPECT_EQ(first.rfind("\x1b[?25l\x1b[H\x1b(B\x1b[0;97;44m\x1b[J", 0), 0U) << "one clear from the top: " << first;
    EXPECT_EQ(first.find("\x1b[K"), std::string::npos) << "no blank drawn line by line: " << first;

    // The rows above the tail show the image now: a change at the bottom clears only there.
    write_text(image, 15, 1, "Resorting entry", 0x1F);
    vt.feed(presenter.frame(image));
    for (int row = 15; row <= 25; ++row)
        for (int column = 1; column <= 80; ++column) image.at(row, column) = Cell{0x20, 0x1F};
    const std::string later = presenter.frame(image);
    vt.feed(later);
    expect_image(vt, caps, image, 25, "later frame");
    // A move to a lower row, such as \x1b[15;1H, does not contain \x1b[H, so this finds a jump to
    // the top alone.
    EXPECT_EQ(later.find("\x1b[H"), std::string::npos) << "the rows shown are kept: " << later;
    EXPECT_TRUE(vt.errors.empty()) << vt.errors.front();
}

TEST(ScreenPresenter, BrightColoursAreBoldOnATerminalOfEightColours)
{
    const auto caps = load_capabilities("screen");
    ScreenPresenter presenter(caps, GlyphSet::Unicode);
    auto image = filled(0x07);
    // The bytes are not looked at, but the call is needed: the presenter records the blank image,
    // so that each later frame holds one cell.
    presenter.frame(image);
    image.at(1, 1) = Cell{'A', 0x1F};
    // Attributes 0x07 and 0x1F share foreground 7, so 37 is not sent again: only bold and the
    // background are new.
    EXPECT_EQ(presenter.frame(image), "\x1b[H\x1b[1;44mA");
    image.at(1, 2) = Cell{'B', 0x17};
    // The reset drops the colours along with bold, so 37 and 44 must follow although neither
    // changed.
    EXPECT_EQ(presenter.frame(image), "\x0f\x1b[0;37;44mB") << "bold off takes a reset";
}

TEST(ScreenPresenter, BiggerTerminalGetsTheRestInTheBorderColour)
{
    for (const auto& type : kTerminalTypes) {
        const auto caps = load_capabilities(type);
        for (const std::uint8_t border : {std::uint8_t{4}, std::uint8_t{12}}) {
            ScreenPresenter presenter(caps, GlyphSet::Unicode);
            presenter.resize(30, 90);
            VtScreen vt(30, 90, caps);
            auto image = busy_image();
            image.border = border;
            vt.feed(presenter.frame(image));
            const auto context = type + " border " + std::to_string(border);
            EXPECT_TRUE(vt.errors.empty()) << context;
            EXPECT_EQ(vt.scrolls, 0) << context;
            expect_image(vt, caps, image, 25, context);
            // Border 4 gives ANSI 1 on every terminal. Border 12 is 4 with the bright bit: ANSI 9
            // with 16 colours or more, 1 with 8. A cell's background has no bright bit, the border
            // has.
            const int expected = kAnsi[border & 7] + ((border & 8) != 0 && caps.colors >= 16 ? 8 : 0);
            for (const auto& [row, column] : {std::pair{1, 81}, {25, 90}, {26, 1}, {30, 90}, {28, 45}}) {
                EXPECT_EQ(vt.at(row, column).glyph, U' ') << context << " " << row << "," << column;
                EXPECT_EQ(vt.at(row, column).background, expected) << context << " " << row << "," << column;
            }
        }
    }
}

TEST(ScreenPresenter, TerminalOf24RowsShowsRowsOneTo24)
{
    for (const auto& type : kTerminalTypes) {
        const auto caps = load_capabilities(type);
        ScreenPresenter presenter(caps, GlyphSet::Unicode);
        presenter.resize(24, 80);
        VtScreen vt(24, 80, caps);
        const auto image = busy_image();
        vt.feed(presenter.frame(image));
        EXPECT_TRUE(vt.errors.empty()) << type;
        EXPECT_EQ(vt.scrolls, 0) << type;
        expect_image(vt, caps, image, 24, type);
    }
}

TEST(ScreenPresenter, SmallerTerminalShowsANoticeUntilResized)
{
    const auto caps = load_capabilities("xterm-256color");
    ScreenPresenter presenter(caps, GlyphSet::Unicode);
    auto image = busy_image();
    image.cursor_visible = true;
    // One column short, one row short, and short both ways: the image needs at least 24 rows and
    // 80 columns.
    for (const auto& [rows, columns] : {std::pair{24, 79}, {23, 80}, {10, 40}}) {
        presenter.resize(rows, columns);
        EXPECT_TRUE(presenter.too_small());
        VtScreen vt(rows, columns, caps);
        vt.feed(presenter.frame(image));
        EXPECT_TRUE(vt.errors.empty());
        EXPECT_EQ(vt.scrolls, 0);
        EXPECT_FALSE(vt.cursor_visible());
        std::u32string first_row;
        for (int column = 1; column <= 8; ++column) first_row += vt.at(1, column).glyph;
        EXPECT_EQ(first_row, U"phonsort") << rows << "x" << columns;
        EXPECT_EQ(vt.at(rows, columns).glyph, U' ') << rows << "x" << columns;
    }
    // Only notices were sent so far, so the whole image is due now; any cell left out would still
    // show the new model's '#'.
    presenter.resize(25, 80);
    VtScreen vt(25, 80, caps);
    vt.feed(presenter.frame(image));
    expect_image(vt, caps, image, 25, "resized back");
}

TEST(ScreenPresenter, CursorFollowsTheImageAndFinishGivesTheTerminalBack)
{
    for (const auto& type : kTerminalTypes) {
        const auto caps = load_capabilities(type);
        ScreenPresenter presenter(caps, GlyphSet::Unicode);
        VtScreen vt(25, 80, caps);
        auto image = filled(0x1F);
        image.cursor_visible = true;
        image.cursor_row = 9;
        image.cursor_column = 76;
        vt.feed(presenter.frame(image));
        EXPECT_TRUE(vt.cursor_visible()) << type;
        EXPECT_EQ(std::pair(vt.row(), vt.column()), std::pair(9, 76)) << type;

        image.cursor_visible = false;
        vt.feed(presenter.frame(image));
        EXPECT_FALSE(vt.cursor_visible()) << type;

        // Each cell changes its attribute, so finish has to draw a whole image as well as show the
        // cursor that the frame before hid.
        image = filled(0x07);
        image.cursor_row = 2;
        image.cursor_column = 1;
        vt.feed(presenter.finish(image));
        EXPECT_TRUE(vt.errors.empty()) << type;
        expect_image(vt, caps, image, 25, type + " last frame");
        EXPECT_TRUE(vt.cursor_visible()) << type;
        EXPECT_EQ(std::pair(vt.row(), vt.column()), std::pair(2, 1)) << type;
        EXPECT_TRUE(vt.attributes_reset()) << type;
    }
}

TEST(ScreenPresenter, BottomRightCellNeverScrollsATerminalThatWrapsAtOnce)
{
    auto eager = load_capabilities("xterm-256color");
    // Makes the terminal wrap as soon as its last column is written. A plain write to 25,80 would
    // then scroll the screen by a line, while a cell pushed there by an insertion at column 79
    // does not.
    eager.eat_newline_glitch = false;
    auto insert_mode_only = eager;
    insert_mode_only.insert_characters.clear();
    auto no_insert = insert_mode_only;
    no_insert.enter_insert_mode.clear();
    struct Variant {
        const char* name;
        TerminalCapabilities caps;
        bool corner_drawn;
    };
    for (const auto& variant : {Variant{"insert character", eager, true},
                                Variant{"insert mode", insert_mode_only, true},
                                Variant{"no insertion", no_insert, false}}) {
        ScreenPresenter presenter(variant.caps, GlyphSet::Unicode);
        VtScreen vt(25, 80, variant.caps);
        auto image = busy_image();
        image.at(25, 79) = Cell{'Y', 0x2F};
        image.at(25, 80) = Cell{'Z', 0x4E};
        vt.feed(presenter.frame(image));
        EXPECT_TRUE(vt.errors.empty()) << variant.name;
        EXPECT_EQ(vt.scrolls, 0) << variant.name;
        expect_cell(vt, variant.caps, image, 25, 79, variant.name);
        // With no way to insert, the corner may stay undrawn and expect_image would fail on it, so
        // only its left neighbour and the absence of scrolling are checked.
        if (variant.corner_drawn) {
            expect_cell(vt, variant.caps, image, 25, 80, variant.name);
            expect_image(vt, variant.caps, image, 25, variant.name);
        }
    }
}

TEST(ScreenPresenter, NoCellCodeReachesTheTerminalRaw)
{
    const auto caps = load_capabilities("xterm-256color");
    ScreenPresenter presenter(caps, GlyphSet::Unicode);
    VtScreen vt(25, 80, caps);
    ScreenImage image;
    // The first four cells spell ESC [ 2 J, which would clear the model if it were sent as it
    // stands. The twelve codes then repeat over the whole screen.
    for (std::size_t i = 0; i < image.cells.size(); ++i) {
        // Controls, ESC and the 8-bit CSI, as a name holding them would put them there.
        constexpr std::uint8_t kCodes[] = {0x1B, '[', '2', 'J', 0x07, 0x0D, 0x0A, 0x9B, 0x00, 0x7F, 0x08, 0x0C};
        image.cells[i] = Cell{kCodes[i % sizeof kCodes], 0x1F};
    }
    vt.feed(presenter.frame(image));
    EXPECT_TRUE(vt.errors.empty()) << vt.errors.front();
    EXPECT_EQ(vt.scrolls, 0);
    expect_image(vt, caps, image, 25, "controls");
}

TEST(ScreenPresenter, AsciiGlyphsForALocaleWithoutUtf8)
{
    const auto caps = load_capabilities("xterm-256color");
    ScreenPresenter presenter(caps, GlyphSet::Ascii);
    VtScreen vt(25, 80, caps);
    const auto image = busy_image();
    const auto bytes = presenter.frame(image);
    // Without the cast, a byte from 0x80 up would be negative where char is signed, and would
    // pass.
    for (char byte : bytes) ASSERT_LT(static_cast<std::uint8_t>(byte), 0x80);
    vt.feed(bytes);
    EXPECT_TRUE(vt.errors.empty());
    for (int row = 1; row <= 25; ++row) {
        for (int column = 1; column <= 80; ++column) {
            const auto code = image.at(row, column).code;
            ASSERT_EQ(vt.at(row, column).glyph, static_cast<char32_t>(cp437_to_ascii(code))) << int(code);
        }
    }
    // The loop compares the screen with cp437_to_ascii and so proves nothing about that function's
    // own values. These samples do: an accent is dropped, a box corner becomes '+', a full block
    // '#', a smiling face '?'.
    EXPECT_EQ(cp437_to_ascii('A'), 'A');
    EXPECT_EQ(cp437_to_ascii(0x82), 'e');
    EXPECT_EQ(cp437_to_ascii(0xC9), '+');
    EXPECT_EQ(cp437_to_ascii(0xDB), '#');
    EXPECT_EQ(cp437_to_ascii(0x01), '?');
}

TEST(Cp437, GlyphsOfTheScreen)
{
    struct Glyph {
        std::uint8_t code;
        char32_t unicode;
        const char* utf8;
    };
    const Glyph glyphs[] = {
        {0x00, U' ', " "},
        {0x01, U'\u263A', "\xe2\x98\xba"},
        {0x1B, U'\u2190', "\xe2\x86\x90"},
        {'A', U'A', "A"},
        {0x7F, U'\u2302', "\xe2\x8c\x82"},
        {0x82, U'\u00E9', "\xc3\xa9"},
        {0xC9, U'\u2554', "\xe2\x95\x94"},
        {0xE1, U'\u00DF', "\xc3\x9f"},
        {0xFF, U'\u00A0', "\xc2\xa0"},
    };
    for (const auto& g : glyphs) {
        EXPECT_EQ(cp437_to_unicode(g.code), g.unicode) << int(g.code);
        EXPECT_EQ(cp437_to_utf8(g.code), g.utf8) << int(g.code);
    }
    EXPECT_EQ(unicode_to_cp437(U'\u00E9'), std::uint8_t{0x82});
    // 'A' gives no value, just as the euro sign does, so nullopt does not mean that CP437 lacks
    // the character.
    EXPECT_EQ(unicode_to_cp437(U'A'), std::nullopt);
    EXPECT_EQ(unicode_to_cp437(U'\u20AC'), std::nullopt);
}

// The largest window a terminal reports: the frame's bytes and the presenter's memory stay
// those of the 80x25 image, the area beyond painted by a few erases.
TEST(ScreenPresenter, LargestWindowTakesNoMoreThanTheImage)
{
    for (const auto& type : kTerminalTypes) {
        const auto caps = load_capabilities(type);
        ScreenPresenter presenter(caps, GlyphSet::Unicode);
        const auto image = busy_image();
        const std::size_t usual = presenter.frame(image).size();
        presenter.resize(65535, 65535);
        const std::string frame = presenter.frame(image);
        // The resize makes the whole image due again, which costs the usual size. The 4096 bytes
        // on top are for painting the area beyond it.
        EXPECT_LT(frame.size(), usual + 4096) << type;
        EXPECT_EQ(presenter.frame(image), "") << type << ": nothing changed";
        presenter.resize(65535, 20);
        EXPECT_LT(presenter.frame(image).size(), 4096u) << type << ": the notice";
    }
}

// The notice in a small terminal breaks only between words.
TEST(ScreenPresenter, NoticeBreaksBetweenWords)
{
    const auto caps = load_capabilities("xterm-256color");
    ScreenPresenter presenter(caps, GlyphSet::Unicode);
    presenter.resize(10, 30);
    VtScreen vt(10, 30, caps);
    vt.feed(presenter.frame(busy_image()));
    // Reads a row back without its trailing blanks. For a blank row find_last_not_of gives npos,
    // and npos + 1 is 0, so the result is empty.
    auto row = [&vt](int r) {
        std::string text;
        for (int column = 1; column <= 30; ++column) text += static_cast<char>(vt.at(r, column).glyph);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    };
    // These 29 characters leave no room for another word in 30 columns. The notice names columns
    // first, 30x10, while resize takes rows first.
    EXPECT_EQ(row(1), "phonsort needs at least 80x24");
    EXPECT_EQ(row(2), "(this terminal is 30x10)");
    EXPECT_EQ(row(3), "");
}

TEST(LoadCapabilities, UnknownTerminalTypeIsAClearError)
{
    // A try block instead of EXPECT_THROW, because the text matters too: it must name the type
    // that was not found.
    try {
        load_capabilities("no-such-terminal-type");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("no-such-terminal-type"), std::string::npos);
    }
    EXPECT_THROW(load_capabilities("dumb"), std::runtime_error) << "dumb cannot address the cursor";
}

}
}
