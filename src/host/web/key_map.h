#pragma once

// PC keys from a browser's keydown events: the same keys, with the same codes, that the
// other hosts give.

#include <string>

#include "host/host.h"
#include "host/shared/pc_keys.h"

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

// A key that means nothing to the program (KeyMeaning::None) the browser keeps.
using host::KeyMeaning;
using host::MappedKey;

MappedKey map_key_event(const KeyEvent& event);

}
