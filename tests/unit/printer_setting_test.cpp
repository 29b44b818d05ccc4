// PHONSORT_LPT1 as each system's users type it: the words in any case and with blanks
// around them everywhere; cmd's quotes and Windows' trailing blanks and dots on Windows
// alone, where a Posix path keeps every byte.

#include "host/shared/printer_setting.h"

#include <gtest/gtest.h>

#include <string>

namespace phonsort::host {
namespace {

using Kind = PrinterSetting::Kind;

struct Reading {
    Kind kind;
    std::string target = {};
};

struct SettingCase {
    const char* value;
    Reading posix;
    Reading windows;
};

const SettingCase kSettingCases[] = {
    {"none", {Kind::None}, {Kind::None}},
    {"none ", {Kind::None}, {Kind::None}},  // set PHONSORT_LPT1=none & phonsort
    {" none", {Kind::None}, {Kind::None}},
    {"\tNONE\t ", {Kind::None}, {Kind::None}},
    {"None", {Kind::None}, {Kind::None}},
    {"none\r\n", {Kind::None}, {Kind::None}},  // a line of a file written on Windows
    {"spool", {Kind::Spool}, {Kind::Spool}},
    {"SPOOL ", {Kind::Spool}, {Kind::Spool}},
    {"Spool:Office", {Kind::Spool, "Office"}, {Kind::Spool, "Office"}},
    {" spool: Office ", {Kind::Spool, "Office"}, {Kind::Spool, "Office"}},
    {"spool:", {Kind::Spool}, {Kind::Spool}},
    {"nones", {Kind::Device, "nones"}, {Kind::Device, "nones"}},
    {"spooler", {Kind::Device, "spooler"}, {Kind::Device, "spooler"}},
    {"no ne", {Kind::Device, "no ne"}, {Kind::Device, "no ne"}},
    // Quotes: cmd keeps them in the value; a Posix shell has taken its own already.
    {"\"none\"", {Kind::Device, "\"none\""}, {Kind::None}},
    {" \" NONE \" ", {Kind::Device, " \" NONE \" "}, {Kind::None}},
    {"\"C:\\My Files\\x.txt\"", {Kind::Device, "\"C:\\My Files\\x.txt\""}, {Kind::Device, "C:\\My Files\\x.txt"}},
    {" \"C:\\My Files\\x.txt\" ", {Kind::Device, " \"C:\\My Files\\x.txt\" "},
     {Kind::Device, "C:\\My Files\\x.txt"}},
    {"\"spool:Office Jet\"", {Kind::Device, "\"spool:Office Jet\""}, {Kind::Spool, "Office Jet"}},
    {"spool:\"Office Jet\"", {Kind::Spool, "\"Office Jet\""}, {Kind::Spool, "Office Jet"}},
    {"\"", {Kind::Device, "\""}, {Kind::Device, "\""}},
    {"\"\"", {Kind::Device, "\"\""}, {Kind::Device, ""}},
    // A path: to the byte on Posix, as Windows opens it on Windows.
    {"listing.txt ", {Kind::Device, "listing.txt "}, {Kind::Device, "listing.txt"}},
    {" listing.txt", {Kind::Device, " listing.txt"}, {Kind::Device, "listing.txt"}},
    {"listing.txt. .", {Kind::Device, "listing.txt. ."}, {Kind::Device, "listing.txt"}},
    {"LPT1 ", {Kind::Device, "LPT1 "}, {Kind::Device, "LPT1"}},
    {"nul", {Kind::Device, "nul"}, {Kind::Device, "nul"}},
    {"CON ", {Kind::Device, "CON "}, {Kind::Device, "CON"}},
    {"C:\\out\\..", {Kind::Device, "C:\\out\\.."}, {Kind::Device, "C:\\out\\.."}},
    {"C:\\out\\.", {Kind::Device, "C:\\out\\."}, {Kind::Device, "C:\\out\\."}},
    {"dir. \\x", {Kind::Device, "dir. \\x"}, {Kind::Device, "dir. \\x"}},
    {"/tmp/lp ", {Kind::Device, "/tmp/lp "}, {Kind::Device, "/tmp/lp"}},
    {"./none", {Kind::Device, "./none"}, {Kind::Device, "./none"}},  // a file of that name
    {"/proc/self/fd/2", {Kind::Device, "/proc/self/fd/2"}, {Kind::Device, "/proc/self/fd/2"}},
};

TEST(PrinterSetting, EachSpellingMeansWhatThatSystemsUsersMean)
{
    for (const auto& c : kSettingCases) {
        SCOPED_TRACE(std::string("value [") + c.value + "]");
        const PrinterSetting posix = read_printer_setting(c.value, PathRules::Posix);
        EXPECT_EQ(posix.kind, c.posix.kind);
        EXPECT_EQ(posix.target, c.posix.target);
        const PrinterSetting windows = read_printer_setting(c.value, PathRules::Windows);
        EXPECT_EQ(windows.kind, c.windows.kind);
        EXPECT_EQ(windows.target, c.windows.target);
    }
}

TEST(PrinterSetting, UnsetIsUnsetEverywhere)
{
    EXPECT_EQ(read_printer_setting(nullptr, PathRules::Posix).kind, Kind::Unset);
    EXPECT_EQ(read_printer_setting(nullptr, PathRules::Windows).kind, Kind::Unset);
    EXPECT_EQ(read_printer_setting(nullptr).kind, Kind::Unset);
}

}  // namespace
}  // namespace phonsort::host
