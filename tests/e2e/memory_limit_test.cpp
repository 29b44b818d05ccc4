// Under a memory limit (ulimit -v or -s): a reason or a fallback for whatever cannot be
// had, never an abort, and the terminal's modes as the shell had them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "process_checks.h"
#include "scratch_folder.h"
#include "screen_checks.h"
#include "tmux_session.h"

namespace phonsort::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class MemoryOutcome {
    Refused,         // the run does not start: one line and exit status 1
    Printed,         // the whole run, listing and all (the tone may have fallen back to the bell)
    PrinterMessage,  // the run up to the listing, which finds no printer, and says why
};

struct MemoryCase {
    const char* name;
    int kilobytes;  // the limit, of `option`
    bool printer_set;  // PHONSORT_LPT1 names a file; else the print spooler is the printer
    MemoryOutcome outcome;
    std::string reason = {};  // within the line on the error stream
    std::string option = "-v";  // ulimit's: -v the address space, -s the stack
    // A sound server named (one that is not there), so that the tone's player thread is
    // started even on a machine without sound.
    bool sound_server = false;
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

class MemoryLimit : public ::testing::TestWithParam<MemoryCase> {};

// Under `ulimit -v` or `-s`: whatever cannot be had (memory at the start, the tone's thread,
// the spooler's library, the terminal library's stack) gives a reason or a fallback, never an abort, and the terminal's
// modes are the shell's again at the end.
TEST_P(MemoryLimit, GivesAReasonOrAFallbackAndTheTerminalBack) {
    const MemoryCase& c = GetParam();
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", "5"});
    const Bytes original = read_bytes(session.directory_file());
    const fs::path before = session.scratch_dir() / "modes-before";
    const fs::path after = session.scratch_dir() / "modes-after";
    Launch launch;
    launch.program = {"/bin/sh", "-c",
                      std::string(c.printer_set ? "" : "unset PHONSORT_LPT1; ") +
                          (c.sound_server ? "PULSE_SERVER=unix:/nonexistent/phonsort-pulse; export PULSE_SERVER; " : "") +
                          "stty -g >\"$1\"; (ulimit " + c.option + " " +
                          std::to_string(c.kilobytes) + " && exec \"$0\"); status=$?; stty -g >\"$2\"; exit $status",
                      PHONSORT_BINARY, before.string(), after.string()};
    session.start(launch);
    if (c.outcome == MemoryOutcome::Refused) {
        ASSERT_EQ(session.wait_for_exit(), 1) << session.capture().dump();
        EXPECT_TRUE(read_bytes(session.directory_file()) == original);
    } else {
        ASSERT_TRUE(session.wait_for_text(9, 1, kMenuPrompt)) << session.capture().dump();
        session.send_text("n");
        ASSERT_TRUE(session.wait_for_text(17, 12, kHardcopyQuestion)) << session.capture().dump();
        session.send_text("y");
        ASSERT_TRUE(session.wait_for_text(18, 12, kPrinterPrompt)) << session.capture().dump();
        session.send_text(" ");
        ASSERT_EQ(session.wait_for_exit(), 0) << session.capture().dump();
        EXPECT_FALSE(read_bytes(session.directory_file()) == original) << "the file was not sorted";
    }
    const Screen shown = session.capture();
    const std::string reason = reason_line(shown);
    EXPECT_FALSE(shows_anywhere(shown, "terminate called")) << shown.dump();
    switch (c.outcome) {
    case MemoryOutcome::Refused:
        EXPECT_EQ(trimmed(shown.row_text(1)), c.reason) << shown.dump();
        for (int row = 2; row <= Screen::kRows; ++row) EXPECT_TRUE(shown.row_blank(row)) << shown.dump();
        break;
    case MemoryOutcome::Printed:
        EXPECT_TRUE(restored_screen(shown));
        EXPECT_GT(fs::file_size(session.printer_file()), 0u);
        break;
    case MemoryOutcome::PrinterMessage:
        EXPECT_TRUE(shown.shows(20, 12, kPrinterTrouble)) << shown.dump();
        break;
    }
    if (c.outcome != MemoryOutcome::Refused) {
        std::string whole_reason;
        for (int row = 1; row <= Screen::kRows; ++row) whole_reason += shown.row_text(row);
        EXPECT_NE(whole_reason.find(c.reason), std::string::npos) << shown.dump();
    }
    EXPECT_EQ(trimmed(to_string(read_bytes(after))), trimmed(to_string(read_bytes(before))));
}

INSTANTIATE_TEST_SUITE_P(
    , MemoryLimit,
    ::testing::Values(
        MemoryCase{"TooLittleToStart", 3600, true, MemoryOutcome::Refused, "phonsort: not enough memory"},
        // The tone's thread cannot have its stack: the bell stands in, and the run goes on.
        MemoryCase{"NoThreadForTheTone", 12000, true, MemoryOutcome::Printed, {}, "-v", true},
        MemoryCase{"NoRoomForTheSpoolersLibrary", 12000, false, MemoryOutcome::PrinterMessage,
                   "the CUPS client library (libcups.so.2) cannot be loaded ("},
        MemoryCase{"Enough", 40000, true, MemoryOutcome::Printed},
        // The terminal library's buffers would run over the stack before the first byte drawn.
        MemoryCase{"StackTooSmallForTheTerminalLibrary", 128, true, MemoryOutcome::Refused,
                   "phonsort: the stack limit (ulimit -s) of 128 KiB is below the 256 KiB it needs",
                   "-s"},
        MemoryCase{"StackEnough", 256, true, MemoryOutcome::Printed, "", "-s"}),
    CaseName());

}  // namespace
}  // namespace phonsort::e2e
