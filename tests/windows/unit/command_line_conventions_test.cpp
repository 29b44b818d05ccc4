// The Windows host's command line: "/?" asks for the help, which names the manual that
// the zip puts beside phonsort.exe.

#include "app/command_line.h"
#include "host/command_line_conventions.h"

#include <gtest/gtest.h>

#include <string>

namespace phonsort {
namespace {

TEST(WindowsCommandLine, SlashQuestionMarkIsTheHelpAndItNamesManualTxt)
{
    const auto conventions = host::command_line_conventions();
    const CommandLine slash = parse_command_line({"/?"}, conventions);
    EXPECT_EQ(slash.action, CommandAction::ShowHelp);
    EXPECT_EQ(slash.text, parse_command_line({"--help"}, conventions).text);
    EXPECT_TRUE(slash.text.starts_with("Usage: phonsort [--help | /? | --version]\n")) << slash.text;
    EXPECT_TRUE(slash.text.ends_with("\nThe manual: MANUAL.txt, in the folder of phonsort.exe\n")) << slash.text;
    EXPECT_NE(slash.text.find("full screen in the console (80x24"), std::string::npos) << slash.text;
    EXPECT_EQ(slash.text.find("man phonsort"), std::string::npos) << slash.text;
}

}  // namespace
}  // namespace phonsort
