// The unit tests' spooler helper: the program's own helper mode, or, as the test asks in
// PHONSORT_TEST_SPOOLER_HELPER (read by this test program alone), a helper that never
// answers, one that ends without an answer, or one that tells what it was asked.
//   stall          reads nothing and never answers
//   stall-on-job   answers a look at a printer as ready; never reads a job's text nor answers
//   quit           reads its request and ends without an answer
//   echo           answers ready to a look; a job's answer is out of paper, its reason the
//                  printer's name, the text's length and its first line
//   handle         answers with the reason "inherited" when the handle whose number is in
//                  PHONSORT_TEST_HANDLE is open in this process, "not inherited" otherwise

#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "host/make_hosts.h"
#include "host/windows/spooler_requests.h"
#include "host/windows/system_message.h"

namespace {

using namespace phonsort::host::windows;

std::string read_line(HANDLE input)
{
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(input, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
    return line;
}

std::string read_rest(HANDLE input)
{
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    return bytes;
}

void say(const SpoolerAnswer& answer)
{
    const std::string lines = encode_answer(answer);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
}

int play(std::string_view part)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (part == "stall") Sleep(INFINITE);
    const std::string kind = read_line(input);
    if (part == "stall-on-job" && kind == "job") Sleep(INFINITE);
    const auto request = decode_request(kind + "\n" + read_rest(input));
    if (part == "quit" || !request) return 0;
    SpoolerAnswer answer;
    if (part == "handle") {
        const char* number = std::getenv("PHONSORT_TEST_HANDLE");
        DWORD flags = 0;
        const auto handle = reinterpret_cast<HANDLE>(std::strtoull(number ? number : "0", nullptr, 10));
        answer.answer.trouble = GetHandleInformation(handle, &flags) ? "inherited" : "not inherited";
    }
    if (request->kind == SpoolerRequest::Kind::SubmitJob && part == "echo") {
        const std::string first_line = request->text.substr(0, request->text.find('\r'));
        answer.answer = {phonsort::host::kPrinterOutOfPaper, utf8_from_wide(request->printer) + ", " +
                                                           std::to_string(request->text.size()) + " bytes, " +
                                                           first_line};
    }
    say(answer);
    return 0;
}

}

int main(int argc, char** argv)
{
    const char* part = std::getenv("PHONSORT_TEST_SPOOLER_HELPER");
    if (part != nullptr && *part != '\0') return play(part);
    return phonsort::host::run_as_helper(argc, argv).value_or(3);
}
