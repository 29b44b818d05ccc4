#pragma once

// What the program shows and prints, as the tests expect it: written once here for the
// unit, end-to-end and fuzz tests, and compared whole wherever a test checks it.

#include <string_view>

namespace phonsort::expected_texts {

// The start-up screen: the banner from column 6 of row 1 (the credit after it is free
// text), the other three lines from column 12 of rows 4 to 6.
inline constexpr std::string_view kBanner = "PHONSORT  version 3.0    12/07/84";
inline constexpr std::string_view kPurpose = "A program to sort and print BRIXEL telephone directories.";
inline constexpr std::string_view kNote = "Note:  Prefix file not printed to preserve long distance";
inline constexpr std::string_view kNoteEnd = "access security.";

inline constexpr std::string_view kMenuPrompt =
    "SELECT:    Sort by  N(ame)  or  by T(elephone number)  or  E(xit to DOS) ? ";
inline constexpr std::string_view kSortTitle = "Sorting BRIXEL Telephone Directory";
// The passes' progress lines: rows 12, 13 and 14, from columns 12, 16 and 12.
inline constexpr std::string_view kEntryLabel = "Directory entry: ";
inline constexpr std::string_view kEmptyLabel = "Empty entry: ";
inline constexpr std::string_view kResortLabel = "Resorting entry: ";
inline constexpr std::string_view kHardcopyQuestion = "Do you want hardcopy output ? ";
inline constexpr std::string_view kPrinterPrompt = "Place printer at top of form and press any key.";
inline constexpr std::string_view kFinished = "Finished";

// The two messages of the failure routes, at row 20 from column 12, and the break report.
inline constexpr std::string_view kFileTrouble = "Trouble with BRIXEL.FON file.  Fix and rerun.";
inline constexpr std::string_view kPrinterTrouble = "TURN YOUR PRINTER ON PLEASE!!!!";
inline constexpr std::string_view kBreakReport = "*Break*";

// The whole listing of the two-entry directory (Main Street Library, 555-1212, 1200 8-1
// no parity; Harbor Bulletin Board, 1-800-555-0147, 2400 7-2 even parity), printed on
// 10-09-1985. After the sort the two are records 1 and 2, so the second line's number is 2.
inline constexpr std::string_view kTwoEntryListing =
    "\r\n"
    "     Dialing Directory for BRIXEL       10-09-1985                PAGE 1 .\r\n"
    "\r\n"
    "\r\n"
    "     Dial #  Name                       Telephone #     Comm. Parameters\r\n"
    "     =====================================================================\r\n"
    "          1  Main Street Library              555-1212  1200  8 - 1 - None\r\n"
    "          2  Harbor Bulletin Board      1-800-555-0147  2400  7 - 2 - Even\r\n"
    "\f\r\n";

}
