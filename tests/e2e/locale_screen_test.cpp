// The screen in a locale that is not UTF-8: only printable ASCII on the screen; and the
// code page 437 glyphs themselves in a UTF-8 locale.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "process_checks.h"
#include "scratch_folder.h"
#include "screen_checks.h"
#include "tmux_session.h"

namespace phonsort::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A name with code page 437 bytes whose glyphs are an arrow (0x1B, also the escape control
// code), e acute (0x82) and a full block (0xDB). A letter follows the escape byte, so that
// the byte sent raw would start an escape sequence and swallow it.
const std::string kOddName = "Caf\x82 \x1Bx Block\xDB";
constexpr int kOddBytes[] = {3, 5, 13};  // positions of the bytes without an ASCII glyph

// Record 1 has a longer name, so the name sort exchanges it with the odd name in record 2:
// the odd name is the last entry read and the last one exchanged.
Bytes odd_name_directory(const fs::path& path) {
    Bytes file;
    append(file, record(RecordFields("Zenith Long Distance BBS", "555-0190")));
    append(file, record(RecordFields(kOddName, "555-0191")));
    for (int i = 2; i < kMaxEntries; ++i) append(file, dash_slot());
    write_bytes(path, file);
    return file;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char ch : text) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

// Everything the program sent to its terminal, recorded by script(1) between the program
// and tmux; script's own first and last lines are dropped.
std::optional<std::string> program_output(const fs::path& typescript) {
    std::string text = to_string(read_bytes(typescript));
    const auto first_line_end = text.find('\n');
    const auto footer = text.rfind("\nScript done");
    if (first_line_end == std::string::npos || footer == std::string::npos || footer < first_line_end) {
        return std::nullopt;
    }
    return text.substr(first_line_end + 1, footer - first_line_end - 1);
}

// Every byte is part of a well-formed control sequence, a line or cursor control, or text:
// printable ASCII, or (in a UTF-8 locale) well-formed UTF-8. Gives what is wrong, if anything.
std::optional<std::string> raw_bytes_in(const std::string& stream, bool utf8) {
    auto at = [&](std::size_t i) -> unsigned char {
        return i < stream.size() ? static_cast<unsigned char>(stream[i]) : static_cast<unsigned char>(0);
    };
    auto context = [&](std::size_t i) {
        std::string shown;
        for (std::size_t k = (i > 12 ? i - 12 : 0); k < std::min(stream.size(), i + 12); ++k) {
            const auto b = static_cast<unsigned char>(stream[k]);
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            shown += b >= 0x20 && b < 0x7F ? std::string(1, static_cast<char>(b)) : std::string(escaped);
        }
        return "byte " + std::to_string(i) + " in \"" + shown + "\"";
    };
    for (std::size_t i = 0; i < stream.size();) {
        const unsigned char b = at(i);
        if (b == 0x1B) {
            const unsigned char next = at(i + 1);
            if (next == '[') {  // CSI: parameters and intermediates, then one final byte
                std::size_t end = i + 2;
                while (at(end) >= 0x20 && at(end) <= 0x3F) ++end;
                if (!(at(end) >= 0x40 && at(end) <= 0x7E)) return "a broken control sequence at " + context(i);
                i = end + 1;
            } else if (next == ']') {  // OSC, ended by BEL or ST
                std::size_t end = i + 2;
                while (end < stream.size() && at(end) != 0x07 && !(at(end) == 0x1B && at(end + 1) == '\\')) ++end;
                if (end >= stream.size()) return "an unended OSC at " + context(i);
                i = end + (at(end) == 0x07 ? 1 : 2);
            } else if (next == '(' || next == ')') {  // character set selection
                i += 3;
            } else if (std::string_view("78=>Mc").find(static_cast<char>(next)) != std::string_view::npos &&
                       next != 0) {
                i += 2;
            } else {
                return "an escape byte that starts no known sequence at " + context(i);
            }
        } else if (b == '\r' || b == '\n' || b == '\b' || b == '\a' || b == '\t' || b == 0x0E || b == 0x0F ||
                   (b >= 0x20 && b < 0x7F)) {  // SO and SI: the terminfo character set switches
            ++i;
        } else if (b >= 0x80 && utf8) {
            const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
            for (std::size_t k = 1; k < length; ++k) {
                if ((at(i + k) & 0xC0) != 0x80) return "broken UTF-8 at " + context(i);
            }
            if (length == 0) return "broken UTF-8 at " + context(i);
            i += length;
        } else {
            return "a raw byte at " + context(i);
        }
    }
    return std::nullopt;
}

struct LocaleCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    // Glyphs for kOddBytes in a UTF-8 locale; empty: any printable ASCII character stands in.
    std::vector<std::string> glyphs;
};

