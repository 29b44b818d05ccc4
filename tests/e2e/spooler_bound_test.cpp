// The spooler's waits that the library would stretch: its own reconnect after 426 and 417
// to a spooler that then takes no connection, a TLS handshake that never completes, a name
// server that never answers. Each step ends in its 5 s, a signal ends it at once, and the
// reason names the step.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "directory_fixture.h"
#include "process_checks.h"
#include "screen_checks.h"
#include "spooler_fixture.h"
#include "tmux_session.h"

namespace phonsort::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A step ends within its 5 s and a little; a signal ends it within half a second.
constexpr auto kStepBound = 5500ms;
constexpr auto kStepLeast = 4500ms;
constexpr auto kSignalBound = 500ms;

const std::string kReasonStart = "phonsort: printer spool:q1: ";
const std::string kAbandonedByBreak = "the request to the print spooler was abandoned by the break key";
const std::string kAbandonedToEnd = "the request to the print spooler was abandoned: the run was asked to end";

enum class Step { Lookup, HandOver };

struct BoundCase {
    const char* name;
    Step step;
    std::string mode;       // the fake spooler's, at that step
    Interrupt interrupt;    // None, BreakKey, Terminate or HangUp
    std::string reason;     // after kReasonStart, when no signal came; @ for the spooler's name
};
void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

const std::string kAgain = "no answer in 5 s while connecting again to the print spooler at @, which had answered";
const std::string kSecuring = "no answer in 5 s while securing the connection to the print spooler at @";

std::vector<BoundCase> bound_cases()
{
    const struct {
        const char* name;
        Interrupt interrupt;
    } signals[] = {{"", Interrupt::None},
                   {"BreakKey", Interrupt::BreakKey},
                   {"SIGTERM", Interrupt::Terminate},
                   {"SIGHUP", Interrupt::HangUp}};
    const struct {
        const char* name;
        Step step;
        const char* mode;
        const std::string& reason;
    } waits[] = {{"UpgradeRequiredThenFullAtTheLookup", Step::Lookup, "upgrade", kAgain},
                 {"ExpectationFailedThenFullAtTheLookup", Step::Lookup, "expect", kAgain},
                 {"UpgradeRequiredThenFullAtTheHandOver", Step::HandOver, "upgrade", kAgain},
                 {"ExpectationFailedThenFullAtTheHandOver", Step::HandOver, "expect", kAgain},
                 // The hand-over's connection is made as the lookup's is: the fake spooler
                 // has no TLS to pass the lookup with.
                 {"TlsNeverCompletesAtTheLookup", Step::Lookup, "notls", kSecuring}};
    static std::vector<std::string> names;
    std::vector<BoundCase> cases;
    for (const auto& wait : waits)
        for (const auto& signal : signals) {
            names.push_back(std::string(wait.name) + signal.name);
            cases.push_back({nullptr, wait.step, wait.mode, signal.interrupt, wait.reason});
        }
    for (std::size_t k = 0; k < cases.size(); ++k) cases[k].name = names[k].c_str();
    return cases;
}

// Waits until the process is gone (or a zombie); whether it went within `bound`.
bool ends_within(pid_t pid, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (!process_ended(pid)) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string named(std::string text, const FakeSpooler& spooler) {
    if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, spooler.reason_name());
    return text;
}

class SpoolerStepBound : public ::testing::TestWithParam<BoundCase> {};

