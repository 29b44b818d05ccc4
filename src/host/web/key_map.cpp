#include "host/web/key_map.h"

#include <array>
#include <optional>
#include <string_view>

#include "host/cp437.h"

namespace phonsort::host::web {
namespace {

// Alt with a letter, a digit, - or =, by the key's place on the keyboard, so that a layout
// whose Alt gives other characters (macOS's Option) still gives the PC's Alt keys.
std::optional<KeyString> alt_key(std::string_view code)
{
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
        return extended_key(kLetterScan[static_cast<std::size_t>(code[3] - 'A')]);
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '1' && code[5] <= '9')
        return extended_key(static_cast<Scan>(static_cast<int>(Scan::Alt1) + (code[5] - '1')));
    if (code == "Digit0") return extended_key(Scan::Alt0);
    if (code == "Minus") return extended_key(Scan::AltMinus);
    if (code == "Equal") return extended_key(Scan::AltEquals);
    return std::nullopt;
}

// The keys without a character, by their name.
std::optional<KeyString> named_key(std::string_view name, bool shift)
{
    struct Named {
        std::string_view name;
        Scan scan;
    };
    static constexpr std::array<Named, 20> kNamed = {{
        {"ArrowUp", Scan::Up}, {"ArrowDown", Scan::Down}, {"ArrowLeft", Scan::Left}, {"ArrowRight", Scan::Right},
        {"Home", Scan::Home}, {"End", Scan::End}, {"PageUp", Scan::PageUp}, {"PageDown", Scan::PageDown},
        {"Insert", Scan::Insert}, {"Delete", Scan::Delete}, {"Clear", Scan::Centre},
        {"F1", Scan::F1}, {"F2", Scan::F2}, {"F3", Scan::F3}, {"F4", Scan::F4}, {"F6", Scan::F6},
        {"F7", Scan::F7}, {"F8", Scan::F8}, {"F9", Scan::F9}, {"F10", Scan::F10},
    }};
    for (const Named& named : kNamed) {
        if (named.name == name)
            return extended_key(named.scan);
    }
    if (name == "Enter") return character(kCarriageReturn);
    if (name == "Backspace") return character(8);
    if (name == "Escape") return character(27);
    if (name == "Tab") return shift ? extended_key(Scan::BackTab) : character(kTab);
    return std::nullopt;
}

// The one character a key name holds, or 0 when it holds none or several.
char32_t single_character(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || text.size() != length)
        return 0;
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    return c;
}

// The C of Ctrl+C: the letter C where the layout has Latin letters (Dvorak's is elsewhere),
// and the key in C's place where it has none (a Cyrillic layout), as the browser's own
// shortcuts go.
bool is_ctrl_c(const KeyEvent& event)
{
    if (event.key == "c" || event.key == "C")
        return true;
    const bool latin_letter = event.key.size() == 1 && ((event.key[0] >= 'a' && event.key[0] <= 'z') ||
                                                        (event.key[0] >= 'A' && event.key[0] <= 'Z'));
    return !latin_letter && event.code == "KeyC";
}

// The browser's own keys, which a page must leave to it: F5 reloads, F11 is full screen,
// F12 the developer's tools, and Alt with D, E or F its address bar and menus.
bool is_browsers_key(const KeyEvent& event)
{
    if (event.key == "F5" || event.key == "F11" || event.key == "F12")
        return true;
    return event.alt && !event.ctrl && (event.code == "KeyD" || event.code == "KeyE" || event.code == "KeyF");
}

}

MappedKey map_key_event(const KeyEvent& event)
{
    // Ctrl+C and the Pause/Break key are the break key, never a key.
    if (event.key == "Pause" || event.key == "Cancel" || (event.ctrl && !event.alt && is_ctrl_c(event)))
        return {KeyMeaning::Break, {}};
    // The system's own shortcuts (Cmd, the Windows key) stay the browser's.
    if (event.meta || is_browsers_key(event))
        return {};
    if (event.alt && !event.ctrl) {
        if (const auto alt_code = alt_key(event.code)) return pc_key(*alt_code);
    }
    if (const auto named = named_key(event.key, event.shift)) return pc_key(*named);
    const char32_t c = single_character(event.key);
    if (c == 0)
        return {};  // Shift, Control, Dead, Unidentified, ...
    // Ctrl with anything else stays the browser's (reload, print, find, zoom, ...); AltGr,
    // which some systems report as Ctrl+Alt, gives its character.
    if (event.ctrl && !event.alt)
        return {};
    if (c < 0x80) return pc_key(character(static_cast<std::uint8_t>(c)));
    if (const auto code = unicode_to_cp437(c)) return pc_key(character(*code));
    return {};
}

}
