// The spooler's conversations, each held by a helper process: one that never answers is
// ended at the spooler's patience, or at once by the break key or a request to end, with
// the reason; one that answers gives its answer; the listing reaches it whole.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "host/shared/port_trouble.h"
#include "host/windows/control_events.h"
#include "host/windows/spool_port.h"
#include "host/windows/spooler_child.h"
#include "host/windows/system_message.h"

namespace phonsort::host::windows {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tests' helper, built beside this program.
std::wstring stub_helper()
{
    std::wstring path = own_program();
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"spooler_helper_stub.exe";
}

class HelperPart {
public:
    explicit HelperPart(const wchar_t* part) { SetEnvironmentVariableW(L"PHONSORT_TEST_SPOOLER_HELPER", part); }
    ~HelperPart() { SetEnvironmentVariableW(L"PHONSORT_TEST_SPOOLER_HELPER", nullptr); }
};

// A listing of more than any pipe holds, so that a helper that never reads it holds its
// writer up.
std::string long_listing()
{
    std::string text;
    while (text.size() < 300'000) text += "Name                      Number          \r\n";
    return text + "\x0C";
}

// Prints the listing to the port: the first byte looks at the printer, the close hands it over.
std::uint8_t print_listing(PrinterPort& port, const std::string& listing)
{
    for (const char c : listing) {
        const std::uint8_t status = port.print_byte(static_cast<std::uint8_t>(c));
        if (shows_trouble(status)) return status;
    }
    return port.close();
}

enum class Interrupt { None, Break, End };

struct StalledCase {
    const wchar_t* part;  // where the helper stalls: at the look, or at the job
    Interrupt interrupt;
    const char* reason;
};

// Deadline: 5 s; the break key and a request to end: within half a second of their coming.
TEST(SpoolerChild, AStalledHelperIsEndedAtThePatienceOrAtOnceByABreakOrAnEndRequest)
{
    install_control_handler();
    const std::string no_answer = spooler_did_not_answer({});
    const StalledCase cases[] = {
        {L"stall", Interrupt::None, no_answer.c_str()},
        {L"stall-on-job", Interrupt::None, no_answer.c_str()},
        {L"stall", Interrupt::Break, kRequestAbandonedByBreak},
        {L"stall-on-job", Interrupt::Break, kRequestAbandonedByBreak},
        {L"stall", Interrupt::End, kRequestAbandonedByEnd},
        {L"stall-on-job", Interrupt::End, kRequestAbandonedByEnd},
    };
    for (const StalledCase& stalled : cases) {
        SCOPED_TRACE(testing::Message() << "helper part " << utf8_from_wide(stalled.part) << ", interrupt "
                                        << static_cast<int>(stalled.interrupt));
        take_break_request();
        const HelperPart part(stalled.part);
        const auto port = make_spool_port(L"Office Laser", stub_helper());
        Clock::time_point interrupted{};
        std::jthread interrupter([&] {
            std::this_thread::sleep_for(300ms);
            interrupted = Clock::now();
            if (stalled.interrupt == Interrupt::Break) request_break();
            if (stalled.interrupt == Interrupt::End) request_termination();
        });
        const auto started = Clock::now();
        const std::uint8_t status = print_listing(*port, long_listing());
        const auto ended = Clock::now();
        interrupter.join();
        EXPECT_EQ(status, kPrinterTimeOut);
        EXPECT_EQ(port->trouble_reason(), std::string("printer Office Laser: ") + stalled.reason);
        if (stalled.interrupt == Interrupt::None) {
            EXPECT_GE(ended - started, kSpoolerPatience - 100ms);
            EXPECT_LT(ended - started, kSpoolerPatience + 500ms);
        } else {
            EXPECT_LT(ended - interrupted, 500ms);
        }
        take_break_request();
        withdraw_termination_request();
    }
}

// The default printer is asked for by the helper too: a break while it is waited for gives
// no printer, with the reason.
TEST(SpoolerChild, TheDefaultPrinterLookedForInAStalledHelperIsGivenUpAtABreak)
{
    install_control_handler();
    take_break_request();
    const HelperPart part(L"stall");
    const auto port = make_default_printer_port(stub_helper());
    std::jthread breaker([] {
        std::this_thread::sleep_for(300ms);
        request_break();
    });
    const auto started = Clock::now();
    EXPECT_FALSE(port->present());
    EXPECT_LT(Clock::now() - started, 800ms);
    EXPECT_EQ(port->trouble_reason(), "no first printer port: PHONSORT_LPT1 is not set and Windows did not say its "
                                      "default printer (" + std::string(kRequestAbandonedByBreak) + ")");
    breaker.join();
    take_break_request();
}

TEST(SpoolerChild, AHelperThatEndsWithoutAnAnswerIsNamedSo)
{
    const HelperPart part(L"quit");
    const auto port = make_spool_port(L"Office Laser", stub_helper());
    EXPECT_EQ(port->print_byte('A'), kPrinterTimeOut);
    EXPECT_EQ(port->trouble_reason(),
              "printer Office Laser: phonsort's helper ended before the print spooler's answer");
}

// The helper gets the printer's name and the whole listing, and its answer is the port's.
TEST(SpoolerChild, TheJobReachesTheHelperWholeAndItsAnswerComesBack)
{
    const HelperPart part(L"echo");
    const std::string listing = long_listing();
    const auto port = make_spool_port(L"B\u00FCro \u0394", stub_helper());
    EXPECT_EQ(print_listing(*port, listing), kPrinterOutOfPaper);
    EXPECT_EQ(port->trouble_reason(), "printer B\xC3\xBCro \xCE\x94: B\xC3\xBCro \xCE\x94, " +
                                          std::to_string(listing.size()) + " bytes, " +
                                          listing.substr(0, listing.find('\r')));
}

// The helper inherits its pipes and nothing else: not a handle the program has left
// inheritable.
TEST(SpoolerChild, TheHelperInheritsNoHandleButItsPipes)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    SetEnvironmentVariableW(L"PHONSORT_TEST_HANDLE",
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(event)).c_str());
    const HelperPart part(L"handle");
    const SpoolerReply reply = ask_spooler_child(stub_helper(), {SpoolerRequest::Kind::LookAtPrinter, L"x", {}}, 10s);
    SetEnvironmentVariableW(L"PHONSORT_TEST_HANDLE", nullptr);
    CloseHandle(event);
    ASSERT_EQ(reply.end, SpoolerReply::End::Answered) << reply.failure;
    EXPECT_EQ(reply.answer.answer.trouble, "not inherited");
}

