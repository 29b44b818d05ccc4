// The line said on the error stream after the screen is given back: the reason behind a
// printer message, the general report's, and nothing after a normal run.

#include <gtest/gtest.h>

#include <string>

#include "app/program.h"
#include "directory_fixtures.h"
#include "fakes.h"

namespace phonsort {
namespace {

// A port that times out at its first byte and says why, with a name holding control codes.
class ExplainingPort final : public host::PrinterPort {
public:
    ExplainingPort() = default;
    explicit ExplainingPort(std::string reason) : reason_(std::move(reason)) {}
    bool present() override { return true; }
    void initialize() override {}
    std::uint8_t print_byte(std::uint8_t) override { return host::kPrinterTimeOut; }
    std::uint8_t close() override { return 0; }
    std::string trouble_reason() override { return reason_; }

private:
    std::string reason_ = "printer /tmp/\x1b]2;t\x07\xc2\x9b: no byte taken for 30 s";
};

std::string directory_of_two()
{
    std::string file = testing::record({.name = "Main Street Library", .phone = "555-1212"});
    file += testing::record({.name = "Harbor Bulletin Board", .phone = "1-800-555-0147"});
    while (file.size() < kDirectoryBytes)
        file += testing::empty_slot();
    return file;
}

struct FakeRun {
    testing::FakeDisplay display;
    testing::FakeKeys keys;
    testing::FakeTone tone;
    testing::FakeClock clock;
    testing::FakeStorage storage;
    testing::FailingStorage failing{storage};

    std::string notice_after(host::PrinterPort& port, const std::string& typed)
    {
        storage.files["BRIXEL.FON"] = directory_of_two();
        Program program({display, keys, tone, clock, port, failing});
        keys.type(typed);
        program.run();
        return program.closing_notice();
    }
};

TEST(ClosingNotice, NamesThePrinterTroubleWithItsControlCodesEscaped)
{
    FakeRun run;
    ExplainingPort port;
    EXPECT_EQ(run.notice_after(port, "ny "),
              "phonsort: printer /tmp/\\x1B]2;t\\x07\\xC2\\x9B: no byte taken for 30 s");
}

// A storage failure's reason names files whose names come from anywhere (a link's target,
// a lock holder's process name): shown, never obeyed.
TEST(ClosingNotice, NamesTheFileTroubleWithItsControlCodesEscaped)
{
    FakeRun run;
    testing::FakePrinterPort port;
    run.failing.fail_every = {"read", "BRIXEL.FON"};
    run.failing.reason = "\x1b]2;owned\x07\x1b[2J two\nlines\r\x7f \xc2\x9b caf\xc3\xa9";
    EXPECT_EQ(run.notice_after(port, "n"),
              "phonsort: BRIXEL.FON: cannot read record 1: \\x1B]2;owned\\x07\\x1B[2J two\\x0Alines\\x0D\\x7F "
              "\\xC2\\x9B caf\xc3\xa9");
}

// A terminal that reads bytes rather than UTF-8 (a console in a Latin-1 locale) takes a
// lone 0x9B as the start of a control sequence; a byte that is not part of a UTF-8
// character is escaped, and the characters of a name are kept.
TEST(ClosingNotice, EscapesBytesThatAreNotUtf8AndKeepsTheCharacters)
{
    struct Case {
        const char* reason;
        const char* shown;
    };
    for (const Case& c : {Case{"printer /tmp/\x9b" "2J: cannot open", "phonsort: printer /tmp/\\x9B2J: cannot open"},
                          Case{"printer /tmp/\x90q\x9c\x9d" "0;t\x9c", "phonsort: printer /tmp/\\x90q\\x9C\\x9D0;t\\x9C"},
                          Case{"printer /tmp/\xc3(\xe2\x82", "phonsort: printer /tmp/\\xC3(\\xE2\\x82"},
                          Case{"printer /tmp/\xc0\x9b\xed\xa0\x80", "phonsort: printer /tmp/\\xC0\\x9B\\xED\\xA0\\x80"},
                          Case{"printer /tmp/Caf\xc3\xa9 \xc4\x9b \xe2\x82\xac \xf0\x9f\x96\xa8",
                               "phonsort: printer /tmp/Caf\xc3\xa9 \xc4\x9b \xe2\x82\xac \xf0\x9f\x96\xa8"}}) {
        SCOPED_TRACE(c.shown);
        FakeRun run;
        ExplainingPort port(c.reason);
        EXPECT_EQ(run.notice_after(port, "ny "), c.shown);
    }
}

TEST(ClosingNotice, NothingAfterANormalRun)
{
    FakeRun run;
    testing::FakePrinterPort port;
    EXPECT_EQ(run.notice_after(port, "ny "), "");
    FakeRun exit_at_menu;
    EXPECT_EQ(exit_at_menu.notice_after(port, "e"), "");
}

// A failure that no message covers is still named: the directory file says which
// record it was writing, even when the storage gave no reason of its own.
TEST(ClosingNotice, GeneralReportNamesTheFailure)
{
    FakeRun run;
    testing::FakePrinterPort port;
    run.failing.fail_every = {"write", "BRIXEL.FON"};
    run.failing.fail_every_times = 1;
    run.failing.code = static_cast<ErrorCode>(99);
    EXPECT_EQ(run.notice_after(port, "n"), "phonsort: BRIXEL.FON: cannot write record 1");
}

}
}
