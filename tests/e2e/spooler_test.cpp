// The print spooler seen from the real program: fake spoolers on local UNIX sockets that
// fall silent, trickle, speak garbage or hang up at the lookup or at the hand-over of the
// job, with and without the break key or a request to end; and the printer names that
// lead back to the program's own descriptors.

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "directory_fixture.h"
#include "spooler_fixture.h"
#include "process_checks.h"
#include "screen_checks.h"
#include "tmux_session.h"


namespace phonsort::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotHandedOver = "phonsort: the printed listing could not be handed to the print spooler.";

Launch spooler_launch(const FakeSpooler& spooler) {
    Launch launch;
    launch.environment = {{"PHONSORT_LPT1", "spool:q1"}, {"CUPS_SERVER", spooler.socket().string()}};
    return launch;
}

struct HandOverCase {
    const char* name;
    std::vector<std::string> modes;  // the fake spooler's, connection by connection
    Interrupt interrupt;
    std::string reason;             // after "phonsort: printer spool:q1: "; the socket's path for @
    std::chrono::milliseconds least;  // the hand-over takes no less...
    std::chrono::milliseconds most;   // ... and no more, from the screen's giving back
};
void PrintTo(const HandOverCase& c, std::ostream* out) { *out << c.name; }

const std::string kAt = "the print spooler at @";
const std::string kAbandonedByBreak = "the request to the print spooler was abandoned by the break key";
const std::string kAbandonedToEnd = "the request to the print spooler was abandoned: the run was asked to end";
// The bound of a request, 5 s, and a little for a loaded machine; an interrupt acts in well under 2 s.
constexpr auto kBound = 7000ms;
constexpr auto kAtOnce = 2000ms;

