#include "app/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace phonsort {
namespace {

struct ShownCase {
    const char* name;
    std::string text;
    std::string shown;
};

// Each text as a reason line shows it: what would act on a terminal, or turn around what a
// reader sees after it, as \xNN; every other character as it is.
const ShownCase kShownCases[] = {
    {"plain ASCII", "BRIXEL.FON", "BRIXEL.FON"},
    {"an escape sequence", "\x1b[2J", "\\x1B[2J"},
    {"a newline and DEL", "a\nb\x7f", "a\\x0Ab\\x7F"},
    {"a backslash before x", "C:\\xfer", "C:\\x5Cxfer"},
    {"a Windows path", "C:\\TEMP\\LPT", "C:\\TEMP\\LPT"},
    {"a C1 control", "a\xc2\x9b" "b", "a\\xC2\\x9Bb"},
    {"a lone C1 byte", "a\x9b" "b", "a\\x9Bb"},
    {"accented letters", "M\xc3\xbcller", "M\xc3\xbcller"},
    {"Hebrew letters", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
    {"a no-break space", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
    {"a zero-width joiner stays", "a\xe2\x80\x8d" "b", "a\xe2\x80\x8d" "b"},
    // The bidirectional controls, each one of them.
    {"the Arabic letter mark U+061C", "a\xd8\x9c" "b", "a\\xD8\\x9Cb"},
    {"the left-to-right mark U+200E", "a\xe2\x80\x8e" "b", "a\\xE2\\x80\\x8Eb"},
    {"the right-to-left mark U+200F", "a\xe2\x80\x8f" "b", "a\\xE2\\x80\\x8Fb"},
    {"the left-to-right embedding U+202A", "\xe2\x80\xaa", "\\xE2\\x80\\xAA"},
    {"the right-to-left embedding U+202B", "\xe2\x80\xab", "\\xE2\\x80\\xAB"},
    {"the pop of a direction U+202C", "\xe2\x80\xac", "\\xE2\\x80\\xAC"},
    {"the left-to-right override U+202D", "\xe2\x80\xad", "\\xE2\\x80\\xAD"},
    {"the right-to-left override U+202E", "evil\xe2\x80\xaeNOF.EXE", "evil\\xE2\\x80\\xAENOF.EXE"},
    {"the left-to-right isolate U+2066", "\xe2\x81\xa6", "\\xE2\\x81\\xA6"},
    {"the right-to-left isolate U+2067", "\xe2\x81\xa7", "\\xE2\\x81\\xA7"},
    {"the first-strong isolate U+2068", "\xe2\x81\xa8", "\\xE2\\x81\\xA8"},
    {"the pop of an isolate U+2069", "\xe2\x81\xa9", "\\xE2\\x81\\xA9"},
    // Their neighbours are ordinary punctuation and stay.
    {"the figure dash and the narrow no-break space", "\xe2\x80\x92\xe2\x80\xaf", "\xe2\x80\x92\xe2\x80\xaf"},
    {"the word joiner and invisible times", "\xe2\x81\xa0\xe2\x81\xa2", "\xe2\x81\xa0\xe2\x81\xa2"},
    {"the Arabic sign before the letter mark", "\xd8\x9b", "\xd8\x9b"},
    {"a cut character", "a\xe2\x80", "a\\xE2\\x80"},
    {"an overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
};

TEST(PrintableTextTest, ShowsEachTextWithoutWhatActsOnATerminal)
{
    for (const ShownCase& c : kShownCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printable_text(c.text), c.shown);
    }
}

TEST(PrintableTextTest, CutsALongTextAfterTheBytesShown)
{
    EXPECT_EQ(printable_text("abcdefgh", 4), "abcd...");
    EXPECT_EQ(printable_text("abcd", 4), "abcd");
    // An escape counts by the bytes it shows.
    EXPECT_EQ(printable_text("\xe2\x80\xae" "abc", 8), "\\xE2\\x80...");
}

}
}
