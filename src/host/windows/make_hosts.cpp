// The Windows console host's composition: which service is which, and the order in which
// they are built and given back.

#include "host/make_hosts.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "host/shared/printer_setting.h"
#include "host/windows/console.h"
#include "host/windows/control_events.h"
#include "host/windows/printer_ports.h"
#include "host/windows/system_message.h"
#include "host/windows/tone.h"
#include "host/windows/windows_clock.h"
#include "host/windows/windows_storage.h"

namespace phonsort::host {

namespace {

// A variable's value as the user wrote it, whatever the code page: the environment is read
// in UTF-16 and given as UTF-8. Nothing when it is not set.
std::optional<std::string> environment_variable(const wchar_t* name)
{
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        if (length < value.size()) {
            value.resize(length);
            return windows::utf8_from_wide(value);
        }
        value.resize(length);
    }
}

class WindowsHostSet final : public HostSet {
public:
    WindowsHostSet(std::unique_ptr<windows::Console> console, const GuardedFiles& guarded)
        : console_(std::move(console))
    {
        // No dialog box for a drive without a disk or a device that is not ready: the
        // call fails and the program says so on its screen.
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
        tone_ = windows::make_tone(windows::ring_console_bell);
        const std::optional<std::string> setting = environment_variable(windows::wide_from_utf8(kPrinterVariable).c_str());
        printer_ = windows::make_first_printer_port(setting ? setting->c_str() : nullptr, guarded);
    }

    ~WindowsHostSet() override
    {
        tone_.reset();
        printer_.reset();
        console_.reset();
        // A closed console window waits in the control handler for this.
        windows::program_has_ended();
    }

    Services services() override { return {*console_, *console_, *tone_, clock_, *printer_, storage_}; }

private:
    std::unique_ptr<windows::Console> console_;
    std::unique_ptr<Tone> tone_;
    std::unique_ptr<PrinterPort> printer_;
    windows::WindowsClock clock_;
    windows::WindowsStorage storage_;
};

}

std::unique_ptr<HostSet> make_hosts(const GuardedFiles& guarded)
{
    if (!windows::stdio_is_console())
        throw StartFailure("needs a console: run it in a console window, with standard input and output not redirected.");
    return start_hosts([&] { return std::make_unique<WindowsHostSet>(windows::Console::open(), guarded); });
}

void say_closing_notice(const std::string& notice, bool ended_with_message)
{
    if (!notice.empty())
        windows::write_error_text(notice + "\n");
    // A window that closes with the program would take the message and the reason with it.
    if ((ended_with_message || !notice.empty()) && windows::console_is_own() && !windows::termination_requested())
        windows::wait_for_key_to_close();
}

}
