// phonsort: sorts and prints the BRIXEL dialing directory in the current folder.

#include <cstdio>
#include <memory>
#include <string>

#include "app/program.h"
#include "host/make_hosts.h"

// The command line is not read: every name, position and text of a run is fixed.
int main()
{
    using namespace phonsort;
    std::unique_ptr<host::HostSet> hosts;
    try {
        hosts = host::make_hosts();
    } catch (const host::StartFailure& failure) {
        std::fprintf(stderr, "phonsort: %s\n", failure.what());
        return 1;
    }

    std::string notice;
    {
        Program program({hosts->display(), hosts->keys(), hosts->tone(), hosts->clock(), hosts->printer_port(),
                         hosts->storage()});
        program.run();
        notice = program.closing_notice();
    }
    // Said once the terminal is the shell's again.
    hosts.reset();
    if (!notice.empty())
        std::fprintf(stderr, "%s\n", notice.c_str());
    return 0;
}
