// Sends standard input byte by byte through the first printer port that PHONSORT_LPT1
// chooses, the way the printer channel does, and prints what the port answered:
//   present 0|1
//   status 0xNN x COUNT     one line per run of equal statuses; stops after a failing one
//   close 0xNN
// and, on standard error, the port's reason for the last trouble it showed. With
// PRINT_THROUGH_PORT_HOLD=FILE it makes FILE.held before the close, then waits for FILE.
#include <chrono>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/make_hosts.h"
#include "host/posix/printer_ports.h"

int main(int argc, char** argv)
{
    // The spooler is asked by this program started again as its helper, as phonsort does.
    if (const auto helper_status = phonsort::host::run_as_helper(argc, argv))
        return *helper_status;
    std::string input;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        input.append(buffer, got);

    const auto port = phonsort::host::posix::make_first_printer_port(std::getenv("PHONSORT_LPT1"));
    std::printf("present %d\n", port->present() ? 1 : 0);
    if (!port->present()) {
        if (const std::string why = port->trouble_reason(); !why.empty())
            std::fprintf(stderr, "%s\n", why.c_str());
        return 0;
    }
    port->initialize();

    int run_status = -1;
    long run_length = 0;
    for (const char byte : input) {
        const std::uint8_t status = port->print_byte(static_cast<std::uint8_t>(byte));
        if (status != run_status && run_length > 0)
            std::printf("status 0x%02x x %ld\n", static_cast<unsigned>(run_status), run_length);
        if (status != run_status)
            run_length = 0;
        run_status = status;
        ++run_length;
        if ((status & 0x09) != 0)
            break;
    }
    if (run_length > 0)
        std::printf("status 0x%02x x %ld\n", static_cast<unsigned>(run_status), run_length);
    if (const char* hold = std::getenv("PRINT_THROUGH_PORT_HOLD")) {
        std::fclose(std::fopen((std::string(hold) + ".held").c_str(), "w"));
        for (int tries = 0; tries < 3000 && ::access(hold, F_OK) != 0; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("close 0x%02x\n", static_cast<unsigned>(port->close()));
    if (const std::string why = port->trouble_reason(); !why.empty())
        std::fprintf(stderr, "%s\n", why.c_str());
    return 0;
}
