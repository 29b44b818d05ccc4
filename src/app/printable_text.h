#pragma once

// Text the user gave (an argument, a file or printer name) on its way to a terminal.

#include <cstddef>
#include <string>
#include <string_view>

namespace phonsort {

// The length of the UTF-8 character at the start of `text` when it is well formed and
// printable (not a C1 control, nor a bidirectional control, which would turn around what
// a reader sees of the text after it), otherwise 0.
std::size_t printable_utf8_length(std::string_view text);

// The text as it may be shown on a terminal without acting there: printable ASCII and
// printable UTF-8 characters as they are; control characters (C0, DEL, C1 and the
// bidirectional controls as UTF-8 writes them) and every byte that is not part of a UTF-8 character (a lone 0x9B starts a control
// sequence on a terminal that reads bytes) as \xNN, in capitals. A backslash before an "x"
// is written \x5C, so that every \x shown is an escape; other backslashes (a Windows path)
// stay as they are. Past `most` bytes shown, the rest is cut and "..." stands for it.
std::string printable_text(std::string_view text, std::size_t most = std::string_view::npos);

}
