// Console key events to PC keys: every key of the Linux host's key table, as the Windows
// console (and Wine's, which never marks enhanced keys) reports it.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "host/windows/key_map.h"

namespace phonsort::host::windows {
namespace {

// Uses the program's own extended_key, so the table checks which Scan is chosen and not which
// bytes spell it.
KeyString ext(Scan scan) { return extended_key(scan); }
// A string of exactly one character; the cast lets codes above 127 through, such as 0x82 for é.
KeyString chr(int code) { return KeyString(1, static_cast<char>(code)); }

constexpr std::uint32_t kShift = SHIFT_PRESSED;
constexpr std::uint32_t kCtrl = LEFT_CTRL_PRESSED;
constexpr std::uint32_t kAlt = LEFT_ALT_PRESSED;
// Windows reports AltGr as right Alt together with left Ctrl, so neither bit alone tells it from a
// real Alt or Ctrl combination.
constexpr std::uint32_t kAltGr = RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED;

struct KeyCase {
    const char* name;
    KeyEvent event;
    KeyString expected;
};

// GoogleTest finds this by the argument's type, so it must stay in the namespace of KeyCase.
// Without it a failing row would be shown as raw bytes instead of its name.
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

// A key going down, with the scan code in decimal; a release has to be written out as a KeyEvent,
// as the tests further down do.
KeyEvent press(std::uint16_t vk, std::uint16_t scan, char16_t ch, std::uint32_t state = 0)
{
    return {true, vk, scan, ch, state};
}

// Neither field of an event is enough alone. Scan code 71 is Home without a character but the
// digit 7 when NumLock supplies one, and with Alt the key counts rather than the character, so
// 'a', 'A' and no character at all each lead to an Alt code. Ctrl with a letter gives its place in
// the alphabet: S is the 19th, so 19. Characters arrive as UTF-16 and leave as PC codes, é going
// from 0x00E9 to 0x82. Ctrl+C must not be added here, since each row has to mean Key and that one
// means Break.
const KeyCase kKeys[] = {
    {"letter a", press('A', 30, u'a'), chr('a')},
    {"letter A with Shift", press('A', 30, u'A', kShift), chr('A')},
    {"digit", press('0', 11, u'0'), chr('0')},
    {"space", press(VK_SPACE, 57, u' '), chr(' ')},
    {"tilde", press(VK_OEM_3, 41, u'~', kShift), chr('~')},
    {"Enter", press(VK_RETURN, 28, u'\r'), chr(13)},
    {"keypad Enter", press(VK_RETURN, 28, u'\r', ENHANCED_KEY), chr(13)},
    {"Backspace", press(VK_BACK, 14, 8), chr(8)},
    {"Ctrl+Backspace gives DEL, which is Backspace", press(VK_BACK, 14, 0x7F, kCtrl), chr(8)},
    {"Tab", press(VK_TAB, 15, u'\t'), chr(9)},
    {"Shift+Tab", press(VK_TAB, 15, u'\t', kShift), ext(Scan::BackTab)},
    {"Esc as Wine gives it, without a character", press(VK_ESCAPE, 1, 0), chr(27)},
    {"Esc with its character", press(VK_ESCAPE, 1, 27), chr(27)},
    {"Ctrl+A", press('A', 30, 1, kCtrl), chr(1)},
    {"Ctrl+S", press('S', 31, 19, kCtrl), chr(19)},
    {"Ctrl+Q", press('Q', 16, 17, kCtrl), chr(17)},
    {"Ctrl+Z", press('Z', 44, 26, kCtrl), chr(26)},
    {"Ctrl+backslash", press(VK_OEM_5, 43, 28, kCtrl), chr(28)},
    {"Ctrl+]", press(VK_OEM_6, 27, 29, kCtrl), chr(29)},
    {"Ctrl+@ as Wine gives it (Ctrl+Shift+2)", press('2', 3, 0, kCtrl | kShift), ext(Scan::CtrlAt)},
    {"Ctrl+Space", press(VK_SPACE, 57, u' ', kCtrl), ext(Scan::CtrlAt)},
    {"Up", press(VK_UP, 72, 0), ext(Scan::Up)},
    {"Down", press(VK_DOWN, 80, 0), ext(Scan::Down)},
    {"Left", press(VK_LEFT, 75, 0), ext(Scan::Left)},
    {"Right", press(VK_RIGHT, 77, 0), ext(Scan::Right)},
    {"Up with Ctrl", press(VK_UP, 72, 0, kCtrl), ext(Scan::Up)},
    {"Left with Shift", press(VK_LEFT, 75, 0, kShift), ext(Scan::Left)},
    {"Home", press(VK_HOME, 71, 0), ext(Scan::Home)},
    {"End", press(VK_END, 79, 0), ext(Scan::End)},
    {"PgUp", press(VK_PRIOR, 73, 0), ext(Scan::PageUp)},
    {"PgDn", press(VK_NEXT, 81, 0), ext(Scan::PageDown)},
    {"Ins", press(VK_INSERT, 82, 0), ext(Scan::Insert)},
    {"Del", press(VK_DELETE, 83, 0), ext(Scan::Delete)},
    {"Del with Ctrl", press(VK_DELETE, 83, 0, kCtrl), ext(Scan::Delete)},
    {"grey Home, marked enhanced", press(VK_HOME, 71, 0, ENHANCED_KEY), ext(Scan::Home)},
    {"keypad centre without NumLock", press(VK_CLEAR, 76, 0), ext(Scan::Centre)},
    {"keypad digit with NumLock", press(VK_NUMPAD7, 71, u'7', NUMLOCK_ON), chr('7')},
    {"keypad plus", press(VK_ADD, 78, u'+'), chr('+')},
    {"F1", press(VK_F1, 59, 0), ext(Scan::F1)},
    {"F2", press(VK_F2, 60, 0), ext(Scan::F2)},
    {"F3", press(VK_F3, 61, 0), ext(Scan::F3)},
    {"F4", press(VK_F4, 62, 0), ext(Scan::F4)},
    {"F5", press(VK_F5, 63, 0), ext(Scan::F5)},
    {"F5 with Ctrl", press(VK_F5, 63, 0, kCtrl), ext(Scan::F5)},
    {"F6", press(VK_F6, 64, 0), ext(Scan::F6)},
    {"F7", press(VK_F7, 65, 0), ext(Scan::F7)},
    {"F8", press(VK_F8, 66, 0), ext(Scan::F8)},
    {"F9", press(VK_F9, 67, 0), ext(Scan::F9)},
    {"F10", press(VK_F10, 68, 0), ext(Scan::F10)},
    {"F11, whose keyboard scan code is 87", press(VK_F11, 87, 0), ext(Scan::F11)},
    {"F12, whose keyboard scan code is 88", press(VK_F12, 88, 0), ext(Scan::F12)},
    {"Alt+a", press('A', 30, u'a', kAlt), ext(Scan::AltA)},
    {"Alt+Shift+A", press('A', 30, u'A', kAlt | kShift), ext(Scan::AltA)},
    {"Alt+q", press('Q', 16, u'q', kAlt), ext(Scan::AltQ)},
    {"Alt+z", press('Z', 44, u'z', kAlt), ext(Scan::AltZ)},
    {"Alt+m", press('M', 50, u'm', kAlt), ext(Scan::AltM)},
    {"Alt+o", press('O', 24, u'o', kAlt), ext(Scan::AltO)},
    {"Alt+letter without a character", press('B', 48, 0, kAlt), ext(Scan::AltB)},
    {"Alt+1", press('1', 2, u'1', kAlt), ext(Scan::Alt1)},
    {"Alt+9", press('9', 10, u'9', kAlt), ext(Scan::Alt9)},
    {"Alt+0", press('0', 11, u'0', kAlt), ext(Scan::Alt0)},
    {"Alt+-", press(VK_OEM_MINUS, 12, u'-', kAlt), ext(Scan::AltMinus)},
    {"Alt+=", press(VK_OEM_PLUS, 13, u'=', kAlt), ext(Scan::AltEquals)},
    {"Alt+Up is Up", press(VK_UP, 72, 0, kAlt), ext(Scan::Up)},
    {"AltGr gives its character, not an Alt key", press('Q', 16, u'@', kAltGr), chr('@')},
    {"e acute as Wine gives it, without a key code", press(0, 0, u'\u00e9'), chr(0x82)},
    {"A umlaut", press(0xDE, 40, u'\u00c4', kShift), chr(0x8E)},
    {"box corner", press(0, 0, u'\u2554'), chr(0xC9)},
    {"no-break space", press(0, 0, u'\u00a0'), chr(0xFF)},
    {"Home by scan code alone", press(0, 71, 0), ext(Scan::Home)},
    {"F11 by scan code alone", press(0, 87, 0), ext(Scan::F11)},
};

// Holds no state of its own; it only ties the rows of the table to the test body, which runs once
// for each row.
class KeyTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTable, GivesThePcKey)
{
    const KeyCase& c = GetParam();
    const MappedKey mapped = map_key_event(c.event);
    // Stops this row when the event is not a key, as comparing the key string would then say
    // nothing useful. Other rows are tests of their own and still run.
    ASSERT_EQ(mapped.meaning, KeyMeaning::Key);
    EXPECT_EQ(mapped.key, c.expected);
}

// Without this line the body above would run for no row. The tests are numbered by their place in
// the table, so a row put in the middle shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(WindowsKeys, KeyTable, ::testing::ValuesIn(kKeys));

TEST(KeyMap, GivesNothingForReleasesModifiersAndKeysWithoutACode)
{
    // The first row is the release of a key whose press gives 'a' in the table above, so only the
    // pressed flag makes the difference. Shift, Ctrl and Alt arrive as key events of their own
    // before the key they modify, and must not be taken for input.
    const KeyEvent nothing[] = {
        {false, 'A', 30, u'a', 0},
        {true, VK_SHIFT, 42, 0, kShift},
        {true, VK_CONTROL, 29, 0, kCtrl},
        {true, VK_MENU, 56, 0, kAlt},
        {true, VK_CAPITAL, 58, 0, 0},
        {true, VK_NUMLOCK, 69, 0, 0},
        {true, VK_LWIN, 91, 0, 0},
        // What Wine makes of the Home and End sequences tmux sends (ESC [ 1 ~, ESC [ 4 ~).
        {true, 0, 0, 0, 0},
        {true, 0, 0, u'\u20ac', 0},  // the euro sign has no PC code
        {true, 0, 0, 0xD83D, 0},  // half of a surrogate pair
    };
    for (const KeyEvent& event : nothing) {
        // The character is shown as a number because several of these, such as half a surrogate
        // pair, cannot be printed.
        EXPECT_EQ(map_key_event(event).meaning, KeyMeaning::None)
            << "vk " << event.virtual_key << " scan " << event.scan_code << " char " << int(event.character);
    }
}

TEST(KeyMap, CtrlCAndCtrlBreakAreTheBreakKeyNeverACharacter)
{
    // By the rule for Ctrl with a letter this would be character 3, so the break has to be
    // recognised before that rule applies.
    EXPECT_EQ(map_key_event(press('C', 46, 3, kCtrl)).meaning, KeyMeaning::Break);
    // Ctrl+Break comes with its own virtual key and no character, so a check for character 3 alone
    // would miss it.
    EXPECT_EQ(map_key_event(press(VK_CANCEL, 70, 0, kCtrl)).meaning, KeyMeaning::Break);
    // A released Ctrl+C is no second break.
    EXPECT_EQ(map_key_event({false, 'C', 46, 3, kCtrl}).meaning, KeyMeaning::None);
}

}
}
