// phonsort: sorts and prints the BRIXEL dialing directory in the current folder.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/program.h"
#include "host/posix/posix_clock.h"
#include "host/posix/posix_storage.h"
#include "host/posix/printer_ports.h"
#include "host/posix/process.h"
#include "host/posix/sound.h"
#include "host/posix/terminal.h"

// The command line is not read: every name, position and text of a run is fixed.
int main()
{
    using namespace phonsort;
    if (!host::posix::stdio_is_terminal()) {
        std::fputs("phonsort: needs a terminal: run it with standard input and output on a terminal.\n", stderr);
        return 1;
    }

    std::unique_ptr<host::posix::Terminal> terminal;
    try {
        terminal = host::posix::Terminal::open();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "phonsort: %s\n", error.what());
        return 1;
    }
    host::posix::Terminal& screen = *terminal;
    host::posix::ignore_file_size_signal();
    std::optional<host::posix::StandardErrorAwayFromTerminal> quiet_stderr(std::in_place);
    std::unique_ptr<host::Tone> tone = host::posix::make_tone([&screen] { screen.ring_bell(); });
    std::unique_ptr<host::PrinterPort> printer = host::posix::make_first_printer_port(std::getenv("PHONSORT_LPT1"));
    host::posix::PosixClock clock;
    host::posix::PosixStorage storage;

    Program program({screen, screen, *tone, clock, *printer, storage});
    program.run();

    // The tone's and the spooler's libraries finish while standard error is still away.
    tone.reset();
    printer.reset();
    terminal.reset();
    quiet_stderr.reset();
    if (!program.closing_notice().empty())
        std::fprintf(stderr, "%s\n", program.closing_notice().c_str());
    return 0;
}
