#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace phonsort::host::posix {

// Turns what a terminal sends for key presses into PC keys. Every common encoding is
// understood at once, whatever the terminal's entry says: CSI and SS3 cursor keys, the
// Linux console's function keys, xterm's and rxvt's numbered keys with or without
// modifiers, Alt as a leading Esc, and UTF-8 characters that the PC character set has.
class KeyDecoder {
public:
    // How long a lone Esc waits for the rest of a sequence before it counts as the Esc key.
    static constexpr std::chrono::milliseconds kEscapeDelay{40};

    // Decodes the bytes and appends the complete keys; an unfinished escape sequence or
    // UTF-8 character is held for the next call.
    void feed(std::string_view bytes, std::deque<KeyString>& keys);
    // The terminal stayed silent for kEscapeDelay: whatever is held is resolved now
    // (a lone Esc is the Esc key, a cut-off sequence is dropped).
    void time_passed(std::deque<KeyString>& keys);
    // True while bytes are held that wait for more bytes or for time_passed.
    bool holding() const { return !held_.empty(); }

private:
    struct Step {
        std::size_t length;  // bytes taken from the front, at least 1
        KeyString key;       // empty when the bytes give no key
    };
    static std::optional<Step> decode_one(std::string_view bytes, bool timed_out);
    static std::optional<Step> decode_escape(std::string_view bytes, bool timed_out);
    static std::optional<Step> decode_utf8(std::string_view bytes, bool timed_out);
    void decode_held(std::deque<KeyString>& keys, bool timed_out);

    std::string held_;
};

}
