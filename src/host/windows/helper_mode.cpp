#include <windows.h>

#include <string>
#include <string_view>

#include "host/make_hosts.h"
#include "host/windows/spooler_requests.h"

namespace phonsort::host {

namespace {

// The most a request may hold: far more than any listing.
constexpr std::size_t kMostRequest = std::size_t{64} << 20;

// All the program wrote to the helper, up to the end of its pipe.
std::string read_request(HANDLE input)
{
    std::string bytes;
    char buffer[1 << 16];
    DWORD got = 0;
    while (bytes.size() < kMostRequest && ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    return bytes;
}

bool write_all(HANDLE output, std::string_view bytes)
{
    DWORD written = 0;
    while (!bytes.empty() && WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written > 0)
        bytes.remove_prefix(written);
    return bytes.empty();
}

}

// The program started as its own spooler helper (see host/windows/spooler_child.h): the
// request on standard input, the answer on standard output; nothing else is touched.
std::optional<int> run_as_helper(int argc, char** argv)
{
    if (argc != 2 || std::string_view(argv[1]) != windows::kSpoolerHelperMode) return std::nullopt;
    const auto request = windows::decode_request(read_request(GetStdHandle(STD_INPUT_HANDLE)));
    if (!request) return 2;
    const windows::SpoolerAnswer answer = windows::hold_conversation(*request);
    return write_all(GetStdHandle(STD_OUTPUT_HANDLE), windows::encode_answer(answer)) ? 0 : 1;
}

}
