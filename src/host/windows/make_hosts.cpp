// The Windows console host's composition: which service is which, and the order in which
// they are built and given back.

#include "host/make_hosts.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "host/windows/console.h"
#include "host/windows/control_events.h"
#include "host/windows/printer_ports.h"
#include "host/windows/tone.h"
#include "host/windows/windows_clock.h"
#include "host/windows/windows_storage.h"

namespace phonsort::host {

namespace {

class WindowsHostSet final : public HostSet {
public:
    explicit WindowsHostSet(std::unique_ptr<windows::Console> console) : console_(std::move(console))
    {
        // No dialog box for a drive without a disk or a device that is not ready: the
        // call fails and the program says so on its screen.
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
        tone_ = windows::make_tone(windows::ring_console_bell);
        printer_ = windows::make_first_printer_port(std::getenv("PHONSORT_LPT1"), {"BRIXEL.FON"});
    }

    ~WindowsHostSet() override
    {
        tone_.reset();
        printer_.reset();
        console_.reset();
        // A closed console window waits in the control handler for this.
        windows::program_has_ended();
    }

    Display& display() override { return *console_; }
    KeySource& keys() override { return *console_; }
    Tone& tone() override { return *tone_; }
    Clock& clock() override { return clock_; }
    PrinterPort& printer_port() override { return *printer_; }
    Storage& storage() override { return storage_; }

private:
    std::unique_ptr<windows::Console> console_;
    std::unique_ptr<Tone> tone_;
    std::unique_ptr<PrinterPort> printer_;
    windows::WindowsClock clock_;
    windows::WindowsStorage storage_;
};

}

std::unique_ptr<HostSet> make_hosts()
{
    if (!windows::stdio_is_console())
        throw StartFailure("needs a console: run it in a console window, with standard input and output not redirected.");
    // The console, once taken, is given back by the unwinding of whatever cannot be set up
    // after it.
    try {
        return std::make_unique<WindowsHostSet>(windows::Console::open());
    } catch (const std::bad_alloc&) {
        throw StartFailure(kNotEnoughMemory);
    } catch (const std::exception& error) {
        throw StartFailure(error.what());
    }
}

}
