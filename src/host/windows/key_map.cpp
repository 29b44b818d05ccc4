/*
 * Turns one console key event into a key of the program, a break or nothing. map_key_event tries
 * its readings in a fixed order: releases and lone modifiers drop out, then come the break, Alt
 * codes, keys known by virtual-key code, the character, and last the scan code. The first reading
 * that fits wins, so moving one changes what a key means when several would fit.
 */
#include "host/windows/key_map.h"

#include <windows.h>

#include <array>

#include "host/cp437.h"

namespace phonsort::host::windows {
namespace {

KeyString extended(Scan scan)
{
    return extended_key(scan);
}

// For codes reached by arithmetic or read from a table or an event, not named in Scan.
KeyString extended(int scan_code)
{
    return extended_key(static_cast<Scan>(scan_code));
}

// The keyboard's own scan codes of F11 and F12, which the PC gives as 133 and 134.
constexpr std::uint16_t kKeyboardF11 = 87;
constexpr std::uint16_t kKeyboardF12 = 88;

std::optional<KeyString> alt_key(char32_t c)
{
    // Both cases share one table entry: 'c' and 'C' each give index 2.
    if (c >= 'a' && c <= 'z') return extended(kLetterScan[c - 'a']);
    if (c >= 'A' && c <= 'Z') return extended(kLetterScan[c - 'A']);
    // Counts on the Scan values Alt1 to Alt9 being consecutive: '3' gives Alt1 + 2. Zero has its
    // own line because '0' comes before '1' as a character.
    if (c >= '1' && c <= '9') return extended(static_cast<int>(Scan::Alt1) + static_cast<int>(c - '1'));
    if (c == '0') return extended(Scan::Alt0);
    if (c == '-') return extended(Scan::AltMinus);
    if (c == '=') return extended(Scan::AltEquals);
    return std::nullopt;
}

// The keys without a character, by virtual-key code.
std::optional<KeyString> named_key(std::uint16_t virtual_key, bool shift)
{
    switch (virtual_key) {
    case VK_UP: return extended(Scan::Up);
    case VK_DOWN: return extended(Scan::Down);
    case VK_LEFT: return extended(Scan::Left);
    case VK_RIGHT: return extended(Scan::Right);
    case VK_HOME: return extended(Scan::Home);
    case VK_END: return extended(Scan::End);
    case VK_PRIOR: return extended(Scan::PageUp);
    case VK_NEXT: return extended(Scan::PageDown);
    case VK_INSERT: return extended(Scan::Insert);
    case VK_DELETE: return extended(Scan::Delete);
    case VK_CLEAR: return extended(Scan::Centre);
    case VK_F11: return extended(Scan::F11);
    case VK_F12: return extended(Scan::F12);
    case VK_RETURN: return character(kCarriageReturn);
    case VK_BACK: return character(8);
    case VK_ESCAPE: return character(27);  // Wine gives Esc without its character
    case VK_TAB: return shift ? extended(Scan::BackTab) : character(kTab);
    default: break;
    }
    // F1 to F10 run on in both numberings, so VK_F5 gives Scan::F1 + 4. F11 and F12 do not follow
    // F10 in the PC's codes and are cases above.
    if (virtual_key >= VK_F1 && virtual_key <= VK_F10) return extended(static_cast<int>(Scan::F1) + (virtual_key - VK_F1));
    return std::nullopt;
}

// The same keys by the PC scan code, for consoles that leave out the virtual key.
std::optional<KeyString> scanned_key(std::uint16_t scan_code)
{
    // Both ends of the range count.
    const auto in = [scan_code](Scan first, Scan last) {
        return scan_code >= static_cast<int>(first) && scan_code <= static_cast<int>(last);
    };
    // Separate ranges, because the keypad's minus and plus have the scan codes between the rows of
    // cursor keys.
    if (in(Scan::Home, Scan::PageUp) || in(Scan::Left, Scan::Right) || in(Scan::End, Scan::Delete) ||
        in(Scan::F1, Scan::F10))
        return extended(scan_code);
    switch (scan_code) {
    case kKeyboardF11: return extended(Scan::F11);
    case kKeyboardF12: return extended(Scan::F12);
    case 1: return character(27);   // Esc
    case 28: return character(kCarriageReturn);  // Enter
    case 14: return character(8);   // Backspace
    default: return std::nullopt;
    }
    return std::nullopt;
}

bool is_modifier(std::uint16_t virtual_key)
{
    switch (virtual_key) {
    case VK_SHIFT: case VK_LSHIFT: case VK_RSHIFT:
    case VK_CONTROL: case VK_LCONTROL: case VK_RCONTROL:
    case VK_MENU: case VK_LMENU: case VK_RMENU:
    case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
    case VK_LWIN: case VK_RWIN: case VK_APPS:
        return true;
    default:
        return false;
    }
}

}

MappedKey map_key_event(const KeyEvent& event)
{
    if (!event.key_down || is_modifier(event.virtual_key)) return {};
    // Matters only for Tab below; for other keys the character already shows the effect of Shift.
    const bool shift = (event.control_state & SHIFT_PRESSED) != 0;
    const bool ctrl = (event.control_state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
    const bool alt = (event.control_state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
    const char32_t c = event.character;

    // A terminal's Ctrl+C and Ctrl+Break are its interrupt, never a key.
    if (event.virtual_key == VK_CANCEL || c == kBreakKey) return {KeyMeaning::Break, {}};
    // Alt with a letter, a digit, - or =; AltGr (Ctrl+Alt) gives characters instead.
    if (alt && !ctrl) {
        if (const auto alt_code = alt_key(c != 0 ? c : event.virtual_key)) return pc_key(*alt_code);
    }
    // Comes before the character tests because some of these keys carry characters too: Shift+Tab
    // would otherwise pass as a plain tab, and Ctrl+Enter as a line feed instead of a carriage
    // return.
    if (const auto named = named_key(event.virtual_key, shift)) return pc_key(*named);
    // Ctrl+@ (Ctrl+2, Ctrl+Space) is the NUL character, which the PC gives as 0 and 3.
    if (ctrl && (c == 0 || c == ' ') && (event.virtual_key == '2' || event.virtual_key == VK_SPACE))
        return pc_key(extended(Scan::CtrlAt));
    // A DEL character counts as Backspace, so it must be caught before the ASCII line below, which
    // would pass it on as 127.
    if (c == 0x7F) return pc_key(character(8));
    // Control characters pass unchanged as well, so Ctrl+A arrives as 1.
    if (c != 0 && c < 0x80) return pc_key(character(static_cast<std::uint8_t>(c)));
    if (c >= 0x80) {
        // Beyond ASCII the program's codes are those of code page 437: é, U+00E9, becomes 130. A
        // character the page lacks gives no key.
        if (const auto code = unicode_to_cp437(c)) return pc_key(character(*code));
        return {};
    }
    // The character is zero by now. The scan code is consulted only when the virtual key is
    // missing too; 28, for one, then gives Enter.
    if (event.virtual_key == 0) {
        if (const auto scanned = scanned_key(event.scan_code)) return pc_key(*scanned);
    }
    return {};
}

}