const HandOverCase kHandOverCases[] = {
    {"Silent", {"ok", "silent"}, Interrupt::None, kAt + " did not answer in 5 s", 4500ms, kBound},
    {"SilentBreakKey", {"ok", "silent"}, Interrupt::BreakKey, kAbandonedByBreak, 0ms, kAtOnce},
    {"SilentSIGTERM", {"ok", "silent"}, Interrupt::Terminate, kAbandonedToEnd, 0ms, kAtOnce},
    {"SilentSIGHUP", {"ok", "silent"}, Interrupt::HangUp, kAbandonedToEnd, 0ms, kAtOnce},
    {"Trickling", {"ok", "trickle"}, Interrupt::None, kAt + " did not answer in 5 s", 4500ms, kBound},
    {"TricklingBreakKey", {"ok", "trickle"}, Interrupt::BreakKey, kAbandonedByBreak, 0ms, kAtOnce},
    {"TricklingSIGTERM", {"ok", "trickle"}, Interrupt::Terminate, kAbandonedToEnd, 0ms, kAtOnce},
    {"TricklingSIGHUP", {"ok", "trickle"}, Interrupt::HangUp, kAbandonedToEnd, 0ms, kAtOnce},
    // An answer that never ends, sent without a pause: only the deadline stops it.
    {"Garbage", {"ok", "garbage"}, Interrupt::None, kAt + " did not answer in 5 s", 4500ms, kBound},
    {"GarbageBreakKey", {"ok", "garbage"}, Interrupt::BreakKey, kAbandonedByBreak, 0ms, kAtOnce},
    {"GarbageSIGTERM", {"ok", "garbage"}, Interrupt::Terminate, kAbandonedToEnd, 0ms, kAtOnce},
    {"GarbageSIGHUP", {"ok", "garbage"}, Interrupt::HangUp, kAbandonedToEnd, 0ms, kAtOnce},
    {"Noise", {"ok", "noise"}, Interrupt::None, kAt + " answered something that is not a print spooler's answer",
     0ms, kBound},
    {"WebServer", {"ok", "html"}, Interrupt::None, kAt + " answered something that is not a print spooler's answer",
     0ms, kBound},
    {"HangsUp", {"ok", "hangup"}, Interrupt::None, kAt + " hung up without an answer", 0ms, kBound},
    {"ClosesAtOnce", {"ok", "close"}, Interrupt::None, kAt + " hung up without an answer", 0ms, kBound},
    {"DestinationRemoved", {"ok", "notfound"}, Interrupt::None,
     "the destination q1 was removed from the print spooler while the job was being made", 0ms, kBound},
    // Headers and a few bytes of the answer at once, then nothing: the deadline still holds.
    {"Stalls", {"ok", "stall"}, Interrupt::None, kAt + " did not answer in 5 s", 4500ms, kBound},
    {"StallsStoppedAndGoneOn", {"ok", "stall"}, Interrupt::StopAndGoOn, kAt + " did not answer in 5 s", 4000ms, kBound},
    {"StallsWindowChange", {"ok", "stall"}, Interrupt::WindowChange, kAt + " did not answer in 5 s", 4000ms, kBound},
    {"SilentStoppedAndGoneOn", {"ok", "silent"}, Interrupt::StopAndGoOn, kAt + " did not answer in 5 s", 4000ms, kBound},
    // One header line that never ends: no spooler speaks so.
    {"EndlessHeader", {"ok", "bigheader"}, Interrupt::None,
     kAt + " answered something that is not a print spooler's answer", 0ms, kBound},
    {"EndlessHeaderBreakKey", {"ok", "bigheader"}, Interrupt::BreakKey, kAbandonedByBreak, 0ms, kAtOnce},
    {"ResetsTheConnection", {"ok", "reset"}, Interrupt::None, kAt + " hung up without an answer", 0ms, kBound},
    // An IPP refusal: its status's name and the spooler's own words. An HTTP status: its text.
    {"Refuses", {"ok", "refuse"}, Interrupt::None, kAt + " answered server-error-not-accepting-jobs: closed for lunch",
     0ms, kBound},
    {"Forbidden", {"ok", "forbidden"}, Interrupt::None, kAt + " answered: Forbidden", 0ms, kBound},
    // 200 OK, then header lines without end: no job is taken, however well it began.
    {"EndlessSlowHeaders", {"ok", "slowhead"}, Interrupt::None, kAt + " did not answer in 5 s", 4500ms, kBound},
    {"EndlessSlowHeadersSIGTERM", {"ok", "slowhead"}, Interrupt::Terminate, kAbandonedToEnd, 0ms, kAtOnce},
};

std::string with_socket(std::string text, const FakeSpooler& spooler) {
    if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, spooler.socket().string());
    return text;
}

class SpoolerHandOver : public ::testing::TestWithParam<HandOverCase> {};

