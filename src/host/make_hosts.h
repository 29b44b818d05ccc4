#pragma once

// How the program's entry gets the machine it runs on. The host the build picks defines
// make_hosts() in its composition (src/host/posix, windows or web; src/host/linux and
// posix/portable only answer the POSIX host's questions); the entry in src/app/main.cpp
// knows nothing else about it.

#include <exception>
#include <memory>
#include <optional>
#include <new>
#include <stdexcept>
#include <string>

#include "host/guarded_files.h"
#include "host/host.h"

namespace phonsort::host {

// The services of one run. They live as long as the set; destroying it gives the
// terminal (or console) back and lets the tone and the printer finish.
class HostSet {
public:
    virtual ~HostSet() = default;
    virtual Services services() = 0;
};

// The machine cannot run the program (no terminal, say); what() is the reason.
class StartFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Builds the host's services. `guarded` names the files the printer must never be (the core
// names them: see directory/guarded_directory.h). Throws StartFailure when that cannot be
// done (no terminal, an unusable one, not enough memory), with nothing on the screen
// changed and the terminal as it was.
std::unique_ptr<HostSet> make_hosts(const GuardedFiles& guarded);

// The set `build` gives, with what every host's make_hosts() does when it cannot be had: the
// reason as a StartFailure, and whatever was taken first (the terminal, the console) given
// back by the unwinding.
template <typename Build>
std::unique_ptr<HostSet> start_hosts(Build build)
{
    try {
        return build();
    } catch (const std::bad_alloc&) {
        throw StartFailure(kNotEnoughMemory);
    } catch (const std::exception& error) {
        throw StartFailure(error.what());
    }
}

// Says the closing notice (its lines joined by line breaks, none at its end; nothing when
// empty) on the error stream, once the terminal or console is the shell's again.
// `ended_with_message`: the run ended with a message or a report on its screen. A console
// window that exists for this program alone (Windows, started from the desktop) then waits
// for a key before it closes, so that both can be read.
void say_closing_notice(const std::string& notice, bool ended_with_message);

// A start of the program as one of its own helpers (the POSIX and Windows hosts ask the
// print spooler in a child process that is the program itself): the helper's exit status,
// or nothing for an ordinary start. Looked at before anything else.
std::optional<int> run_as_helper(int argc, char** argv);

}
