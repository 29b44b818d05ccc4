#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vt_screen.h"

namespace phonsort::testing {
namespace {

// A frame of the kind the presenter sends: colours, moves, UTF-8 glyphs, an erase, the cursor.
const std::string kFrame = "\x1b[?25l\x1b[2;1H\x1b(B\x1b[0;97;44m\x1b[J\x1b[H \xe2\x95\x94\xe2\x95\x90"
                           "\x1b[5;10HNAME\x1b[0m\x1b[K\x1b[9;76H\x1b[?25h";

bool same_screen(const VtScreen& a, const VtScreen& b)
{
    for (int row = 1; row <= a.rows(); ++row)
        for (int column = 1; column <= a.columns(); ++column) {
            const auto &x = a.at(row, column), &y = b.at(row, column);
            if (x.glyph != y.glyph || x.foreground != y.foreground || x.background != y.background || x.bold != y.bold)
                return false;
        }
    return a.row() == b.row() && a.column() == b.column() && a.cursor_visible() == b.cursor_visible();
}

// A pseudo-terminal hands its reader pieces cut anywhere, inside a sequence or a character.
TEST(VtScreen, FollowsAFrameCutAtEveryByte)
{
    VtScreen whole;
    whole.feed(kFrame);
    ASSERT_TRUE(whole.errors.empty()) << whole.errors.front();
    EXPECT_EQ(whole.at(1, 2).glyph, U'\u2554');
    EXPECT_EQ(whole.at(5, 10).glyph, U'N');
    EXPECT_EQ(whole.at(5, 10).background, 4);
    EXPECT_EQ(whole.at(5, 10).foreground, 15);
    for (std::size_t cut = 1; cut < kFrame.size(); ++cut) {
        VtScreen pieces;
        pieces.feed(kFrame.substr(0, cut));
        pieces.feed(kFrame.substr(cut));
        EXPECT_TRUE(same_screen(whole, pieces)) << "cut at byte " << cut;
        EXPECT_TRUE(pieces.errors.empty()) << "cut at byte " << cut;
        EXPECT_TRUE(pieces.at_rest());
    }
}

// What the presenter must never send is followed as a terminal would, and noted.
TEST(VtScreen, NotesWhatLiesOutsideThePresentersVocabulary)
{
    struct Case {
        std::string bytes;
        std::string noted;
    };
    const std::vector<Case> cases = {
        {"a\r\n", "raw control byte 13"},
        {"\t", "raw control byte 9"},
        {"\a", "raw control byte 7"},
        {"\x1b]0;title\a", "escape ]"},
        {"\x1b[2A", "unknown CSI A"},
        {"\x1b[?1049h", "unknown private CSI h"},
        {"\x1b[3m", "unknown SGR 3"},
        {"\xc2\x85", "C1 control sent as text"},
        {"\x85", "stray UTF-8 continuation byte"},
        {"\xe2\x95x", "cut-off UTF-8 character"},
    };
    for (const Case& c : cases) {
        VtScreen vt;
        vt.feed(c.bytes);
        ASSERT_FALSE(vt.errors.empty()) << c.noted;
        EXPECT_EQ(vt.errors.front(), c.noted);
    }
    VtScreen vt;
    vt.feed("ab\r\ncd");
    EXPECT_EQ(vt.at(2, 1).glyph, U'c');  // followed all the same
}

}
}