// The whole hand-over ends within the spooler's bound, and a signal during it ends the run
// by its normal end: status 0, the notice and its reason on standard error.
TEST_P(SpoolerHandOver, EndsWithinItsBoundAndSaysWhy) {
    const HandOverCase& c = GetParam();
    if (!cups_library_installed()) GTEST_SKIP() << "the CUPS client library is not installed";
    FakeSpooler spooler(c.modes);
    ASSERT_TRUE(spooler.ready());
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", "91"});
    ASSERT_TRUE(start_listing(session, spooler_launch(spooler)));
    // The screen is given back before the job is handed over (a spooler that hangs up at
    // once may have ended the run before the screen is looked at).
    ASSERT_TRUE(session.wait_until(
        [&](const Screen& s) { return bool(restored_screen(s)) || session.exit_status().has_value(); }))
        << session.capture().dump();
    const auto start = Clock::now();
    if (c.interrupt != Interrupt::None) {
        std::this_thread::sleep_for(500ms);
        interrupt(session, c.interrupt);
    }
    const auto status = session.wait_for_exit(30s);
    const auto took = Clock::now() - start;
    const Screen shown = session.capture();
    EXPECT_EQ(status, 0) << shown.dump();
    EXPECT_GE(took, c.least) << shown.dump();
    EXPECT_LT(took, (c.interrupt == Interrupt::None ? 0ms : 500ms) + c.most) << shown.dump();
    // The terminal, given back, echoes the break key as ^C before the notice.
    EXPECT_TRUE(shows_line(shown, kNotHandedOver) || shows_line(shown, "^C" + std::string(kNotHandedOver)))
        << shown.dump();
    const std::string reason = "phonsort: printer spool:q1: " + with_socket(c.reason, spooler);
    EXPECT_TRUE(shows_line(shown, reason)) << "wanted: " << reason << "\n" << shown.dump();
    // The lookup's and the hand-over's, none of the library's own.
    EXPECT_EQ(spooler.connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(, SpoolerHandOver, ::testing::ValuesIn(kHandOverCases), CaseName());

// A spooler that takes the job gets it whole; nothing is said.
TEST(SpoolerHandOverTaken, TheJobArrivesAndTheRunEndsQuietly) {
    if (!cups_library_installed()) GTEST_SKIP() << "the CUPS client library is not installed";
    FakeSpooler spooler({"ok"});
    ASSERT_TRUE(spooler.ready());
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", "92"});
    ASSERT_TRUE(start_listing(session, spooler_launch(spooler)));
    EXPECT_EQ(session.wait_for_exit(15s), 0);
    const Screen shown = session.capture();
    EXPECT_TRUE(restored_screen(shown)) << shown.dump();
    EXPECT_NE(spooler.document().find("Dialing Directory for BRIXEL"), std::string::npos) << spooler.document();
}

struct LookupCase {
    const char* name;
    std::string mode;
    std::string reason;  // after "phonsort: printer spool:q1: "; the socket's path for @
    // The other true reason, where the library may give up on the answer and connect again
    // by itself before the deadline (on a loaded machine, over a line that never ends).
    std::string or_reason = {};
};
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

const LookupCase kLookupCases[] = {
    {"HangsUp", "hangup", kAt + " hung up without an answer"},
    {"ClosesAtOnce", "close", kAt + " hung up without an answer"},
    {"Noise", "noise", kAt + " answered something that is not a print spooler's answer"},
    {"WebServer", "html", kAt + " answered something that is not a print spooler's answer"},
    {"NoSuchDestination", "notfound", "the print spooler has no such destination"},
    {"Silent", "silent", kAt + " did not answer in 5 s"},
    {"Trickling", "trickle", kAt + " did not answer in 5 s"},
    {"Garbage", "garbage", kAt + " did not answer in 5 s"},
    {"Stalls", "stall", kAt + " did not answer in 5 s"},
    {"EndlessHeader", "bigheader", kAt + " did not answer in 5 s",
     "no answer in 5 s while connecting again to " + kAt + ", which had answered"},
    {"ResetsTheConnection", "reset", kAt + " hung up without an answer"},
    {"Refuses", "refuse", kAt + " answered server-error-not-accepting-jobs: closed for lunch"},
    {"Forbidden", "forbidden", kAt + " answered: Forbidden"},
    {"EndlessSlowHeaders", "slowhead", kAt + " did not answer in 5 s"},
};

class SpoolerLookup : public ::testing::TestWithParam<LookupCase> {};

// What the spooler did at the lookup is what the reason says: the printer message, then why.
TEST_P(SpoolerLookup, SaysWhatTheSpoolerDid) {
    const LookupCase& c = GetParam();
    if (!cups_library_installed()) GTEST_SKIP() << "the CUPS client library is not installed";
    FakeSpooler spooler({c.mode});
    ASSERT_TRUE(spooler.ready());
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", "93"});
    ASSERT_TRUE(start_listing(session, spooler_launch(spooler)));
    EXPECT_EQ(session.wait_for_exit(20s), 0);
    const Screen shown = session.capture();
    EXPECT_TRUE(shows_anywhere(shown, kPrinterTrouble)) << shown.dump();
    const std::string reason = "phonsort: printer spool:q1: " + with_socket(c.reason, spooler);
    const std::string or_reason = "phonsort: printer spool:q1: " + with_socket(c.or_reason, spooler);
    EXPECT_TRUE(shows_line(shown, reason) || (!c.or_reason.empty() && shows_line(shown, or_reason)))
        << "wanted: " << reason << "\n" << shown.dump();
}

INSTANTIATE_TEST_SUITE_P(, SpoolerLookup, ::testing::ValuesIn(kLookupCases), CaseName());

// ---------------------------------------------------------------------------------------
// Names that lead back to what the program holds open

// The descriptor numbers of the running program's pipes.
std::vector<int> own_pipes(pid_t pid) {
    std::vector<int> pipes;
    const fs::path table = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(table, error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored).string().rfind("pipe:", 0) == 0)
            pipes.push_back(std::stoi(entry.path().filename().string()));
    }
    return pipes;
}

