/*
 * Tallies an strace log by what each call touched: the terminal, the printer, the storage files or
 * the folder. Each line is split into a pid and a call; a call that strace printed in two halves
 * is joined first, so lines must be taken in log order. The call's name, result, time and first
 * argument's path then pick at most one counter in the trace. Calls are also counted per thread,
 * with the first pid seen standing for the main thread.
 */
#include "strace_reader.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

namespace phonsort::bench {

Trace read_trace(const fs::path& path, const fs::path& folder, const fs::path& printer)
{
    Trace trace;
    std::ifstream in(path);
    std::string line;
    std::map<std::string, std::string> pending;  // by pid: the unfinished call's start
    std::map<std::string, long long> main_names;
    std::string main_pid;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string pid = line.substr(0, space);
        std::string call = line.substr(space + 1);
        // Several blanks may follow the pid. If nothing else follows, the search gives npos and
        // the minimum erases the whole text instead of passing the end.
        call.erase(0, std::min(call.size(), call.find_first_not_of(' ')));
        // -tt puts the time of day before the call.
        if (call.size() > 15 && call[2] == ':' && call[5] == ':' && call.find(' ') != std::string::npos)
            call = call.substr(call.find(' ') + 1);
        // Taken before the exit and signal lines are skipped, so even such a line can settle which
        // pid is the main one.
        if (main_pid.empty())
            main_pid = pid;
        if (call.rfind("+++", 0) == 0 || call.rfind("---", 0) == 0)
            continue;
        if (call.find("<unfinished ...>") != std::string::npos) {
            pending[pid] = call.substr(0, call.find("<unfinished ...>"));
            continue;
        }
        if (call.rfind("<... ", 0) == 0) {
            const std::size_t resumed = call.find(" resumed>");
            if (resumed == std::string::npos)
                continue;
            // The 9 is the length of " resumed>". A start of "write(1, 1" and a rest of ") = 1"
            // join to "write(1, 1) = 1", which parses like an unbroken line.
            call = pending[pid] + call.substr(resumed + 9);
            pending.erase(pid);
        }
        const std::size_t open_paren = call.find('(');
        if (open_paren == std::string::npos)
            continue;
        const std::string name = call.substr(0, open_paren);
        if (pid == main_pid) {
            ++trace.main_thread_calls;
            ++main_names[name];
        } else {
            ++trace.other_thread_calls;
        }
        // The result after the last ") = ", and the time in <...> at the end (-T).
        long long result = -1;
        double seconds = 0;
        // strace pads before the "=", so look for the last ")" followed by blanks and "= ".
        for (std::size_t equals = call.rfind("= "); equals != std::string::npos && equals > 0;
             equals = call.rfind("= ", equals - 1)) {
            // The ")" test passes over a "= " that doesn't follow the argument list. In "read(3,
            // 4096)   = 12" the walk back over the blanks finds ")" and the result is 12.
            std::size_t before = equals - 1;
            while (before > 0 && call[before] == ' ')
                --before;
            if (call[before] == ')') {
                result = std::atoll(call.c_str() + equals + 2);
                break;
            }
        }
        const std::size_t time_open = call.rfind('<');
        if (time_open != std::string::npos && call.back() == '>')
            seconds = std::atof(call.c_str() + time_open + 1);
        // The first argument's path, shown by -y as fd<path>.
        std::string target;
        // The path counts only if its "<" comes before the first comma or closing parenthesis;
        // otherwise a path shown for a later argument would be taken for the first one's.
        const std::size_t angle = call.find('<', open_paren);
        const std::size_t first_end = call.find_first_of(",)", open_paren);
        if (angle != std::string::npos && angle < first_end)
            target = call.substr(angle + 1, call.find('>', angle) - angle - 1);
        const std::string file = target.empty() ? std::string() : fs::path(target).filename().string();
        // A call on an open file is known by its descriptor's path, but one that names the file is
        // known by its quoted text. The pattern has no closing quote, so the journal's name
        // matches too.
        const bool is_storage = file == "BRIXEL.FON" || file == "BRIXEL.FON-journal" ||
                                (name.rfind("open", 0) == 0 && call.find("\"BRIXEL.FON") != std::string::npos) ||
                                ((name == "unlink" || name == "unlinkat" || name == "rename" || name == "renameat" ||
                                  name == "newfstatat" || name == "statx") &&
                                 call.find("\"BRIXEL.FON") != std::string::npos);
        // A failed call still counts and adds its time, but its -1 adds no bytes. Callers pass
        // false where the result is no byte count: an open that returns descriptor 5 must not add
        // five bytes.
        auto add = [&](CallCount& count, bool with_bytes) {
            ++count.calls;
            if (with_bytes && result > 0)
                count.bytes += result;
            count.seconds += seconds;
        };
        const bool is_read = name == "read" || name == "pread64" || name == "readv" || name == "preadv";
        const bool is_write = name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev";
        const bool is_flush = name == "fsync" || name == "fdatasync";
        // The first match wins, so storage_other must stay last or it would swallow the reads,
        // writes and flushes. The printer is compared as text and must be spelled as strace shows
        // it.
        if (target.rfind("/dev/pts/", 0) == 0 && is_write)
            add(trace.terminal_writes, true);
        else if (!printer.empty() && target == printer.string() && is_write)
            add(trace.printer_writes, true);
        else if (is_storage && is_read)
            add(trace.storage_reads, true);
        else if (is_storage && is_write)
            add(trace.storage_writes, true);
        else if (is_storage && is_flush)
            add(trace.storage_flushes, false);
        else if (is_flush && fs::path(target) == folder)
            add(trace.folder_flushes, false);
        else if (is_storage)
            add(trace.storage_other, false);
    }
    for (const auto& entry : main_names)
        trace.main_thread_top.push_back(entry);
    // The map gave the names in alphabetical order; this puts the most frequent first. Names with
    // equal counts come in no guaranteed order.
    std::sort(trace.main_thread_top.begin(), trace.main_thread_top.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    return trace;
}

}
