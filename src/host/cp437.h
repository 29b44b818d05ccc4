#pragma once

// The PC character set (code page 437) as Unicode, for drawing the screen and the
// printed listing on a modern host.

#include <cstdint>
#include <optional>
#include <string>

namespace phonsort::host {

// The glyph a PC colour screen shows for a code: 1-31 and 127 are their pictures
// (smiley, card suits, arrows, house), 0 and 255 are blanks (U+0020 and U+00A0).
char32_t cp437_to_unicode(std::uint8_t code);

// The same glyph encoded as UTF-8 (one to three bytes).
std::string cp437_to_utf8(std::uint8_t code);

// A printable ASCII stand-in for a code, for hosts that cannot show Unicode: ASCII
// itself, accented letters as their base letter, lines and corners as - | + =, blocks
// as #, anything else as ?.
char cp437_to_ascii(std::uint8_t code);

// The code 128-255 whose glyph is the given character, if there is one; codes below
// 128 are left to the caller, because there a character and a control key collide.
std::optional<std::uint8_t> unicode_to_cp437(char32_t character);

}