struct OwnNameCase {
    const char* name;
    // PHONSORT_LPT1; "pipe" for a link to the program's own pipe, "socket" for a UNIX
    // socket with a listener
    std::string printer;
    std::string reason;   // after "phonsort: printer PRINTER: "
};
void PrintTo(const OwnNameCase& c, std::ostream* out) { *out << c.name; }

const OwnNameCase kOwnNameCases[] = {
    {"DevStderr", "/dev/stderr", "is a terminal, not a printer"},
    {"DevFd2", "/dev/fd/2", "is a terminal, not a printer"},
    {"ProcSelfFd2", "/proc/self/fd/2", "is a terminal, not a printer"},
    {"DevStdout", "/dev/stdout", "is a terminal, not a printer"},
    {"ProcSelfFd0", "/proc/self/fd/0", "is a terminal, not a printer"},
    {"WakePipe", "pipe", "is a pipe phonsort holds open, not a printer"},
    {"UnixSocket", "socket", "is a UNIX socket, not a printer"},
};

class OwnDescriptorPrinter : public ::testing::TestWithParam<OwnNameCase> {};

// The terminal the user started phonsort from, and its own pipes, never get the listing:
// the printer message, the reason, and not a byte of the listing on the terminal.
TEST_P(OwnDescriptorPrinter, IsRefused) {
    const OwnNameCase& c = GetParam();
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", "94"});
    const fs::path link = session.scratch_dir() / "own-pipe";
    const fs::path socket_path = session.scratch_dir() / "printer.sock";
    const std::string printer = c.printer == "pipe" ? link.string() : c.printer == "socket" ? socket_path.string() : c.printer;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{listener};
    if (c.printer == "socket") {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
    }
    Launch launch;
    launch.environment = {{"PHONSORT_LPT1", printer}};
    ASSERT_TRUE(start_at_menu(session, launch));
    if (c.printer == "pipe") {
        // Every pipe the program holds is tried in turn by the same name; the first is enough
        // for the run, and the others are checked by the unit tests.
        const auto pipes = own_pipes(session.program_pid());
        ASSERT_FALSE(pipes.empty());
        fs::create_symlink("/proc/self/fd/" + std::to_string(pipes.front()), link);
    }
    session.send_text("n");
    ASSERT_TRUE(session.wait_for_text(17, 12, kHardcopyQuestion));
    session.send_text("y");
    ASSERT_TRUE(session.wait_for_text(18, 12, kPrinterPrompt));
    session.send_key("Enter");
    EXPECT_EQ(session.wait_for_exit(20s), 0);
    const Screen shown = session.capture();
    EXPECT_TRUE(shows_anywhere(shown, kPrinterTrouble)) << shown.dump();
    EXPECT_TRUE(shows_line(shown, "phonsort: printer " + printer + ": " + c.reason)) << shown.dump();
    EXPECT_FALSE(shows_anywhere(shown, "Dialing Directory")) << shown.dump();
}

INSTANTIATE_TEST_SUITE_P(, OwnDescriptorPrinter, ::testing::ValuesIn(kOwnNameCases), CaseName());

// ---------------------------------------------------------------------------------------
// The guard raced: the way to the printer swapped while its open is held

bool strace_installed() {
    return run_command({"strace", "-o", "/dev/null", "true"}).status == 0;
}

