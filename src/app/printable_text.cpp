#include "app/printable_text.h"

#include <cstdint>

namespace phonsort {

std::size_t printable_utf8_length(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u)
            return 0;
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    const std::uint32_t smallest = length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u;
    if (code < smallest || code > 0x10FFFFu || (code >= 0xD800u && code <= 0xDFFFu) || code < 0xA0u)
        return 0;
    return length;
}

std::string printable_text(std::string_view text, std::size_t most)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        if (shown.size() >= most) {
            shown += "...";
            break;
        }
        const auto byte = static_cast<std::uint8_t>(text[at]);
        const bool ambiguous = byte == '\\' && at + 1 < text.size() && text[at + 1] == 'x';
        if (byte >= 0x20 && byte < 0x7F && !ambiguous) {
            shown += text[at++];
        } else if (const std::size_t length = byte >= 0x80 ? printable_utf8_length(text.substr(at)) : 0) {
            shown.append(text.substr(at, length));
            at += length;
        } else {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0x0F];
            ++at;
        }
    }
    return shown;
}

}
