#include "host/posix/key_decoder.h"

#include <array>
#include <cstdint>

#include "host/cp437.h"
#include "host/shared/pc_keys.h"
#include "host/utf8.h"

namespace phonsort::host::posix {
namespace {

constexpr char kEsc = '\x1b';
// Longest escape sequence worth waiting for; anything longer is noise and is dropped.
constexpr std::size_t kMaxSequence = 32;

// The key `offset` places after `first` in a run of scan codes (F1 to F10, Alt+1 to Alt+0).
KeyString key_in_run(Scan first, int offset)
{
    return extended_key(static_cast<Scan>(static_cast<int>(first) + offset));
}

std::optional<KeyString> alt_key(char c)
{
    if (c >= 'a' && c <= 'z') return extended_key(kLetterScan[c - 'a']);
    if (c >= 'A' && c <= 'Z') return extended_key(kLetterScan[c - 'A']);
    if (c >= '1' && c <= '9') return key_in_run(Scan::Alt1, c - '1');
    if (c == '0') return extended_key(Scan::Alt0);
    if (c == '-') return extended_key(Scan::AltMinus);
    if (c == '=') return extended_key(Scan::AltEquals);
    return std::nullopt;
}

KeyString plain_key(std::uint8_t byte)
{
    switch (byte) {
    case 0x00: return extended_key(Scan::CtrlAt);
    case 0x0A: return character(kCarriageReturn);
    case 0x7F: return character(8);
    default: return character(byte);
    }
}

// The numbered keys of xterm, rxvt and the Linux console: ESC [ n ~.
KeyString numbered_key(int number)
{
    switch (number) {
    case 1: case 7: return extended_key(Scan::Home);
    case 2: return extended_key(Scan::Insert);
    case 3: return extended_key(Scan::Delete);
    case 4: case 8: return extended_key(Scan::End);
    case 5: return extended_key(Scan::PageUp);
    case 6: return extended_key(Scan::PageDown);
    case 11: case 12: case 13: case 14: case 15: return key_in_run(Scan::F1, number - 11);
    case 17: case 18: case 19: case 20: case 21: return key_in_run(Scan::F6, number - 17);
    case 23: return extended_key(Scan::F11);
    case 24: return extended_key(Scan::F12);
    default: return {};
    }
}

// Keys whose sequences end in a letter, after CSI or SS3; modifiers are ignored.
KeyString lettered_key(char final)
{
    switch (final) {
    case 'A': return extended_key(Scan::Up);
    case 'B': return extended_key(Scan::Down);
    case 'C': return extended_key(Scan::Right);
    case 'D': return extended_key(Scan::Left);
    case 'E': case 'G': return extended_key(Scan::Centre);
    case 'F': return extended_key(Scan::End);
    case 'H': return extended_key(Scan::Home);
    case 'P': case 'Q': case 'R': case 'S': return key_in_run(Scan::F1, final - 'P');
    case 'Z': return extended_key(Scan::BackTab);
    default: return {};
    }
}

// The keypad in application mode: ESC O followed by a letter for each key.
KeyString keypad_key(char final)
{
    if (final == 'M') return character(13);
    if (final == 'X') return character('=');
    if (final >= 'j' && final <= 'y') {
        static constexpr char kKeypad[] = "*+,-./0123456789";
        return character(static_cast<std::uint8_t>(kKeypad[final - 'j']));
    }
    return lettered_key(final);
}

bool is_parameter(char c) { return c >= 0x30 && c <= 0x3F; }
bool is_intermediate(char c) { return c >= 0x20 && c <= 0x2F; }
bool is_final(char c) { return c >= 0x40 && c <= 0x7E; }

KeyString csi_key(std::string_view parameters, std::string_view intermediates, char final)
{
    if (!intermediates.empty()) return {};
    if (!parameters.empty() && (parameters[0] < '0' || parameters[0] > ';')) return {};  // private
    int first = 0;
    for (char c : parameters) {
        if (c < '0' || c > '9') break;
        first = first * 10 + (c - '0');
        if (first > 1000) return {};
    }
    // rxvt ends the numbered keys with ^ for Ctrl and @ for Ctrl+Shift.
    if (final == '~' || final == '^' || final == '@') return numbered_key(first);
    return lettered_key(final);
}

}

void KeyDecoder::feed(std::string_view bytes, std::deque<KeyString>& keys)
{
    held_.append(bytes);
    decode_held(keys, false);
}

void KeyDecoder::time_passed(std::deque<KeyString>& keys)
{
    decode_held(keys, true);
}

void KeyDecoder::decode_held(std::deque<KeyString>& keys, bool timed_out)
{
    std::size_t position = 0;
    while (position < held_.size()) {
        const auto step = decode_one(std::string_view(held_).substr(position), timed_out);
        if (!step) break;
        if (!step->key.empty()) keys.push_back(step->key);
        position += step->length;
    }
    held_.erase(0, position);
}

std::optional<KeyDecoder::Step> KeyDecoder::decode_one(std::string_view bytes, bool timed_out)
{
    const auto first = static_cast<std::uint8_t>(bytes[0]);
    if (first == kEsc) return decode_escape(bytes, timed_out);
    if (first < 0x80) return Step{1, plain_key(first)};
    return decode_utf8(bytes, timed_out);
}

std::optional<KeyDecoder::Step> KeyDecoder::decode_escape(std::string_view bytes, bool timed_out)
{
    const Step lone_escape{1, character(27)};
    if (bytes.size() == 1) {
        if (timed_out) return lone_escape;
        return std::nullopt;
    }
    const char second = bytes[1];
    if (second == '[' || second == 'O') {
        std::size_t i = 2;
        // The Linux console's F1 to F5: ESC [ [ A..E.
        if (second == '[' && i < bytes.size() && bytes[i] == '[') {
            if (bytes.size() == 3) {
                if (timed_out) return Step{3, {}};
                return std::nullopt;
            }
            const char final = bytes[3];
            if (final >= 'A' && final <= 'E') return Step{4, key_in_run(Scan::F1, final - 'A')};
            return Step{4, {}};
        }
        const std::size_t parameters_start = i;
        while (i < bytes.size() && is_parameter(bytes[i])) ++i;
        const std::size_t intermediates_start = i;
        while (i < bytes.size() && is_intermediate(bytes[i])) ++i;
        if (i == bytes.size()) {
            if (i == 2 && timed_out) {
                // Nothing followed: Alt+[ is Esc and [, Alt+O is a letter like any other.
                if (second == 'O') return Step{2, *alt_key('O')};
                return lone_escape;
            }
            if (timed_out || i > kMaxSequence) return Step{i, {}};
            return std::nullopt;
        }
        const char final = bytes[i];
        if (!is_final(final)) return Step{i, {}};
        const auto parameters = bytes.substr(parameters_start, intermediates_start - parameters_start);
        const auto intermediates = bytes.substr(intermediates_start, i - intermediates_start);
        if (second == 'O') {
            if (!intermediates.empty()) return Step{i + 1, {}};
            return Step{i + 1, keypad_key(final)};
        }
        return Step{i + 1, csi_key(parameters, intermediates, final)};
    }
    if (const auto alt = alt_key(second)) return Step{2, *alt};
    return lone_escape;  // Esc followed by something that is a key of its own
}

std::optional<KeyDecoder::Step> KeyDecoder::decode_utf8(std::string_view bytes, bool timed_out)
{
    const Utf8Character read = read_utf8(bytes);
    // The rest of a character cut off at the end of a read may still come.
    if (read.cut && !timed_out) return std::nullopt;
    if (!read.character) return Step{read.length, {}};
    if (const auto code = unicode_to_cp437(*read.character)) return Step{read.length, character(*code)};
    return Step{read.length, {}};
}

}