// The program's own helper mode asks Wine's spooler: a printer it does not have is named
// with the system's words, and the default printer is one or none, never no answer.
TEST(SpoolerChild, TheRealHelperGivesTheSpoolersOwnAnswer)
{
    const auto missing = make_spool_port(L"phonsort no such printer", stub_helper());
    EXPECT_TRUE(shows_trouble(missing->print_byte('A')));
    EXPECT_EQ(missing->trouble_reason().rfind("printer phonsort no such printer: cannot open: ", 0), 0u)
        << missing->trouble_reason();

    const SpoolerReply reply = ask_spooler_child(stub_helper(), {SpoolerRequest::Kind::DefaultPrinter, {}, {}},
                                                 60s);
    EXPECT_EQ(reply.end, SpoolerReply::End::Answered) << reply.failure;
}

// What the helper reads and writes, and what is no request or no answer.
TEST(SpoolerRecords, RoundTripAndRefuseWhatIsNotOne)
{
    const SpoolerRequest job{SpoolerRequest::Kind::SubmitJob, L"Lab\n2", std::string("A\0\nB", 4)};
    const auto request = decode_request(encode_request(job));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, job.kind);
    EXPECT_EQ(request->printer, job.printer);
    EXPECT_EQ(request->text, job.text);
    for (const char* hostile : {"", "job", "job\n", "print\n0\n", "job\n9\nshort", "job\n-1\n", "job\nx\n"})
        EXPECT_FALSE(decode_request(hostile)) << hostile;

    SpoolerAnswer said;
    said.answer.status = kPrinterOutOfPaper;
    said.answer.trouble = "out of\r\npaper";
    said.default_printer = L"Office";
    const auto answer = decode_answer(encode_answer(said));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->answer.status, kPrinterOutOfPaper);
    EXPECT_EQ(answer->answer.trouble, "out of  paper");
    EXPECT_EQ(answer->default_printer, L"Office");
    for (const char* hostile : {"", "status 0\n", "status 0\nend", "end\n", "status 256\nend\n", "status x\nend\n"})
        EXPECT_FALSE(decode_answer(hostile)) << hostile;
}

}
}
