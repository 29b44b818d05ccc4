#pragma once

// Text the user gave (an argument, a file or printer name) on its way to a terminal.

#include <cstddef>
#include <string_view>

namespace phonsort {

// The length of the UTF-8 character at the start of `text` when it is well formed and
// printable (not a C1 control), otherwise 0.
std::size_t printable_utf8_length(std::string_view text);

}
