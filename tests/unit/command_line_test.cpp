/*
 * Checks how command-line arguments become an action, a text and an exit status, and how an
 * argument is made printable. Tables pair arguments with expected results, and expect_command runs
 * one row against one set of host conventions. The general table runs under both sets, one without
 * a second help spelling and one with "/?"; rows that depend on that spelling run only under the
 * set they concern. The help and version texts are checked on their own, and expect_command
 * compares the parser's text with the same functions.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace phonsort {
namespace {

// A system with no other spelling of the help, and one that answers "/?" as Windows
// programs do.
constexpr host::CommandLineConventions kPlainConventions{
    .help_alias = {}, .screen = "terminal", .manual = "man phonsort (in the source tree: man ./doc/phonsort.1)"};
constexpr host::CommandLineConventions kSlashConventions{
    .help_alias = "/?", .screen = "console", .manual = "MANUAL.txt, in the folder of phonsort.exe"};
constexpr host::CommandLineConventions kBothConventions[] = {kPlainConventions, kSlashConventions};

struct CommandCase {
    const char* name;
    // The views do not own their characters. The rows use string literals, which live for the
    // whole run; a view of a temporary std::string would dangle by the time the table is read.
    std::vector<std::string_view> arguments;
    CommandAction action;
    // For a usage error: the one line on standard error, without its newline.
    std::string error = {};
};

// Rows here run under both conventions, so none may use "/?", whose result differs between them.
// An unknown option is quoted as typed, but a shortened one given a value is named in full:
// "--ver=" is reported as '--version'.
const std::vector<CommandCase> kCommandCases = {
    {"none", {}, CommandAction::Run},
    {"only the end of the options", {"--"}, CommandAction::Run},
    {"help", {"--help"}, CommandAction::ShowHelp},
    {"version", {"--version"}, CommandAction::ShowVersion},
    {"help shortened", {"--he"}, CommandAction::ShowHelp},
    {"version shortened", {"--v"}, CommandAction::ShowVersion},
    {"help after the end of the options", {"--", "--help"}, CommandAction::UsageError,
     "phonsort: unexpected argument '--help'; try 'phonsort --help'"},
    {"the first option decides", {"--version", "--bogus"}, CommandAction::ShowVersion},
    {"a mistake before help", {"--bogus", "--help"}, CommandAction::UsageError,
     "phonsort: unrecognized option '--bogus'; try 'phonsort --help'"},
    {"short help is not an option", {"-h"}, CommandAction::UsageError,
     "phonsort: unrecognized option '-h'; try 'phonsort --help'"},
    {"short version is not an option", {"-V"}, CommandAction::UsageError,
     "phonsort: unrecognized option '-V'; try 'phonsort --help'"},
    {"a single dash", {"-"}, CommandAction::UsageError,
     "phonsort: unexpected argument '-'; try 'phonsort --help'"},
    {"a file name", {"BRIXEL.FON"}, CommandAction::UsageError,
     "phonsort: unexpected argument 'BRIXEL.FON'; try 'phonsort --help'"},
    {"an empty argument", {""}, CommandAction::UsageError,
     "phonsort: unexpected argument ''; try 'phonsort --help'"},
    {"a longer name than the option", {"--helpful"}, CommandAction::UsageError,
     "phonsort: unrecognized option '--helpful'; try 'phonsort --help'"},
    {"a value for help", {"--help=all"}, CommandAction::UsageError,
     "phonsort: option '--help' takes no value; try 'phonsort --help'"},
    {"an empty value for a shortened version", {"--ver="}, CommandAction::UsageError,
     "phonsort: option '--version' takes no value; try 'phonsort --help'"},
    {"three dashes", {"---help"}, CommandAction::UsageError,
     "phonsort: unrecognized option '---help'; try 'phonsort --help'"},
    {"a value with no name", {"--=help"}, CommandAction::UsageError,
     "phonsort: unrecognized option '--=help'; try 'phonsort --help'"},
    {"an escape sequence is not sent to the terminal", {"\x1b]0;owned\x07"}, CommandAction::UsageError,
     "phonsort: unexpected argument '\\x1B]0;owned\\x07'; try 'phonsort --help'"},
    {"a line end stays on the line", {"--a\nb"}, CommandAction::UsageError,
     "phonsort: unrecognized option '--a\\x0Ab'; try 'phonsort --help'"},
};

// Reads one row and compares action, text and exit status. The branch follows the expected action
// and the EXPECT checks do not stop, so a wrong action also shows what text and status came with
// it.
void expect_command(const CommandCase& c, const host::CommandLineConventions& conventions)
{
    SCOPED_TRACE(c.name);
    const CommandLine command = parse_command_line(c.arguments, conventions);
    EXPECT_EQ(command.action, c.action);
    switch (c.action) {
    case CommandAction::Run:
        EXPECT_TRUE(command.text.empty());
        EXPECT_EQ(command.exit_status, 0);
        break;
    case CommandAction::ShowHelp:
        EXPECT_EQ(command.text, help_text(conventions));
        EXPECT_EQ(command.exit_status, 0);
        break;
    case CommandAction::ShowVersion:
        EXPECT_EQ(command.text, version_text());
        EXPECT_EQ(command.exit_status, 0);
        break;
    case CommandAction::UsageError:
        // The row keeps the message without its newline; adding it here also checks that exactly
        // one line end follows the message.
        EXPECT_EQ(command.text, c.error + "\n");
        EXPECT_EQ(command.exit_status, kUsageErrorStatus);
        // The check above would still pass if the constant changed; this one pins the number
        // itself.
        EXPECT_EQ(kUsageErrorStatus, 2);
        break;
    }
}

// The other spelling of the help changes nothing else: every case reads the same with it.
TEST(CommandLine, EachCaseGivesItsActionAndItsOneLine)
{
    for (const auto& conventions : kBothConventions) {
        SCOPED_TRACE(conventions.help_alias.empty() ? "no other spelling of the help" : "help also as /?");
        for (const auto& c : kCommandCases)
            expect_command(c, conventions);
    }
}

TEST(CommandLine, TheHostsSpellingOfTheHelpIsAnOptionLikeHelp)
{
    const std::vector<CommandCase> with_slash = {
        {"the spelling alone", {"/?"}, CommandAction::ShowHelp},
        {"the spelling decides before a mistake", {"/?", "--bogus"}, CommandAction::ShowHelp},
        {"the spelling before version", {"/?", "--version"}, CommandAction::ShowHelp},
        {"version before the spelling", {"--version", "/?"}, CommandAction::ShowVersion},
        {"a mistake before the spelling", {"BRIXEL.FON", "/?"}, CommandAction::UsageError,
         "phonsort: unexpected argument 'BRIXEL.FON'; try 'phonsort --help'"},
        {"the spelling after the end of the options", {"--", "/?"}, CommandAction::UsageError,
         "phonsort: unexpected argument '/?'; try 'phonsort --help'"},
        {"only the exact spelling", {"/??"}, CommandAction::UsageError,
         "phonsort: unexpected argument '/?\?'; try 'phonsort --help'"},
        {"no other letter after the slash", {"/h"}, CommandAction::UsageError,
         "phonsort: unexpected argument '/h'; try 'phonsort --help'"},
        {"a dash is not the slash", {"-?"}, CommandAction::UsageError,
         "phonsort: unrecognized option '-?'; try 'phonsort --help'"},
    };
    for (const auto& c : with_slash)
        expect_command(c, kSlashConventions);

    // Where the system has no such spelling, "/?" is an argument like any other, and an
    // empty argument never matches the missing spelling.
    expect_command({"no spelling: the slash", {"/?"}, CommandAction::UsageError,
                    "phonsort: unexpected argument '/?'; try 'phonsort --help'"},
                   kPlainConventions);
    expect_command({"no spelling: an empty argument", {""}, CommandAction::UsageError,
                    "phonsort: unexpected argument ''; try 'phonsort --help'"},
                   kPlainConventions);
}

TEST(CommandLine, HelpNamesTheFileTheKeysThePrinterAndTheHostsManual)
{
    for (const auto& conventions : kBothConventions) {
        const std::string help = help_text(conventions);
        SCOPED_TRACE(help);
        // The spaces around the key names are part of the search: without them a bare Y could be
        // found inside another word.
        for (const char* needed : {"BRIXEL.FON", "current folder", "--help", "--version", "PHONSORT_LPT1",
                                   "  N, T, E ", "  Y ", "Ctrl+C"}) {
            EXPECT_NE(help.find(needed), std::string::npos) << needed;
        }
        EXPECT_NE(help.find(std::string("full screen in the ").append(conventions.screen).append(" (80x24")),
                  std::string::npos);
        EXPECT_TRUE(help.ends_with(std::string("\nThe manual: ").append(conventions.manual).append("\n")));
        // Fits an 80-column terminal.
        std::size_t line_start = 0;
        while (line_start < help.size()) {
            const std::size_t line_end = help.find('\n', line_start);
            // Has to stop the test, because going on would never end: npos plus one wraps to 0 and
            // the loop would start again at the first line.
            ASSERT_NE(line_end, std::string::npos) << "the help does not end with a line end";
            // Counts bytes without the newline, so a character of several bytes counts for more
            // than the column it takes. The limit of 79 leaves the last of 80 columns free.
            EXPECT_LE(line_end - line_start, 79u) << help.substr(line_start, line_end - line_start);
            line_start = line_end + 1;
        }
    }
    EXPECT_TRUE(help_text(kPlainConventions).starts_with("Usage: phonsort [--help | --version]\n"));
    EXPECT_EQ(help_text(kPlainConventions).find("/?"), std::string::npos);
    // The other spelling is in the usage and under the options, its text in the column of the others.
    const std::string slash_help = help_text(kSlashConventions);
    EXPECT_TRUE(slash_help.starts_with("Usage: phonsort [--help | /? | --version]\n"));
    // One literal across three lines checks the order of the options and that nothing stands
    // between them, which separate searches would miss.
    EXPECT_NE(slash_help.find("\n  --help     show this help and exit\n"
                              "  /?         the same as --help\n"
                              "  --version  show the version"),
              std::string::npos);
}

TEST(CommandLine, VersionIsTheNameTheVersionAndOneLineNamingTheLicence)
{
    // PHONSORT_VERSION must be a string literal, since it is joined to its neighbours at compile
    // time. The whole text is compared, so a change of wording must be made here too.
    EXPECT_EQ(version_text(), "phonsort " PHONSORT_VERSION "\n"
                              "Copyright 2026 phonsort developers; MIT licence, with no warranty.\n");
}

struct ShownCase {
    const char* name;
    std::string argument;
    std::string shown;
};

TEST(CommandLine, ArgumentsAreShownWithoutControlsOrBrokenCharacters)
{
    // Some literals are split after a hex escape because the escape takes in every hex digit that
    // follows: "\x9b2J" would read 9b2 as one value. The row with a NUL gives its length, 3, or
    // the text would end at the NUL. Bytes that form no valid UTF-8 are escaped one by one, and a
    // long argument keeps its first 120 characters and gains three dots, so 500 become 123.
    const std::vector<ShownCase> cases = {
        {"plain", "BRIXEL.FON", "BRIXEL.FON"},
        {"a backslash is escaped so that \\x stays unambiguous", "a\\x41", "a\\x5Cx41"},
        {"a backslash before anything else stays (a Windows path)", "C:\\dir\\BRIXEL.FON", "C:\\dir\\BRIXEL.FON"},
        {"accented letters stay", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e"},
        {"DEL", "\x7f", "\\x7F"},
        {"a C1 control in UTF-8 (CSI)", "\xc2\x9b" "2J", "\\xC2\\x9B2J"},
        {"a raw CSI byte", "\x9b" "2J", "\\x9B2J"},
        {"an overlong encoding of ESC", "\xc0\x9b", "\\xC0\\x9B"},
        {"a cut character", "ab\xe2\x82", "ab\\xE2\\x82"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"a NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"a very long argument is cut", std::string(500, 'x'), std::string(120, 'x') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printable_argument(c.argument), c.shown);
    }
}

}  // namespace
}  // namespace phonsort
