// The Windows host's command line: "/?" and the other switches Windows users try, in any
// case, ask for the help, which names the manual that the zip puts beside phonsort.exe.

#include "app/command_line.h"
#include "host/command_line_conventions.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace phonsort {
namespace {

TEST(WindowsCommandLine, SlashQuestionMarkIsTheHelpAndItNamesManualTxt)
{
    const auto conventions = host::command_line_conventions();
    const CommandLine slash = parse_command_line({"/?"}, conventions);
    EXPECT_EQ(slash.action, CommandAction::ShowHelp);
    // Both spellings must give the same text to the letter, so what the checks below find in the
    // help for "/?" holds for "--help" too.
    EXPECT_EQ(slash.text, parse_command_line({"--help"}, conventions).text);
    // Only the first line, the last line and a few phrases are pinned; the rest of the help can be
    // reworded without breaking this test.
    EXPECT_TRUE(slash.text.starts_with("Usage: phonsort [--help | /? | --version]\n")) << slash.text;
    EXPECT_TRUE(slash.text.ends_with("\nThe manual: MANUAL.txt, in the folder of phonsort.exe\n")) << slash.text;
    EXPECT_NE(slash.text.find("full screen in the console (80x24"), std::string::npos) << slash.text;
    EXPECT_NE(slash.text.find("(so are /h, /help, -? and -h, in capitals or not)"), std::string::npos) << slash.text;
    // The manual is a text file here, so the help must not send the reader to a man page.
    EXPECT_EQ(slash.text.find("man phonsort"), std::string::npos) << slash.text;
}

TEST(WindowsCommandLine, EveryHelpSwitchInAnyCaseIsTheHelp)
{
    const auto conventions = host::command_line_conventions();
    // "--HE" is a shortened long option in capitals: shortening and ignoring case must work
    // together.
    for (const std::string_view argument : {"/?", "/h", "/H", "/help", "/HELP", "/Help", "-?", "-h", "-H", "--help",
                                            "--HELP", "--Help", "--HE", "--help"}) {
        // Every turn of the loop fails at the same line, so the trace tells which spelling it was.
        SCOPED_TRACE(std::string(argument));
        EXPECT_EQ(parse_command_line({argument}, conventions).action, CommandAction::ShowHelp);
    }
    // Ignoring case is not special to the help: another long option gets it too.
    EXPECT_EQ(parse_command_line({"--VERSION"}, conventions).action, CommandAction::ShowVersion);
}

TEST(WindowsCommandLine, OtherSpellingsStayMistakes)
{
    const auto conventions = host::command_line_conventions();
    struct Mistake {
        std::string_view argument;
        std::string line;
    };
    const Mistake mistakes[] = {
        {"/hel", "phonsort: unexpected argument '/hel'; try 'phonsort --help'\n"},
        {"/??", "phonsort: unexpected argument '/?\?'; try 'phonsort --help'\n"},
        {"-help", "phonsort: unrecognized option '-help'; try 'phonsort --help'\n"},
        {"--HELPFUL", "phonsort: unrecognized option '--HELPFUL'; try 'phonsort --help'\n"},
        {"--HELP=x", "phonsort: option '--help' takes no value; try 'phonsort --help'\n"},
        {"/v", "phonsort: unexpected argument '/v'; try 'phonsort --help'\n"},
    };
    for (const auto& mistake : mistakes) {
        SCOPED_TRACE(std::string(mistake.argument));
        const CommandLine command = parse_command_line({mistake.argument}, conventions);
        EXPECT_EQ(command.action, CommandAction::UsageError);
        EXPECT_EQ(command.text, mistake.line);
    }
    // After the end of the options a switch is an argument.
    EXPECT_EQ(parse_command_line({"--", "/h"}, conventions).action, CommandAction::UsageError);
}

}  // namespace
}  // namespace phonsort
