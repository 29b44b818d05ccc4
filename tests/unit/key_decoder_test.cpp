/*
 * Runs byte strings through a KeyDecoder and compares the keys it queues with tables of expected
 * ones. Complete encodings are tried whole and then byte by byte, while cut-off ones must be held
 * until time_passed resolves them. The last tests follow one decoder over several calls, where
 * bytes held by one call decide what the next one yields.
 */
#include "host/posix/key_decoder.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "host/cp437.h"

namespace phonsort::host::posix {
namespace {

using Keys = std::vector<KeyString>;

// An extended key is two characters, NUL and then the scan code. Codes over 127 keep their byte
// through the cast: 133 becomes 0x85.
KeyString ext(int scan) { return KeyString{'\0', static_cast<char>(scan)}; }
// A plain key is a string of one character, so its length alone tells it from an extended key.
KeyString chr(int code) { return KeyString(1, static_cast<char>(code)); }

// The queue is new at each call, so the result holds just the keys these bytes released; bytes
// still held stay in the decoder for the next call.
Keys feed(KeyDecoder& decoder, const std::string& bytes)
{
    std::deque<KeyString> queue;
    decoder.feed(bytes, queue);
    return Keys(queue.begin(), queue.end());
}

Keys time_passes(KeyDecoder& decoder)
{
    std::deque<KeyString> queue;
    decoder.time_passed(queue);
    return Keys(queue.begin(), queue.end());
}

struct KeyCase {
    const char* name;
    // A std::string rather than a C string, because the Ctrl+@ case is a single NUL byte, which
    // would end a C string at once.
    std::string bytes;
    Keys keys;
};

// Complete key encodings: each must give its keys at once, with nothing held back.
const std::vector<KeyCase> kCompleteKeys = {
    {"printable ASCII", "aZ 0~", {chr('a'), chr('Z'), chr(' '), chr('0'), chr('~')}},
    {"Enter as CR and as LF", "\r\n", {chr(13), chr(13)}},
    {"Backspace as DEL and as ^H", "\x7f\x08", {chr(8), chr(8)}},
    {"Tab", "\t", {chr(9)}},
    {"Ctrl+letters incl. ^S ^Q ^Z ^C", "\x01\x13\x11\x1a\x03", {chr(1), chr(19), chr(17), chr(26), chr(3)}},
    {"Ctrl+\\ and Ctrl+]", "\x1c\x1d", {chr(28), chr(29)}},
    {"Ctrl+@ is the PC's extended NUL", std::string(1, '\0'), {ext(3)}},
    {"arrows CSI", "\x1b[A\x1b[B\x1b[D\x1b[C", {ext(72), ext(80), ext(75), ext(77)}},
    {"arrows SS3", "\x1bOA\x1bOB\x1bOD\x1bOC", {ext(72), ext(80), ext(75), ext(77)}},
    {"arrows with modifiers", "\x1b[1;5A\x1b[1;2D", {ext(72), ext(75)}},
    {"Home and End CSI", "\x1b[H\x1b[F", {ext(71), ext(79)}},
    {"Home and End SS3", "\x1bOH\x1bOF", {ext(71), ext(79)}},
    {"Home and End numbered", "\x1b[1~\x1b[4~", {ext(71), ext(79)}},
    {"Home and End rxvt", "\x1b[7~\x1b[8~", {ext(71), ext(79)}},
    {"PgUp PgDn Ins Del", "\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {ext(73), ext(81), ext(82), ext(83)}},
    {"Delete with Ctrl", "\x1b[3;5~", {ext(83)}},
    {"F1-F4 SS3", "\x1bOP\x1bOQ\x1bOR\x1bOS", {ext(59), ext(60), ext(61), ext(62)}},
    {"F1-F4 with modifiers", "\x1b[1;2P\x1bO5S", {ext(59), ext(62)}},
    {"F1-F5 Linux console", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", {ext(59), ext(60), ext(61), ext(62), ext(63)}},
    {"F1-F5 numbered", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", {ext(59), ext(60), ext(61), ext(62), ext(63)}},
    {"F6-F10 numbered", "\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", {ext(64), ext(65), ext(66), ext(67), ext(68)}},
    {"F11 and F12", "\x1b[23~\x1b[24~", {ext(133), ext(134)}},
    {"F5 rxvt with Ctrl", "\x1b[15^", {ext(63)}},
    {"keypad centre", "\x1b[E\x1b[G\x1bOE", {ext(76), ext(76), ext(76)}},
    {"Shift+Tab", "\x1b[Z", {ext(15)}},
    {"application keypad", "\x1bOM\x1bOp\x1bOy\x1bOk", {chr(13), chr('0'), chr('9'), chr('+')}},
    {"Alt+letters", "\x1b" "a" "\x1b" "A" "\x1b" "q" "\x1b" "z" "\x1b" "m",
     {ext(30), ext(30), ext(16), ext(44), ext(50)}},
    {"Alt+digits, minus, equals", "\x1b" "1" "\x1b" "9" "\x1b" "0" "\x1b-\x1b=",
     {ext(120), ext(128), ext(129), ext(130), ext(131)}},
    {"Esc before a key of its own", "\x1b\r", {chr(27), chr(13)}},
    {"UTF-8 with a PC code", "\xc3\xa9\xc3\x84\xe2\x95\x94\xc2\xa0", {chr(0x82), chr(0x8E), chr(0xC9), chr(0xFF)}},
    {"UTF-8 without a PC code is ignored", "\xe2\x82\xac" "x" "\xf0\x9f\x98\x80" "y", {chr('x'), chr('y')}},
    {"malformed UTF-8 is skipped", "\xff" "a" "\xc3" "b" "\x80" "c" "\xe0\x80\x80" "d",
     {chr('a'), chr('b'), chr('c'), chr('d')}},
    {"unknown sequences are dropped", "\x1b[99~\x1b[?1;2c\x1b[5$q\x1bOz" "k", {chr('k')}},
    {"typed ahead, in order", "ab\x1b[Ac\x1bOP\r", {chr('a'), chr('b'), ext(72), chr('c'), ext(59), chr(13)}},
};

TEST(KeyDecoder, CompleteEncodingsGiveTheirKeysAtOnce)
{
    for (const auto& c : kCompleteKeys) {
        KeyDecoder decoder;
        EXPECT_EQ(feed(decoder, c.bytes), c.keys) << c.name;
        // Matching keys are not enough: a leftover byte would change the meaning of the next key
        // typed.
        EXPECT_FALSE(decoder.holding()) << c.name;
    }
}

TEST(KeyDecoder, BytesArrivingOneByOneGiveTheSameKeys)
{
    for (const auto& c : kCompleteKeys) {
        KeyDecoder decoder;
        Keys keys;
        for (char byte : c.bytes) {
            // No time passes between the bytes, so an Esc waits for its successors: for ESC [ A
            // the first two calls give nothing and the third gives ext(72).
            for (auto& key : feed(decoder, std::string(1, byte))) keys.push_back(key);
        }
        EXPECT_EQ(keys, c.keys) << c.name;
    }
}

TEST(KeyDecoder, EveryHighPcGlyphTypedAsUtf8GivesItsCode)
{
    // The counter is an int because a std::uint8_t would wrap from 0xFF to 0 and the loop would
    // never end.
    for (int code = 0x80; code <= 0xFF; ++code) {
        KeyDecoder decoder;
        const auto byte = static_cast<std::uint8_t>(code);
        EXPECT_EQ(feed(decoder, cp437_to_utf8(byte)), Keys{chr(code)}) << code;
    }
}

// Cut-off input waits for more bytes; when the terminal stays silent it resolves.
const std::vector<KeyCase> kHeldUntilTimePasses = {
    {"lone Esc", "\x1b", {chr(27)}},
    {"Esc Esc", "\x1b\x1b", {chr(27), chr(27)}},
    {"Esc [ is Esc and [", "\x1b[", {chr(27), chr('[')}},
    {"Esc O is Alt+O", "\x1bO", {ext(24)}},
    {"cut-off CSI is dropped", "\x1b[1;", {}},
    {"cut-off Linux function key is dropped", "\x1b[[", {}},
    {"cut-off UTF-8 is dropped", "\xe2\x95", {}},
    {"keys before the lone Esc stay first", "x\x1b", {chr('x'), chr(27)}},
};

TEST(KeyDecoder, HeldInputResolvesWhenTimePasses)
{
    for (const auto& c : kHeldUntilTimePasses) {
        KeyDecoder decoder;
        Keys keys = feed(decoder, c.bytes);
        EXPECT_TRUE(decoder.holding()) << c.name;
        // Keys from both steps are joined before the comparison: for "x" and Esc, the x may come
        // at once and the Esc follows when time passes.
        for (auto& key : time_passes(decoder)) keys.push_back(key);
        EXPECT_EQ(keys, c.keys) << c.name;
        EXPECT_FALSE(decoder.holding()) << c.name;
        // An Esc still held here would join the z and give Alt+Z, ext(44), instead of the plain
        // letter.
        EXPECT_EQ(feed(decoder, "z"), Keys{chr('z')}) << c.name << ": decoding goes on afterwards";
    }
}

TEST(KeyDecoder, SequenceCompletedBeforeTheDelayIsOneKey)
{
    KeyDecoder decoder;
    EXPECT_TRUE(feed(decoder, "\x1b").empty());
    EXPECT_TRUE(feed(decoder, "[1").empty());
    // The three pieces add up to ESC [ 1 5 ~, which is F5. The silence afterwards must not release
    // the Esc a second time as a key of its own.
    EXPECT_EQ(feed(decoder, "5~"), Keys{ext(63)});
    EXPECT_TRUE(time_passes(decoder).empty());
}

TEST(KeyDecoder, TimePassingWithNothingHeldGivesNothing)
{
    KeyDecoder decoder;
    EXPECT_TRUE(time_passes(decoder).empty());
    EXPECT_EQ(feed(decoder, "a"), Keys{chr('a')});
    // A key already delivered is not repeated by a later silence.
    EXPECT_TRUE(time_passes(decoder).empty());
}

TEST(KeyDecoder, EndlessSequenceIsDroppedInsteadOfHeldForever)
{
    KeyDecoder decoder;
    EXPECT_TRUE(feed(decoder, "\x1b[" + std::string(100, '1')).empty());
    // The tilde would end a sequence still being held and vanish with it; arriving as a plain key,
    // it proves the sequence was given up before. The extra parentheses keep the macro from
    // splitting its argument at the comma inside the braces.
    EXPECT_EQ(feed(decoder, "~q"), (Keys{chr('~'), chr('q')}));
    EXPECT_FALSE(decoder.holding());
}

}
}
