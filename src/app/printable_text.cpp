#include "app/printable_text.h"

#include <cstdint>

#include "host/utf8.h"

namespace phonsort {

namespace {

// The characters that set the direction of the text after them (Bidi_Control): the
// Arabic letter mark, the left-to-right and right-to-left marks, the embeddings, overrides
// and isolates, and the ends of those.
bool is_bidirectional_control(char32_t character)
{
    return character == 0x061Cu || character == 0x200Eu || character == 0x200Fu ||
           (character >= 0x202Au && character <= 0x202Eu) || (character >= 0x2066u && character <= 0x2069u);
}

}

std::size_t printable_utf8_length(std::string_view text)
{
    if (text.empty())
        return 0;
    const host::Utf8Character read = host::read_utf8(text);
    // Below U+00A0: ASCII, which is not the question here, or a C1 control.
    if (!read.character || *read.character < 0xA0u || is_bidirectional_control(*read.character))
        return 0;
    return read.length;
}

std::string printable_text(std::string_view text, std::size_t most)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        // Tested between characters, so no character or escape is split and the result may run
        // past the limit: with `most` 4, "abc" and a byte 07 give abc\x07, and "..." follows only
        // if more input is left.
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
