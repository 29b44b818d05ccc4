#pragma once

// Checks of whole screens and the steps every run shares, for the end-to-end tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "directory_fixture.h"
#include "expected_texts.h"
#include "tmux_session.h"

namespace phonsort::e2e {

using namespace expected_texts;

// Every cell drawn bright white on blue, without blink.
::testing::AssertionResult all_bright_white_on_blue(const Screen& screen);
// The screen left by the restoring exits: all blank in grey on black (or the terminal's
// default colours), the cursor shown at row 2, column 1.
::testing::AssertionResult restored_screen(const Screen& screen);
// Row `row` holds `text` from `column`, and blanks everywhere else.
::testing::AssertionResult row_holds(const Screen& screen, int row, int column, std::string_view text);
// The line the program writes on its error stream after giving the terminal back (the
// reason behind a message), empty when there is none. It stands on the row the cursor
// was left on, below the program's screen.
std::string reason_line(const Screen& screen);
// The screen with that line taken away (a blank row like the one above it), as the
// program itself left it.
Screen without_reason_line(Screen screen);
// Rows `from_row` to 25 joined, as a line too long for one row reads when wrapped across
// them, without the blanks at its end.
std::string joined_rows(const Screen& screen, int from_row);
// Whether `text` stands anywhere on the screen, on one row.
bool shows_anywhere(const Screen& screen, std::string_view text);
// Rows 1 to 6 as the start-up screen draws them.
::testing::AssertionResult startup_texts(const Screen& screen);

// How the console shows name bytes: printable ASCII as itself, code 0 as a blank; other
// bytes give nothing, and the caller skips the check.
std::optional<std::string> console_text(const Bytes& bytes);

// Starts the program and waits for the menu prompt; fails the test when it does not come.
std::optional<Screen> start_at_menu(TmuxSession& session, const Launch& launch = {});
// Starts the program, sorts with `menu_key`, answers the hardcopy question "y" and readies
// the printer with `printer_key`: the listing starts. Gives the printer prompt as it was
// shown, or nothing (after a test failure) when a step does not come.
std::optional<Screen> start_listing(TmuxSession& session, const Launch& launch, const char* menu_key = "n",
                                    const char* printer_key = "Enter");

// Names a parameterised test's instances by their case's `name`.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& param_info) const {
        return std::string(param_info.param.name);
    }
};

}  // namespace phonsort::e2e
