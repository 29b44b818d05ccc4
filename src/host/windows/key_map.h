#pragma once

// PC keys from Windows console key events: the same keys, with the same codes, that the
// Linux host decodes from a terminal's bytes.

#include <cstdint>
#include <optional>

#include "host/host.h"

namespace phonsort::host::windows {

// The parts of a KEY_EVENT_RECORD that decide the key.
struct KeyEvent {
    bool key_down = true;
    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    char16_t character = 0;          // uChar.UnicodeChar
    std::uint32_t control_state = 0;  // dwControlKeyState
};

enum class KeyMeaning {
    None,   // nothing for the program: a key release, a modifier on its own, an unknown key
    Key,    // a PC key
    Break,  // Ctrl+C or Ctrl+Break, where the console gives them as keys
};

struct MappedKey {
    KeyMeaning meaning = KeyMeaning::None;
    KeyString key;
};

// What one key event means. Keys without a character are told apart by their virtual-key
// code, falling back to the scan code where the console gives no virtual key.
MappedKey map_key_event(const KeyEvent& event);

}
