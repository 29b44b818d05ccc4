#pragma once

// PC keys from a browser's keydown events: the same keys, with the same codes, that the
// other hosts give.

#include <string>

#include "host/host.h"

namespace phonsort::host::web {

// The parts of a KeyboardEvent that decide the key.
struct KeyEvent {
    std::string key;   // KeyboardEvent.key: "a", "Enter", "F1", "ArrowUp", "é", ...
    std::string code;  // KeyboardEvent.code: "KeyA", "Digit1", ... (the key's place, whatever the layout)
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool meta = false;
};

enum class KeyMeaning {
    None,   // nothing for the program: a modifier on its own, an unknown key; the browser keeps it
    Key,    // a PC key
    Break,  // Ctrl+C or the Pause/Break key
};

struct MappedKey {
    KeyMeaning meaning = KeyMeaning::None;
    KeyString key;
};

MappedKey map_key_event(const KeyEvent& event);

}
