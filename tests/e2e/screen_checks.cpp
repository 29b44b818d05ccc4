/*
 * Checks captured screens by cell, row or text, and steers a session to the points where tests
 * begin. The checks that return an AssertionResult put the offending cells, row or whole screen in
 * their message, and several build on every_cell or row_holds. without_reason_line blanks the line
 * that reason_line looks for, so that a whole-screen check can follow. start_listing builds on
 * start_at_menu and sends each key only after the text that asks for it has appeared; both record
 * the test failure themselves.
 */
#include "screen_checks.h"

#include <sstream>

namespace phonsort::e2e {
namespace {

std::string describe(const ScreenCell& cell) {
    std::ostringstream out;
    out << "'" << cell.glyph << "' fg " << cell.fg << " bg " << cell.bg << (cell.bold ? " bold" : "")
        << (cell.blink ? " blink" : "") << (cell.reverse ? " reverse" : "")
        << (cell.drawn ? "" : " (never drawn, or only erased)");
    return out.str();
}

// `wrong` gives true for a bad cell. The scan goes on past the fifth failure so that the count is
// complete, but only five are described: 7 bad cells give "7 cells" and five lines, then the dump.
template <typename Wrong>
::testing::AssertionResult every_cell(const Screen& screen, const char* what, Wrong wrong) {
    int failures = 0;
    std::ostringstream out;
    for (int r = 1; r <= Screen::kRows; ++r) {
        for (int c = 1; c <= Screen::kColumns; ++c) {
            const ScreenCell& cell = screen.at(r, c);
            if (wrong(cell)) {
                if (++failures <= 5) {
                    out << "\n  row " << r << " column " << c << ": " << describe(cell);
                }
            }
        }
    }
    if (failures == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << failures << " cells are not " << what << ":" << out.str() << "\n"
                                         << screen.dump();
}

}  // namespace

std::string reason_line(const Screen& screen) {
    // The search begins at row 21 and takes the first row with the prefix at column 1, so the same
    // words higher up or indented do not count.
    for (int r = 21; r <= Screen::kRows; ++r) {
        const std::string text = screen.row_text(r);
        if (text.rfind("phonsort: ", 0) == 0) {
            return text.substr(0, text.find_last_not_of(' ') + 1);
        }
    }
    return {};
}

std::string joined_rows(const Screen& screen, int from_row) {
    std::string joined;
    for (int row = from_row; row <= Screen::kRows; ++row) {
        joined += screen.row_text(row);
    }
    // On rows that are all blank nothing is found, and npos + 1 wraps to 0, which gives an empty
    // string. Otherwise it is a length: "ab  " has its last letter at 1 and keeps 2 characters.
    return joined.substr(0, joined.find_last_not_of(' ') + 1);
}

// The screen is taken by value, so the caller's capture keeps its line.
Screen without_reason_line(Screen screen) {
    for (int r = 21; r <= Screen::kRows; ++r) {
        if (screen.row_text(r).rfind("phonsort: ", 0) == 0) {
            // The program's screen had a blank row there, as the one above it.
            for (int c = 1; c <= Screen::kColumns; ++c) {
                // Copying the cells above brings their colours along, which the colour checks look
                // at even on blanks. When the row above holds text, a default cell is used so that
                // the text is not doubled.
                screen.at(r, c) = screen.row_blank(r - 1) ? screen.at(r - 1, c) : ScreenCell{};
            }
            // A cursor just below the line moves up onto its row, as from 23 to 22 for a line on
            // row 22; a cursor elsewhere stays.
            if (screen.cursor_row == r + 1) {
                screen.cursor_row = r;
            }
        }
    }
    return screen;
}

::testing::AssertionResult all_bright_white_on_blue(const Screen& screen) {
    // A cell that was only erased fails even when its colours match, because it must have been
    // drawn.
    return every_cell(screen, "bright white on blue", [](const ScreenCell& cell) {
        return !cell.drawn || cell.bg != kBlue || !cell.bright_white() || cell.blink || cell.reverse;
    });
}

::testing::AssertionResult restored_screen(const Screen& screen) {
    // The terminal's default colours count as grey and black, and a blank cell still fails for a
    // wrong foreground. The cursor is looked at only when all cells pass.
    auto result = every_cell(screen, "blank grey on black", [](const ScreenCell& cell) {
        const bool grey = cell.fg == kGrey || cell.fg == kDefaultColor;
        const bool black = cell.bg == kBlack || cell.bg == kDefaultColor;
        return !cell.blank() || !grey || !black || cell.bold || cell.blink || cell.reverse;
    });
    if (!result) {
        return result;
    }
    if (screen.cursor_row != 2 || screen.cursor_column != 1 || !screen.cursor_visible) {
        return ::testing::AssertionFailure() << "the cursor is not shown at row 2, column 1\n" << screen.dump();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult row_holds(const Screen& screen, int row, int column, std::string_view text) {
    bool ok = screen.shows(row, column, text);
    // `end` is the first column after the text: 5 characters from column 12 give 17, so columns 1
    // to 11 and 17 onward must be blank. Text of more than one byte a character would set it too
    // far right.
    const int end = column + static_cast<int>(text.size());  // texts here are ASCII
    for (int c = 1; c <= Screen::kColumns && ok; ++c) {
        if ((c < column || c >= end) && !screen.at(row, c).blank()) {
            ok = false;
        }
    }
    if (ok) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "row " << row << " should hold \"" << text << "\" from column "
                                         << column << " and nothing else, but is\n  |" << screen.row_text(row)
                                         << "|";
}

// Rows are searched singly, so a text wrapped onto the next row is not found; joined_rows serves
// for that.
bool shows_anywhere(const Screen& screen, std::string_view text) {
    for (int row = 1; row <= Screen::kRows; ++row) {
        if (screen.row_text(row).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

::testing::AssertionResult startup_texts(const Screen& screen) {
    // The banner's author credit is free text; it follows four blanks after the date.
    const int credit = 6 + static_cast<int>(kBanner.size()) + 4;
    // A banner of 40 characters fills columns 6 to 45, the blanks 46 to 49, and the credit starts
    // at 6 + 40 + 4 = 50. Only that one cell is tested, for not being blank.
    if (!screen.shows(1, 1, "     " + std::string(kBanner) + "    ") || screen.at(1, credit).blank()) {
        return ::testing::AssertionFailure() << "row 1 should hold the banner from column 6, then four blanks "
                                             << "and the credit, but is\n  |" << screen.row_text(1) << "|";
    }
    for (const auto& [row, text] : {std::pair{4, kPurpose}, std::pair{5, kNote}, std::pair{6, kNoteEnd}}) {
        if (auto result = row_holds(screen, row, 12, text); !result) {
            return result;
        }
    }
    // The blank rows reach down to 8, just above the row where start_at_menu expects the menu
    // prompt.
    for (const int row : {2, 3, 7, 8}) {
        if (!screen.row_blank(row)) {
            return ::testing::AssertionFailure() << "row " << row << " should be blank\n" << screen.dump();
        }
    }
    return ::testing::AssertionSuccess();
}

// The bytes 41, 00, 42 in hexadecimal give "A B". One byte outside the range, such as 7F, discards
// the whole text, while no bytes at all give an empty string, which is still a value.
std::optional<std::string> console_text(const Bytes& bytes) {
    std::string text;
    for (const auto b : bytes) {
        if (b == 0) {
            text += ' ';
        } else if (b >= 0x20 && b < 0x7F) {
            text += static_cast<char>(b);
        } else {
            return std::nullopt;
        }
    }
    return text;
}

std::optional<Screen> start_at_menu(TmuxSession& session, const Launch& launch) {
    session.start(launch);
    auto screen = session.wait_for_text(9, 1, kMenuPrompt);
    if (!screen) {
        // ADD_FAILURE marks the test failed without leaving the function, so the caller must check
        // the result before it goes on.
        ADD_FAILURE() << "the menu prompt never appeared on row 9\n" << session.capture().dump();
    }
    return screen;
}

std::optional<Screen> start_listing(TmuxSession& session, const Launch& launch, const char* menu_key,
                                    const char* printer_key) {
    // No failure is added here because start_at_menu has already recorded one.
    if (!start_at_menu(session, launch)) {
        return std::nullopt;
    }
    session.send_text(menu_key);
    if (!session.wait_for_text(17, 12, kHardcopyQuestion)) {
        ADD_FAILURE() << "no hardcopy question on row 17\n" << session.capture().dump();
        return std::nullopt;
    }
    session.send_text("y");
    auto prompt = session.wait_for_text(18, 12, kPrinterPrompt);
    if (!prompt) {
        ADD_FAILURE() << "no printer prompt on row 18\n" << session.capture().dump();
        return std::nullopt;
    }
    // `prompt` was captured before this key is sent, so the caller gets the screen without the
    // listing and must capture again to see it.
    session.send_key(printer_key);
    return prompt;
}

}  // namespace phonsort::e2e
