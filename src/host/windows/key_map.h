#pragma once

// PC keys from Windows console key events: the same keys, with the same codes, that the
// Linux host decodes from a terminal's bytes.

#include <cstdint>
#include <optional>

#include "host/host.h"
#include "host/shared/pc_keys.h"

namespace phonsort::host::windows {

// The parts of a KEY_EVENT_RECORD that decide the key.
struct KeyEvent {
    bool key_down = true;
    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    char16_t character = 0;          // uChar.UnicodeChar
    std::uint32_t control_state = 0;  // dwControlKeyState
};

using host::KeyMeaning;
using host::MappedKey;

// What one key event means. Keys without a character are told apart by their virtual-key
// code, falling back to the scan code where the console gives no virtual key.
MappedKey map_key_event(const KeyEvent& event);

}