void PrintTo(const LocaleCase& c, std::ostream* out) { *out << c.name; }

class LocaleScreen : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleScreen, ShowsTheStartUpAndTheNameReadably) {
    const LocaleCase& c = GetParam();
    const bool utf8 = !c.glyphs.empty();
    TmuxSession session;
    const Bytes original = odd_name_directory(session.directory_file());
    const ExpectedRun expected = expected_run(original, SortKey::WholeRecord);
    ASSERT_EQ(expected.last_entry_number, 2);
    ASSERT_EQ(to_string(expected.last_entry_name), kOddName + std::string(25 - kOddName.size(), ' '));
    ASSERT_TRUE(expected.last_exchanged_name && to_string(*expected.last_exchanged_name) == to_string(expected.last_entry_name));

    const fs::path typescript = session.scratch_dir() / "typescript";
    Launch launch;
    launch.environment = c.environment;
    launch.program = {"script", "-q", "-e", "-c", shell_quote(PHONSORT_BINARY), typescript.string()};
    const auto menu = start_at_menu(session, launch);
    ASSERT_TRUE(menu);
    EXPECT_TRUE(startup_texts(*menu));
    EXPECT_TRUE(row_holds(*menu, 9, 1, kMenuPrompt));

    session.send_text("n");
    const auto question = session.wait_for_text(17, 12, kHardcopyQuestion);
    ASSERT_TRUE(question) << session.capture().dump();
    if (!utf8) {
        for (int row = 1; row <= Screen::kRows; ++row) {
            for (int column = 1; column <= Screen::kColumns; ++column) {
                const std::string& glyph = question->at(row, column).glyph;
                ASSERT_TRUE(glyph.size() == 1 && glyph[0] >= 0x20 && glyph[0] < 0x7F)
                    << "row " << row << " column " << column << " is not printable ASCII\n" << question->dump();
            }
        }
    }
    // "Directory entry: " on row 12 and "Resorting entry: " on row 14, both from column 12.
    for (const int row : {12, 14}) {
        const int name_column = 12 + 17;
        std::size_t glyph = 0;
        for (int i = 0; i < static_cast<int>(kOddName.size()); ++i) {
            const std::string& shown = question->at(row, name_column + i).glyph;
            const bool odd = std::find(std::begin(kOddBytes), std::end(kOddBytes), i) != std::end(kOddBytes);
            if (!odd) {
                EXPECT_EQ(shown, std::string(1, kOddName[static_cast<std::size_t>(i)]))
                    << "row " << row << " name byte " << i << "\n" << question->dump();
            } else if (utf8) {
                EXPECT_EQ(shown, c.glyphs[glyph++]) << "row " << row << " name byte " << i;
            } else {
                EXPECT_TRUE(shown.size() == 1 && shown[0] > 0x20 && shown[0] < 0x7F)
                    << "row " << row << " name byte " << i << " shows \"" << shown << "\"";
            }
        }
    }
    EXPECT_TRUE(question->shows(12, 12, "Directory entry: "));
    EXPECT_TRUE(question->shows(12, 12 + 17 + 25, "    2 ")) << "the name took more or fewer than 25 cells\n"
                                                          << question->dump();
    EXPECT_TRUE(question->shows(14, 12, "Resorting entry: "));

    session.send_text("n");
    ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
    const auto output = program_output(typescript);
    ASSERT_TRUE(output) << "script recorded nothing";
    EXPECT_NE(output->find("Sorting BRIXEL Telephone Directory"), std::string::npos);
    const auto raw = raw_bytes_in(*output, utf8);
    EXPECT_FALSE(raw) << *raw;
}

INSTANTIATE_TEST_SUITE_P(
    , LocaleScreen,
    ::testing::Values(LocaleCase{"LangAndLcAllC", {{"LANG", "C"}, {"LC_ALL", "C"}}, {}},
                      LocaleCase{"LcAllPosixOverAUtf8Lang", {{"LANG", "C.UTF-8"}, {"LC_ALL", "POSIX"}}, {}},
                      LocaleCase{"Utf8", {{"LANG", "C.UTF-8"}}, {"é", "←", "█"}},
                      LocaleCase{"LcCtypeUtf8UnderLangC", {{"LANG", "C"}, {"LC_CTYPE", "C.UTF-8"}}, {"é", "←", "█"}}),
    CaseName());

}  // namespace
}  // namespace phonsort::e2e