// A swap made while the printer's open is held (strace's delay at its entry), which turns
// the printer's name into the journal's.
struct RaceCase {
    const char* name;
    const char* printer;  // in the scratch folder
    // Makes the printer's way before the run, and swaps it (`work` is the program's folder).
    std::function<void(const fs::path& scratch)> before;
    std::function<void(const fs::path& scratch, const fs::path& work)> swap;
    const char* reason;  // after "phonsort: printer PRINTER: "
};
void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

const RaceCase kRaceCases[] = {
    // A folder on the way becomes a link to the program's folder: the new file would be the journal.
    {"FolderOnTheWay", "p/BRIXEL.FON-journal", [](const fs::path& scratch) { fs::create_directory(scratch / "p"); },
     [](const fs::path& scratch, const fs::path& work) {
         fs::rename(scratch / "p", scratch / "p.away");
         fs::create_directory_symlink(work, scratch / "p");
     },
     "is the journal of BRIXEL.FON, not a printer"},
    // The same swap onto the directory file itself, which exists: caught by what was opened.
    {"FolderOnTheWayToTheFile", "p/BRIXEL.FON", [](const fs::path& scratch) { fs::create_directory(scratch / "p"); },
     [](const fs::path& scratch, const fs::path& work) {
         fs::rename(scratch / "p", scratch / "p.away");
         fs::create_directory_symlink(work, scratch / "p");
     },
     "is the directory file BRIXEL.FON, not a printer"},
    // The last link, leading to a file, is turned to the journal's name: not followed to make it.
    {"LastLink", "link",
     [](const fs::path& scratch) {
         std::ofstream(scratch / "printer.out") << "";
         fs::create_symlink(scratch / "printer.out", scratch / "link");
     },
     [](const fs::path& scratch, const fs::path& work) {
         fs::create_symlink(work / "BRIXEL.FON-journal", scratch / "link.new");
         fs::rename(scratch / "link.new", scratch / "link");
     },
     "cannot open: No such file or directory"},
};

class PrinterGuardRaced : public ::testing::TestWithParam<RaceCase> {};

TEST_P(PrinterGuardRaced, MakesNoJournal) {
    const RaceCase& c = GetParam();
    if (!strace_installed()) GTEST_SKIP() << "strace cannot trace here";
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", "95"});
    c.before(session.scratch_dir());
    const fs::path printer = session.scratch_dir() / c.printer;
    Launch launch;
    // The leak check of a sanitized build cannot work under a tracer.
    launch.environment = {{"PHONSORT_LPT1", printer.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    // The printer's name is walked a folder at a time: held where the walk takes the handle
    // on the scratch folder, before it looks at what lies in it.
    launch.wrapper = {"strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-P", session.scratch_dir().string(),
                      "-e", "trace=openat", "-e", "inject=openat:delay_enter=3000000:when=1"};
    ASSERT_TRUE(start_listing(session, launch));
    // Held at the open: the traced program stays stopped for the delay.
    const bool held = wait_for(
        [&] {
            const pid_t pid = session.program_pid();
            if (pid <= 0 || process_state(pid) != 't') return false;
            std::this_thread::sleep_for(300ms);
            return process_state(pid) == 't';
        },
        10s);
    ASSERT_TRUE(held) << "the open was never held";
    c.swap(session.scratch_dir(), session.work_dir());
    EXPECT_EQ(session.wait_for_exit(20s), 0);
    const Screen shown = session.capture();
    EXPECT_TRUE(shows_anywhere(shown, kPrinterTrouble)) << shown.dump();
    EXPECT_TRUE(shows_line(shown, "phonsort: printer " + printer.string() + ": " + c.reason)) << shown.dump();
    EXPECT_FALSE(fs::exists(session.work_dir() / "BRIXEL.FON-journal")) << "a journal was made by the printer";
}

INSTANTIATE_TEST_SUITE_P(, PrinterGuardRaced, ::testing::ValuesIn(kRaceCases), CaseName());

}  // namespace
}  // namespace phonsort::e2e
