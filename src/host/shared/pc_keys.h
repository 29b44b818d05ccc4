#pragma once

// What every host's key reader shares: the letter keys' scan codes, and what one key event
// of the system's means to the program.

#include <array>
#include <cstdint>
#include <utility>

#include "host/host.h"

namespace phonsort::host {

// The scan codes of the letter keys A to Z, as Alt+letter gives them.
inline constexpr std::array<Scan, 26> kLetterScan = {
    Scan::AltA, Scan::AltB, Scan::AltC, Scan::AltD, Scan::AltE, Scan::AltF, Scan::AltG, Scan::AltH, Scan::AltI,
    Scan::AltJ, Scan::AltK, Scan::AltL, Scan::AltM, Scan::AltN, Scan::AltO, Scan::AltP, Scan::AltQ, Scan::AltR,
    Scan::AltS, Scan::AltT, Scan::AltU, Scan::AltV, Scan::AltW, Scan::AltX, Scan::AltY, Scan::AltZ,
};

enum class KeyMeaning {
    None,   // nothing for the program: a key release, a modifier on its own, an unknown key
    Key,    // a PC key
    Break,  // Ctrl+C or Ctrl+Break (Pause), where the system gives them as keys
};

struct MappedKey {
    KeyMeaning meaning = KeyMeaning::None;
    KeyString key;
};

// The key of a character code.
inline KeyString character(std::uint8_t code)
{
    return KeyString(1, static_cast<char>(code));
}

// A PC key, as a key map gives it.
inline MappedKey pc_key(KeyString value)
{
    return {KeyMeaning::Key, std::move(value)};
}

}
