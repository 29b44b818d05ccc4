// The page's keydown events as the PC keys the program knows.

#include "host/web/key_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace phonsort::host::web {
namespace {

// One keydown event and what it must become. For Break and None the expected key is empty, so the
// table also checks that no stray key comes with them.
struct Case {
    const char* what;
    KeyEvent event;
    KeyMeaning meaning;
    KeyString key;
};

// Shortens the table rows for keys that are known by scan code and have no character.
KeyString extended(Scan scan) { return extended_key(scan); }
// A string of exactly one byte. Codes above 127, such as 0x82, may turn negative as char, but the
// byte stays the same.
KeyString one(int code) { return KeyString(1, static_cast<char>(code)); }

// Takes the character the key produces first and the key's place on the keyboard second. The
// modifier flags are left at their defaults.
KeyEvent plain(const char* key, const char* code) { return {key, code}; }
// Shift sets only the flag. The caller passes the character as already shifted, "T" and not "t".
KeyEvent with_shift(const char* key, const char* code) { KeyEvent e{key, code}; e.shift = true; return e; }
KeyEvent with_ctrl(const char* key, const char* code) { KeyEvent e{key, code}; e.ctrl = true; return e; }
KeyEvent with_alt(const char* key, const char* code) { KeyEvent e{key, code}; e.alt = true; return e; }
KeyEvent with_meta(const char* key, const char* code) { KeyEvent e{key, code}; e.meta = true; return e; }
// AltGr is given as Ctrl and Alt held together, the way browsers on Windows report it. The mapping
// must not take such an event for a Ctrl or an Alt shortcut: with "@" it has to yield the
// character.
KeyEvent with_alt_gr(const char* key, const char* code) { KeyEvent e{key, code}; e.ctrl = e.alt = true; return e; }

TEST(WebKeyMap, GivesThePcKeys)
{
    // The rows fix which half of the event decides. For Alt keys it is the place, since Option+T
    // yields another character. For Ctrl+C a Latin letter decides wherever it lies, so "c" at KeyI
    // is a break and "j" at KeyC is not; the Cyrillic letter at KeyC falls back on the place.
    // Characters outside ASCII arrive as UTF-8 and leave as one PC byte, C3 A9 becoming 0x82, or
    // as None if the PC has no such character. Combinations kept for the browser or system also
    // give None.
    const std::vector<Case> cases = {
        {"a letter", plain("n", "KeyN"), KeyMeaning::Key, "n"},
        {"a capital", with_shift("T", "KeyT"), KeyMeaning::Key, "T"},
        {"a digit", plain("7", "Digit7"), KeyMeaning::Key, "7"},
        {"the space bar", plain(" ", "Space"), KeyMeaning::Key, " "},
        {"Enter", plain("Enter", "Enter"), KeyMeaning::Key, one(13)},
        {"Esc", plain("Escape", "Escape"), KeyMeaning::Key, one(27)},
        {"Backspace", plain("Backspace", "Backspace"), KeyMeaning::Key, one(8)},
        {"Tab", plain("Tab", "Tab"), KeyMeaning::Key, one(9)},
        {"Shift+Tab", with_shift("Tab", "Tab"), KeyMeaning::Key, extended(Scan::BackTab)},
        {"F1", plain("F1", "F1"), KeyMeaning::Key, extended(Scan::F1)},
        {"F10", plain("F10", "F10"), KeyMeaning::Key, extended(Scan::F10)},
        {"F4", plain("F4", "F4"), KeyMeaning::Key, extended(Scan::F4)},
        {"F6", plain("F6", "F6"), KeyMeaning::Key, extended(Scan::F6)},
        {"up", plain("ArrowUp", "ArrowUp"), KeyMeaning::Key, extended(Scan::Up)},
        {"down", plain("ArrowDown", "ArrowDown"), KeyMeaning::Key, extended(Scan::Down)},
        {"left", plain("ArrowLeft", "ArrowLeft"), KeyMeaning::Key, extended(Scan::Left)},
        {"right", plain("ArrowRight", "ArrowRight"), KeyMeaning::Key, extended(Scan::Right)},
        {"Home", plain("Home", "Home"), KeyMeaning::Key, extended(Scan::Home)},
        {"Page Down", plain("PageDown", "PageDown"), KeyMeaning::Key, extended(Scan::PageDown)},
        {"Delete", plain("Delete", "Delete"), KeyMeaning::Key, extended(Scan::Delete)},
        {"Alt+N", with_alt("n", "KeyN"), KeyMeaning::Key, extended(Scan::AltN)},
        {"Alt+Z", with_alt("z", "KeyZ"), KeyMeaning::Key, extended(Scan::AltZ)},
        // macOS's Option gives another character; the key's place still names the Alt key.
        {"Option+T on a Mac", with_alt("\xE2\x80\xA0", "KeyT"), KeyMeaning::Key, extended(Scan::AltT)},
        {"Alt+1", with_alt("1", "Digit1"), KeyMeaning::Key, extended(Scan::Alt1)},
        {"Alt+0", with_alt("0", "Digit0"), KeyMeaning::Key, extended(Scan::Alt0)},
        {"Alt+=", with_alt("=", "Equal"), KeyMeaning::Key, extended(Scan::AltEquals)},
        {"an accented letter", plain("\xC3\xA9", "Digit2"), KeyMeaning::Key, one(0x82)},
        {"a character the PC has not", plain("\xE2\x82\xAC", "KeyE"), KeyMeaning::None, ""},
        {"AltGr gives its character", with_alt_gr("@", "KeyQ"), KeyMeaning::Key, "@"},
        {"Ctrl+C", with_ctrl("c", "KeyC"), KeyMeaning::Break, ""},
        {"Ctrl+C on a Cyrillic layout", with_ctrl("\xD1\x81", "KeyC"), KeyMeaning::Break, ""},
        {"Ctrl+C on Dvorak", with_ctrl("c", "KeyI"), KeyMeaning::Break, ""},
        {"Ctrl+J in C's place on Dvorak", with_ctrl("j", "KeyC"), KeyMeaning::None, ""},
        {"Pause", plain("Pause", "Pause"), KeyMeaning::Break, ""},
        {"Ctrl+Break", with_ctrl("Cancel", "Pause"), KeyMeaning::Break, ""},
        {"Ctrl+W stays the browser's", with_ctrl("w", "KeyW"), KeyMeaning::None, ""},
        {"Ctrl+P stays the browser's", with_ctrl("p", "KeyP"), KeyMeaning::None, ""},
        {"Ctrl+F stays the browser's", with_ctrl("f", "KeyF"), KeyMeaning::None, ""},
        {"Ctrl+R stays the browser's", with_ctrl("r", "KeyR"), KeyMeaning::None, ""},
        {"Ctrl+Plus stays the browser's", with_ctrl("+", "Equal"), KeyMeaning::None, ""},
        {"F5 stays the browser's", plain("F5", "F5"), KeyMeaning::None, ""},
        {"F11 stays the browser's", plain("F11", "F11"), KeyMeaning::None, ""},
        {"F12 stays the browser's", plain("F12", "F12"), KeyMeaning::None, ""},
        {"Shift+F5 stays the browser's", with_shift("F5", "F5"), KeyMeaning::None, ""},
        {"Alt+D stays the browser's", with_alt("d", "KeyD"), KeyMeaning::None, ""},
        {"Alt+E stays the browser's", with_alt("e", "KeyE"), KeyMeaning::None, ""},
        {"Alt+F stays the browser's", with_alt("f", "KeyF"), KeyMeaning::None, ""},
        {"Alt+G is the program's", with_alt("g", "KeyG"), KeyMeaning::Key, extended(Scan::AltG)},
        {"Cmd+C stays the system's", with_meta("c", "KeyC"), KeyMeaning::None, ""},
        {"Cmd+Q stays the system's", with_meta("q", "KeyQ"), KeyMeaning::None, ""},
        {"Shift alone", with_shift("Shift", "ShiftLeft"), KeyMeaning::None, ""},
        {"a dead key", plain("Dead", "BracketLeft"), KeyMeaning::None, ""},
        {"an unknown key", plain("Unidentified", ""), KeyMeaning::None, ""},
        {"a broken character", plain("\xC3", "KeyA"), KeyMeaning::None, ""},
        {"two characters", plain("ab", "KeyA"), KeyMeaning::None, ""},
    };
    // The checks are EXPECT and not ASSERT, so one wrong row does not hide the rows after it, and
    // what names the row that failed.
    for (const Case& c : cases) {
        const MappedKey mapped = map_key_event(c.event);
        EXPECT_EQ(mapped.meaning, c.meaning) << c.what;
        // Checked apart from the meaning, because a key can be recognised as a key and still carry
        // the wrong code.
        EXPECT_EQ(mapped.key, c.key) << c.what;
    }
}

}
}
