/*
 * Feeds terminal bytes to the key decoder and checks the key strings that come out. Two tables
 * drive most of the tests: encodings that must resolve at once, fed whole and then byte by byte,
 * and cut-off input that resolves when time is said to have passed. The keys are collected in
 * order from a queue, and holding() tells whether the decoder still keeps bytes back. Table cases
 * get a fresh decoder, so nothing held by one case reaches the next.
 */
#include "host/posix/key_decoder.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "host/cp437.h"

namespace phonsort::host::posix {
namespace {

using Keys = std::vector<KeyString>;

KeyString ext(Scan scan) { return extended_key(scan); }
// Codes from 0x80 up may turn negative where char is signed, but the byte keeps its pattern: 0x82
// is still compared as 0x82.
KeyString chr(int code) { return KeyString(1, static_cast<char>(code)); }

// The queue is new on every call, so the result holds just the keys these bytes completed.
// Unfinished input stays in the decoder and shows up in a later call.
Keys feed(KeyDecoder& decoder, const std::string& bytes)
{
    std::deque<KeyString> queue;
    decoder.feed(bytes, queue);
    return Keys(queue.begin(), queue.end());
}

// Tells the decoder that the terminal stayed silent. No real time goes by, so the tests do not
// depend on a clock.
Keys time_passes(KeyDecoder& decoder)
{
    std::deque<KeyString> queue;
    decoder.time_passed(queue);
    return Keys(queue.begin(), queue.end());
}

// The bytes are a std::string and not a C string because a NUL is itself a key here; the Ctrl+@
// case builds its one byte by count, since a literal would end at it.
struct KeyCase {
    const char* name;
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
    {"Ctrl+@ is the PC's extended NUL", std::string(1, '\0'), {ext(Scan::CtrlAt)}},
    {"arrows CSI", "\x1b[A\x1b[B\x1b[D\x1b[C", {ext(Scan::Up), ext(Scan::Down), ext(Scan::Left), ext(Scan::Right)}},
    {"arrows SS3", "\x1bOA\x1bOB\x1bOD\x1bOC", {ext(Scan::Up), ext(Scan::Down), ext(Scan::Left), ext(Scan::Right)}},
    {"arrows with modifiers", "\x1b[1;5A\x1b[1;2D", {ext(Scan::Up), ext(Scan::Left)}},
    {"Home and End CSI", "\x1b[H\x1b[F", {ext(Scan::Home), ext(Scan::End)}},
    {"Home and End SS3", "\x1bOH\x1bOF", {ext(Scan::Home), ext(Scan::End)}},
    {"Home and End numbered", "\x1b[1~\x1b[4~", {ext(Scan::Home), ext(Scan::End)}},
    {"Home and End rxvt", "\x1b[7~\x1b[8~", {ext(Scan::Home), ext(Scan::End)}},
    {"PgUp PgDn Ins Del", "\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {ext(Scan::PageUp), ext(Scan::PageDown), ext(Scan::Insert), ext(Scan::Delete)}},
    {"Delete with Ctrl", "\x1b[3;5~", {ext(Scan::Delete)}},
    {"F1-F4 SS3", "\x1bOP\x1bOQ\x1bOR\x1bOS", {ext(Scan::F1), ext(Scan::F2), ext(Scan::F3), ext(Scan::F4)}},
    {"F1-F4 with modifiers", "\x1b[1;2P\x1bO5S", {ext(Scan::F1), ext(Scan::F4)}},
    {"F1-F5 Linux console", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", {ext(Scan::F1), ext(Scan::F2), ext(Scan::F3), ext(Scan::F4), ext(Scan::F5)}},
    {"F1-F5 numbered", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", {ext(Scan::F1), ext(Scan::F2), ext(Scan::F3), ext(Scan::F4), ext(Scan::F5)}},
    {"F6-F10 numbered", "\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", {ext(Scan::F6), ext(Scan::F7), ext(Scan::F8), ext(Scan::F9), ext(Scan::F10)}},
    {"F11 and F12", "\x1b[23~\x1b[24~", {ext(Scan::F11), ext(Scan::F12)}},
    {"F5 rxvt with Ctrl", "\x1b[15^", {ext(Scan::F5)}},
    {"keypad centre", "\x1b[E\x1b[G\x1bOE", {ext(Scan::Centre), ext(Scan::Centre), ext(Scan::Centre)}},
    {"Shift+Tab", "\x1b[Z", {ext(Scan::BackTab)}},
    {"application keypad", "\x1bOM\x1bOp\x1bOy\x1bOk", {chr(13), chr('0'), chr('9'), chr('+')}},
    {"Alt+letters", "\x1b" "a" "\x1b" "A" "\x1b" "q" "\x1b" "z" "\x1b" "m",
     {ext(Scan::AltA), ext(Scan::AltA), ext(Scan::AltQ), ext(Scan::AltZ), ext(Scan::AltM)}},
    {"Alt+digits, minus, equals", "\x1b" "1" "\x1b" "9" "\x1b" "0" "\x1b-\x1b=",
     {ext(Scan::Alt1), ext(Scan::Alt9), ext(Scan::Alt0), ext(Scan::AltMinus), ext(Scan::AltEquals)}},
    {"Esc before a key of its own", "\x1b\r", {chr(27), chr(13)}},
    {"UTF-8 with a PC code", "\xc3\xa9\xc3\x84\xe2\x95\x94\xc2\xa0", {chr(0x82), chr(0x8E), chr(0xC9), chr(0xFF)}},
    {"UTF-8 without a PC code is ignored", "\xe2\x82\xac" "x" "\xf0\x9f\x98\x80" "y", {chr('x'), chr('y')}},
    {"malformed UTF-8 is skipped", "\xff" "a" "\xc3" "b" "\x80" "c" "\xe0\x80\x80" "d",
     {chr('a'), chr('b'), chr('c'), chr('d')}},
    {"unknown sequences are dropped", "\x1b[99~\x1b[?1;2c\x1b[5$q\x1bOz" "k", {chr('k')}},
    {"typed ahead, in order", "ab\x1b[Ac\x1bOP\r", {chr('a'), chr('b'), ext(Scan::Up), chr('c'), ext(Scan::F1), chr(13)}},
};

// The names stand for the PC keyboard's scan codes: the first and last of every run.
static_assert(Scan::CtrlAt == Scan{3} && Scan::BackTab == Scan{15});
// Both ends of a run are pinned so that index arithmetic works: Q to P is ten keys, and 16 + 9 =
// 25.
static_assert(Scan::AltQ == Scan{16} && Scan::AltP == Scan{25} && Scan::AltA == Scan{30} && Scan::AltL == Scan{38});
static_assert(Scan::AltZ == Scan{44} && Scan::AltM == Scan{50} && Scan::F1 == Scan{59} && Scan::F10 == Scan{68});
static_assert(Scan::Home == Scan{71} && Scan::PageUp == Scan{73} && Scan::Left == Scan{75} && Scan::Right == Scan{77});
// The digit 0 sits after 9, as on the keyboard: 120 + 9 = 129.
static_assert(Scan::End == Scan{79} && Scan::Delete == Scan{83} && Scan::Alt1 == Scan{120} && Scan::Alt0 == Scan{129});
// F11 does not follow on from F10 at 68, so it cannot be counted up from F1.
static_assert(Scan::AltEquals == Scan{131} && Scan::F11 == Scan{133} && Scan::F12 == Scan{134});

TEST(KeyDecoder, CompleteEncodingsGiveTheirKeysAtOnce)
{
    for (const auto& c : kCompleteKeys) {
        KeyDecoder decoder;
        EXPECT_EQ(feed(decoder, c.bytes), c.keys) << c.name;
        // Right keys alone would not reveal a byte still kept back.
        EXPECT_FALSE(decoder.holding()) << c.name;
    }
}

// Every prefix of a sequence has to survive between calls: Esc and [ give nothing, then A gives
// Up. No time passes in between, so the Esc is not taken for a key.
TEST(KeyDecoder, BytesArrivingOneByOneGiveTheSameKeys)
{
    for (const auto& c : kCompleteKeys) {
        KeyDecoder decoder;
        Keys keys;
        for (char byte : c.bytes) {
            for (auto& key : feed(decoder, std::string(1, byte))) keys.push_back(key);
        }
        EXPECT_EQ(keys, c.keys) << c.name;
    }
}

TEST(KeyDecoder, EveryAltLetterGivesTheScanCodeOfItsKeyboardPosition)
{
    // The PC numbers its letter keys row by row, from the left. Esc O waits to see whether
    // it starts a sequence, so every key is given the time to resolve.
    const std::pair<const char*, int> rows[] = {{"qwertyuiop", 16}, {"asdfghjkl", 30}, {"zxcvbnm", 44}};
    // The scan code is the row's first code plus the letter's index: p is index 9 in the first
    // row, so 16 + 9 = 25.
    for (const auto& [letters, first_scan] : rows) {
        for (int i = 0; letters[i] != '\0'; ++i) {
            const Keys expected{ext(static_cast<Scan>(first_scan + i))};
            // Both cases of the letter must give the same scan code.
            for (const char letter : {letters[i], static_cast<char>(letters[i] - 'a' + 'A')}) {
                KeyDecoder decoder;
                Keys keys = feed(decoder, std::string{'\x1b', letter});
                // Capital O is the letter that needs this. A letter that resolved in feed must add
                // nothing here, or the list would be too long.
                for (auto& key : time_passes(decoder)) keys.push_back(key);
                EXPECT_EQ(keys, expected) << letter;
            }
        }
    }
}

TEST(KeyDecoder, EveryHighPcGlyphTypedAsUtf8GivesItsCode)
{
    // The counter is an int because a byte would wrap from 0xFF to 0 and the loop would not end.
    for (int code = 0x80; code <= 0xFF; ++code) {
        KeyDecoder decoder;
        const auto byte = static_cast<std::uint8_t>(code);
        // A round trip through the host's own table: two codes sharing one glyph could not both
        // come back.
        EXPECT_EQ(feed(decoder, cp437_to_utf8(byte)), Keys{chr(code)}) << code;
    }
}

// Cut-off input waits for more bytes; when the terminal stays silent it resolves.
const std::vector<KeyCase> kHeldUntilTimePasses = {
    {"lone Esc", "\x1b", {chr(27)}},
    {"Esc Esc", "\x1b\x1b", {chr(27), chr(27)}},
    {"Esc [ is Esc and [", "\x1b[", {chr(27), chr('[')}},
    {"Esc O is Alt+O", "\x1bO", {ext(Scan::AltO)}},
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
        // Holding does not mean that no key came out: for x and Esc, the x is already in keys.
        EXPECT_TRUE(decoder.holding()) << c.name;
        for (auto& key : time_passes(decoder)) keys.push_back(key);
        EXPECT_EQ(keys, c.keys) << c.name;
        EXPECT_FALSE(decoder.holding()) << c.name;
        // The old Esc must be forgotten: a z joined to it would be Alt+Z, and a z after a dropped
        // CSI could be swallowed as its end.
        EXPECT_EQ(feed(decoder, "z"), Keys{chr('z')}) << c.name << ": decoding goes on afterwards";
    }
}

TEST(KeyDecoder, SequenceCompletedBeforeTheDelayIsOneKey)
{
    KeyDecoder decoder;
    EXPECT_TRUE(feed(decoder, "\x1b").empty());
    EXPECT_TRUE(feed(decoder, "[1").empty());
    // The three pieces join to Esc [ 1 5 ~, which is F5.
    EXPECT_EQ(feed(decoder, "5~"), Keys{ext(Scan::F5)});
    // The Esc that opened the sequence must not turn up late as a key.
    EXPECT_TRUE(time_passes(decoder).empty());
}

TEST(KeyDecoder, TimePassingWithNothingHeldGivesNothing)
{
    KeyDecoder decoder;
    EXPECT_TRUE(time_passes(decoder).empty());
    EXPECT_EQ(feed(decoder, "a"), Keys{chr('a')});
    EXPECT_TRUE(time_passes(decoder).empty());
}

TEST(KeyDecoder, EndlessSequenceIsDroppedInsteadOfHeldForever)
{
    KeyDecoder decoder;
    EXPECT_TRUE(feed(decoder, "\x1b[" + std::string(100, '1')).empty());
    // The decoder gave up within the hundred digits, so ~ is an ordinary character again and not
    // the end of the sequence. The extra parentheses keep the macro from splitting its arguments
    // at the comma.
    EXPECT_EQ(feed(decoder, "~q"), (Keys{chr('~'), chr('q')}));
    EXPECT_FALSE(decoder.holding());
}

}
}
