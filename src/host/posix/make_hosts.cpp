// The POSIX terminal host's composition: which service is which, and the order in which
// they are built and given back.

#include "host/make_hosts.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "host/posix/posix_clock.h"
#include "host/posix/posix_storage.h"
#include "host/posix/printer_ports.h"
#include "host/posix/process.h"
#include "host/posix/signals.h"
#include "host/posix/sound.h"
#include "host/posix/terminal.h"
#include "host/shared/printer_setting.h"

namespace phonsort::host {

namespace {

class PosixHostSet final : public HostSet {
public:
    PosixHostSet(std::unique_ptr<posix::Terminal> terminal, const GuardedFiles& guarded)
        : terminal_(std::move(terminal))
    {
        posix::ignore_file_size_signal();
        posix::set_break_action(&posix::silence_tone_from_signal);
        quiet_stderr_.emplace();
        posix::Terminal& screen = *terminal_;
        tone_ = posix::make_tone([&screen] { screen.ring_bell(); });
        printer_ = posix::make_first_printer_port(std::getenv(kPrinterVariable), guarded,
                                                  [&screen] { screen.catch_up(); });
    }

    ~PosixHostSet() override
    {
        // The tone's and the spooler's libraries finish while standard error is still away,
        // and the printer before the terminal, whose end puts the signal handlers back.
        tone_.reset();
        printer_.reset();
        terminal_.reset();
        quiet_stderr_.reset();
    }

    Services services() override { return {*terminal_, *terminal_, *tone_, clock_, *printer_, storage_}; }

private:
    std::unique_ptr<posix::Terminal> terminal_;
    std::optional<posix::StandardErrorAwayFromTerminal> quiet_stderr_;
    std::unique_ptr<Tone> tone_;
    std::unique_ptr<PrinterPort> printer_;
    posix::PosixClock clock_;
    posix::PosixStorage storage_;
};

}

std::unique_ptr<HostSet> make_hosts(const GuardedFiles& guarded)
{
    if (!posix::stdio_is_terminal())
        throw StartFailure("needs a terminal: run it with standard input and output on a terminal.");
    return start_hosts([&] { return std::make_unique<PosixHostSet>(posix::Terminal::open(), guarded); });
}

void say_closing_notice(const std::string& notice, bool /*ended_with_message*/)
{
    if (!notice.empty())
        std::fprintf(stderr, "%s\n", notice.c_str());
}

}
