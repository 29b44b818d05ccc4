#pragma once

// One UTF-8 character read from the start of a text: for the keys a terminal sends and for
// the texts a user gave, shown on a terminal. Header-only, so that the core and every host
// read UTF-8 by this one rule.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace phonsort::host {

struct Utf8Character {
    // The bytes it takes: the whole character, or as far as it was good (at least 1).
    std::size_t length = 1;
    // Empty when the bytes are no character: not a lead byte, a byte that does not
    // continue it, an overlong form, a surrogate, beyond U+10FFFF, or cut off (below).
    std::optional<char32_t> character;
    // The text ends inside the character: more bytes may yet come.
    bool cut = false;
};

// Reads the character at the start of a text that is not empty.
inline Utf8Character read_utf8(std::string_view text)
{
    const auto lead = static_cast<std::uint8_t>(text[0]);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) return {1, lead, false};
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return {1, std::nullopt, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i == text.size()) return {i, std::nullopt, true};
        const auto next = static_cast<std::uint8_t>(text[i]);
        if ((next & 0xC0u) != 0x80u) return {i, std::nullopt, false};
        value = (value << 6) | (next & 0x3Fu);
    }
    const char32_t smallest = length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u;
    if (value < smallest || value > 0x10FFFFu || (value >= 0xD800u && value <= 0xDFFFu))
        return {length, std::nullopt, false};
    return {length, value, false};
}

}
