// phonsort: sorts and prints the BRIXEL dialing directory in the current folder.

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/printable_text.h"
#include "app/program.h"
#include "directory/guarded_directory.h"
#include "host/command_line_conventions.h"
#include "host/make_hosts.h"

namespace {

// Prints what the command line asked for. A help text that could not be written (a full
// disk, a closed pipe) is a failure, as for every tool that writes to standard output.
int answer_command_line(const phonsort::CommandLine& command)
{
    std::FILE* stream = command.action == phonsort::CommandAction::UsageError ? stderr : stdout;
    errno = 0;
    std::fputs(command.text.c_str(), stream);
    if (stream == stdout && (std::fflush(stream) != 0 || std::ferror(stream))) {
        const int error = errno;
        std::fprintf(stderr, "phonsort: cannot write to standard output: %s\n",
                     error != 0 ? std::strerror(error) : "write error");
        return 1;
    }
    return command.exit_status;
}

// Whether the memory a start needs can be had. Asked before anything else is set up, since
// a process this short of memory may not even have the room to throw an exception: the
// answer is a plain yes or no.
bool memory_to_start()
{
    constexpr std::size_t kStartReserve = 1 << 20;
    void* reserve = std::malloc(kStartReserve);
    std::free(reserve);
    return reserve != nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace phonsort;
    if (const auto helper_status = host::run_as_helper(argc, argv))
        return *helper_status;
    // Read before the host exists: a question or a typing mistake never touches the
    // terminal or a file. The host says only how its system spells the help and the manual.
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    const CommandLine command = parse_command_line(arguments, host::command_line_conventions());
    if (command.action != CommandAction::Run)
        return answer_command_line(command);

    if (!memory_to_start()) {
        std::fprintf(stderr, "phonsort: %s\n", kNotEnoughMemory);
        return 1;
    }
    std::unique_ptr<host::HostSet> hosts;
    try {
        try {
            hosts = host::make_hosts(guarded_directory_file());
        } catch (const host::StartFailure& failure) {
            std::fprintf(stderr, "phonsort: %s\n", failure.what());
            return 1;
        }

        std::string notice;
        bool ended_with_message = false;
        {
            Program program(hosts->services());
            program.run();
            notice = program.closing_notice();
            ended_with_message = program.ended_with_message();
        }
        if (const std::string note = hosts->services().printer_port.closing_note(); !note.empty())
            notice.append(notice.empty() ? "" : "\n").append("phonsort: ").append(printable_text(note));
        // Said once the terminal is the shell's again.
        hosts.reset();
        host::say_closing_notice(notice, ended_with_message);
        return 0;
    } catch (const std::bad_alloc&) {
        // Memory ran out where the run could not end by itself: the host gives the terminal
        // back, and the directory file's journal mends an interrupted rewrite at the next run.
        hosts.reset();
        std::fprintf(stderr, "phonsort: %s\n", kNotEnoughMemory);
        return 1;
    }
}
