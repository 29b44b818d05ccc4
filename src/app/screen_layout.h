#pragma once

// Where each line of the run's screen stands: the row and column the program moves the
// cursor to before it prints the line. Every other line follows the one before it.

#include "textio/console.h"

namespace phonsort {

struct ScreenPlace {
    int row;
    int column;
};

// The start-up screen: the column of its title, on the first row, and of its text, and the
// line the text starts on.
inline constexpr int kTitleColumn = 6;
inline constexpr int kTextColumn = 12;
inline constexpr ScreenPlace kIntroduction{4, kTextColumn};
// The menu's prompt is asked for here, but it is longer than the room left on the row: the
// console ends row 8 first (a line end, where a request to end is seen), and the prompt
// stands at row 9, column 1.
inline constexpr ScreenPlace kMenuPrompt{8, kTextColumn};
// The file phase: its heading, each entry read and each empty one, each entry the sort
// moves, each entry written.
inline constexpr ScreenPlace kSortHeading{10, kTextColumn};
inline constexpr ScreenPlace kEntryRead{12, kTextColumn};
inline constexpr ScreenPlace kEmptyEntryRead{13, 16};
inline constexpr ScreenPlace kEntryResorted{14, kTextColumn};
inline constexpr ScreenPlace kEntryWritten{15, kTextColumn};
// The listing: the question, then the printer's instruction.
inline constexpr ScreenPlace kHardcopyQuestion{17, kTextColumn};
inline constexpr ScreenPlace kPrinterInstruction{18, kTextColumn};
// "Finished", and every message of a route that ends the run.
inline constexpr ScreenPlace kClosingLine{20, kTextColumn};

inline void move_cursor_to(Console& console, ScreenPlace place)
{
    console.move_cursor(place.row, place.column);
}

}