// The step ends by its deadline whatever the library does, a signal ends it at once, and
// either way the run ends by its normal end with the reason.
TEST_P(SpoolerStepBound, EndsInTimeAndSaysWhichStep) {
    const BoundCase& c = GetParam();
    if (!cups_library_installed()) GTEST_SKIP() << "the CUPS client library is not installed";
    std::vector<std::string> modes{c.mode};
    if (c.step == Step::HandOver) modes.insert(modes.begin(), "ok");
    FakeSpooler spooler(modes, FakeSpooler::Reach::Tcp);
    ASSERT_TRUE(spooler.ready());
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", "96"});
    Launch launch;
    launch.environment = {{"PHONSORT_LPT1", "spool:q1"}, {"CUPS_SERVER", spooler.server()}};
    if (c.mode == "notls") launch.environment.emplace_back("CUPS_ENCRYPTION", "Required");
    ASSERT_TRUE(start_listing(session, launch));
    if (c.step == Step::HandOver) {
        ASSERT_TRUE(session.wait_until([&](const Screen& s) { return bool(restored_screen(s)); }))
            << session.capture().dump();
    }
    const auto start = Clock::now();
    const pid_t pid = session.program_pid();
    if (c.interrupt != Interrupt::None) {
        std::this_thread::sleep_for(1500ms);
        const auto sent = Clock::now();
        interrupt(session, c.interrupt);
        EXPECT_TRUE(ends_within(pid, kSignalBound))
            << "still running " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()
            << " ms after the signal";
    } else if (c.step == Step::HandOver) {
        EXPECT_TRUE(ends_within(pid, kStepBound + 1000ms));
        EXPECT_LT(Clock::now() - start, kStepBound);
    } else {
        EXPECT_TRUE(session.wait_until([](const Screen& s) { return bool(row_holds(s, 20, 12, kPrinterTrouble)); }, 10s));
        EXPECT_LT(Clock::now() - start, kStepBound);
    }
    if (c.interrupt == Interrupt::None) {
        EXPECT_GE(Clock::now() - start, kStepLeast);
    }
    EXPECT_EQ(session.wait_for_exit(15s), 0);
    const Screen shown = session.capture();
    const std::string why = c.interrupt == Interrupt::None       ? named(c.reason, spooler)
                            : c.interrupt == Interrupt::BreakKey ? kAbandonedByBreak
                                                                 : kAbandonedToEnd;
    if (c.step == Step::HandOver || (c.interrupt != Interrupt::Terminate && c.interrupt != Interrupt::HangUp)) {
        EXPECT_TRUE(shows_line(shown, kReasonStart + why)) << "wanted: " << kReasonStart + why << "\n" << shown.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(, SpoolerStepBound, ::testing::ValuesIn(bound_cases()), CaseName());

// A UDP socket on a loopback address that takes every question and answers none.
class SilentNameServer {
public:
    explicit SilentNameServer(const char* address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(53);
        ::inet_pton(AF_INET, address, &where.sin_addr);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentNameServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    bool ready() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The spooler's name is asked of a name server that never answers (the run's own view of
// /etc/resolv.conf, in a mount namespace of its own): the lookup ends in its 5 s, and says so.
TEST(SpoolerNameServer, SilentNameServerEndsTheLookupInTime) {
    if (!cups_library_installed()) GTEST_SKIP() << "the CUPS client library is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "a name server of its own needs root (port 53, a mount namespace)";
    if (run_command({"unshare", "-m", "true"}).status != 0) GTEST_SKIP() << "no mount namespace can be made here";
    // An address of this run's own, so that runs side by side do not meet.
    const std::string address = "127." + std::to_string(1 + ::getpid() % 250) + "." +
                                std::to_string((::getpid() / 250) % 250) + ".53";
    const SilentNameServer name_server(address.c_str());
    ASSERT_TRUE(name_server.ready()) << "cannot bind " << address << ":53";
    TmuxSession session;
    make_sample(session.directory_file(), {"--seed", "97"});
    const fs::path resolv = session.scratch_dir() / "resolv.conf";
    std::ofstream(resolv) << "nameserver " << address << "\noptions timeout:30 attempts:3\n";
    Launch launch;
    launch.environment = {{"PHONSORT_LPT1", "spool:q1"}, {"CUPS_SERVER", "printhost.example.org"}};
    launch.wrapper = {"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                      resolv.string()};
    ASSERT_TRUE(start_listing(session, launch));
    const auto start = Clock::now();
    EXPECT_TRUE(session.wait_until([](const Screen& s) { return bool(row_holds(s, 20, 12, kPrinterTrouble)); }, 15s));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, kStepLeast);
    EXPECT_LT(took, kStepBound);
    EXPECT_EQ(session.wait_for_exit(15s), 0);
    const Screen shown = session.capture();
    const std::string reason =
        kReasonStart + "no answer in 5 s while finding the name of the print spooler at printhost.example.org";
    EXPECT_TRUE(shows_line(shown, reason)) << "wanted: " << reason << "\n" << shown.dump();
}

}  // namespace
}  // namespace phonsort::e2e
