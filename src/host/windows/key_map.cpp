#include "host/windows/key_map.h"

#include <windows.h>

#include <array>

#include "host/cp437.h"

namespace phonsort::host::windows {
namespace {

KeyString extended(int scan_code)
{
    return KeyString{'\0', static_cast<char>(scan_code)};
}

KeyString character(std::uint8_t code)
{
    return KeyString(1, static_cast<char>(code));
}

MappedKey key(KeyString value)
{
    return {KeyMeaning::Key, std::move(value)};
}

// The PC's scan codes of the keys that have no character code.
enum Scan : int {
    kF1 = 59, kF11 = 133, kF12 = 134,
    kHome = 71, kUp = 72, kPageUp = 73, kLeft = 75, kCentre = 76, kRight = 77,
    kEnd = 79, kDown = 80, kPageDown = 81, kInsert = 82, kDelete = 83,
    kBackTab = 15, kCtrlAt = 3,
};

// Scan codes of the letter keys A to Z, as Alt+letter gives them.
constexpr std::array<std::uint8_t, 26> kLetterScan = {
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,
};

std::optional<KeyString> alt_key(char32_t c)
{
    if (c >= 'a' && c <= 'z') return extended(kLetterScan[c - 'a']);
    if (c >= 'A' && c <= 'Z') return extended(kLetterScan[c - 'A']);
    if (c >= '1' && c <= '9') return extended(120 + static_cast<int>(c - '1'));
    if (c == '0') return extended(129);
    if (c == '-') return extended(130);
    if (c == '=') return extended(131);
    return std::nullopt;
}

// The keys without a character, by virtual-key code.
std::optional<KeyString> named_key(std::uint16_t virtual_key, bool shift)
{
    switch (virtual_key) {
    case VK_UP: return extended(kUp);
    case VK_DOWN: return extended(kDown);
    case VK_LEFT: return extended(kLeft);
    case VK_RIGHT: return extended(kRight);
    case VK_HOME: return extended(kHome);
    case VK_END: return extended(kEnd);
    case VK_PRIOR: return extended(kPageUp);
    case VK_NEXT: return extended(kPageDown);
    case VK_INSERT: return extended(kInsert);
    case VK_DELETE: return extended(kDelete);
    case VK_CLEAR: return extended(kCentre);
    case VK_F11: return extended(kF11);
    case VK_F12: return extended(kF12);
    case VK_RETURN: return character(13);
    case VK_BACK: return character(8);
    case VK_ESCAPE: return character(27);  // Wine gives Esc without its character
    case VK_TAB: return shift ? extended(kBackTab) : character(9);
    default: break;
    }
    if (virtual_key >= VK_F1 && virtual_key <= VK_F10) return extended(kF1 + (virtual_key - VK_F1));
    return std::nullopt;
}

// The same keys by the PC scan code, for consoles that leave out the virtual key.
std::optional<KeyString> scanned_key(std::uint16_t scan_code)
{
    switch (scan_code) {
    case kHome: case kUp: case kPageUp: case kLeft: case kCentre: case kRight:
    case kEnd: case kDown: case kPageDown: case kInsert: case kDelete:
        return extended(scan_code);
    case 87: return extended(kF11);  // the keyboard's own codes for F11 and F12
    case 88: return extended(kF12);
    case 1: return character(27);
    case 28: return character(13);
    case 14: return character(8);
    default: break;
    }
    if (scan_code >= kF1 && scan_code < kF1 + 10) return extended(scan_code);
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
    const bool shift = (event.control_state & SHIFT_PRESSED) != 0;
    const bool ctrl = (event.control_state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
    const bool alt = (event.control_state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
    const char32_t c = event.character;

    // A terminal's Ctrl+C and Ctrl+Break are its interrupt, never a key.
    if (event.virtual_key == VK_CANCEL || c == 3) return {KeyMeaning::Break, {}};
    // Alt with a letter, a digit, - or =; AltGr (Ctrl+Alt) gives characters instead.
    if (alt && !ctrl) {
        if (const auto alt_code = alt_key(c != 0 ? c : event.virtual_key)) return key(*alt_code);
    }
    if (const auto named = named_key(event.virtual_key, shift)) return key(*named);
    // Ctrl+@ (Ctrl+2, Ctrl+Space) is the NUL character, which the PC gives as 0 and 3.
    if (ctrl && (c == 0 || c == ' ') && (event.virtual_key == '2' || event.virtual_key == VK_SPACE))
        return key(extended(kCtrlAt));
    if (c == 0x7F) return key(character(8));
    if (c != 0 && c < 0x80) return key(character(static_cast<std::uint8_t>(c)));
    if (c >= 0x80) {
        if (const auto code = unicode_to_cp437(c)) return key(character(*code));
        return {};
    }
    if (event.virtual_key == 0) {
        if (const auto scanned = scanned_key(event.scan_code)) return key(*scanned);
    }
    return {};
}

}
