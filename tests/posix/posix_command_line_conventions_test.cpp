// The Linux host's command line: the manual is a manual page, and "/?" is an argument.

#include "app/command_line.h"
#include "host/command_line_conventions.h"

#include <gtest/gtest.h>

#include <string>

namespace phonsort {
namespace {

TEST(PosixCommandLine, HelpNamesTheManualPageAndTheSlashIsAnArgument)
{
    const auto conventions = host::command_line_conventions();
    const std::string help = parse_command_line({"--help"}, conventions).text;
    EXPECT_TRUE(help.ends_with("\nThe manual: man phonsort (in the source tree: man ./doc/phonsort.1)\n")) << help;
    EXPECT_TRUE(help.starts_with("Usage: phonsort [--help | --version]\n")) << help;
    EXPECT_NE(help.find("full screen in the terminal"), std::string::npos) << help;
    EXPECT_EQ(parse_command_line({"/?"}, conventions).text,
              "phonsort: unexpected argument '/?'; try 'phonsort --help'\n");
}

}  // namespace
}  // namespace phonsort
