#pragma once

// The 80x25 PC screen as Windows console cells.

#include <cstdint>

#include "host/host.h"

namespace phonsort::host::windows {

// The character a console cell shows for a code page 437 code, as UTF-16: the PC glyph,
// whatever the console's code page (0 is a blank).
wchar_t console_glyph(std::uint8_t code);

// The console attribute for a PC attribute byte. The low seven bits mean the same on both
// (foreground with intensity, background); bit 7, blink on the PC, would be a bright
// background on the console and is left out, so that the colours are the Linux host's.
std::uint16_t console_attribute(std::uint8_t attribute);

// The attribute of the console cells outside the 80x25 picture: grey on the border colour.
std::uint16_t border_attribute(std::uint8_t border);

}
