// The budgets against the floor and the gates: phonsort and io_floor measured head to
// head, with nothing preloaded that counts or times, and the counts of both under strace
// and valgrind.

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bench.h"

namespace phonsort::bench {

// Entry i of both lists comes from the same round, so a change in the machine's load between
// rounds mostly cancels out. A program time of 0.012 s over a floor of 0.010 s gives 1.2. The
// shorter list sets the length, and empty lists give an empty result.
std::vector<double> HeadToHead::ratios() const
{
    std::vector<double> found;
    for (std::size_t i = 0; i < program.size() && i < floor.size(); ++i)
        found.push_back(program[i] / floor[i]);
    return found;
}

// Paired as in ratios, but in seconds, and negative for a round in which the floor was the slower.
std::vector<double> HeadToHead::gaps() const
{
    std::vector<double> found;
    for (std::size_t i = 0; i < program.size() && i < floor.size(); ++i)
        found.push_back(program[i] - floor[i]);
    return found;
}

// The words follow io_floor's argument order. At least one frame is asked for, and a scenario with
// a printer file asks for a second directory read. The scenario must already be in expected, or
// at() throws.
std::vector<std::string> Bench::floor_command(const Scenario& s) const
{
    const Expected& e = expected.at(s.name);
    return {io_floor.string(), std::to_string(e.lower_bound_bytes), std::to_string(std::max(1, e.forced_presents)),
            s.printer_file ? "2" : "1", std::to_string(e.printed.size())};
}

// Returns the seconds from spawn to reaping; preparing the folder is timed separately and stays
// out of it. A bad exit of the floor or a failed check of the program throws, so no wrong run
// yields a time, and the folder then stays behind because it is removed last.
double Bench::timed_run(const Scenario& s, bool floor, int round)
{
    const Clock::time_point preparing = Clock::now();
    const fs::path folder = fresh_folder(s, (floor ? "floor" : "program") + std::to_string(round));
    preparations.push_back(seconds_between(preparing, Clock::now()));
    std::map<std::string, std::string> settings = settings_for(s, folder, false);
    // The paced sleeps left out of both alike: each gets the same library, whose sleeps return at once.
    if (s.printer_file)
        settings["LD_PRELOAD"] = no_sleep.string();
    Plan plan;
    plan.typed_ahead = s.keys;
    const std::vector<std::string> command = floor ? floor_command(s) : std::vector<std::string>{phonsort.string()};
    const Observation seen = drive(spawn_in_pty(command, settings, folder), plan);
    if (floor) {
        if (!WIFEXITED(seen.status) || WEXITSTATUS(seen.status) != 0)
            throw std::runtime_error("io_floor ended with status " + std::to_string(seen.status));
    } else {
        Measured& m = measured[s.name + "-head-to-head"];
        check(s, folder, seen, m);
        if (!m.all_correct)
            throw std::runtime_error("a head-to-head " + s.title + " run was not correct: " + m.problems.front());
    }
    fs::remove_all(folder);
    return seen.wall;
}

HeadToHead Bench::head_to_head(const Scenario& s, double limit)
{
    HeadToHead result{s.name, limit, {}, {}, {}};
    // timed_run appends to this shared list, so it is emptied here and copied at the end. The two
    // preparations of the unkept pair stay in it.
    preparations.clear();
    // One pair first, not kept: the first runs find the binaries and the folder cold.
    timed_run(s, false, -1);
    timed_run(s, true, -1);
    for (int round = 0; round < pairs; ++round) {
        // The order alternates so that neither program always runs second. In round 1 the floor
        // goes first, so first holds the floor's time, and the pushes below sort the two back into
        // their own lists.
        const bool floor_first = round % 2 == 1;
        const double first = timed_run(s, floor_first, round);
        const double second = timed_run(s, !floor_first, round);
        result.program.push_back(floor_first ? second : first);
        result.floor.push_back(floor_first ? first : second);
    }
    result.preparations = preparations;
    return result;
}

namespace {

// strace -c's table: "% time seconds usecs/call calls [errors] syscall", then "total".
SystemCalls read_strace_table(const fs::path& path)
{
    SystemCalls calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        // Headings and dashed rules have no number as their fourth word and drop out here. The
        // errors column can be blank, so the call's name is taken as the last word, not by
        // position.
        if (words.size() < 5 || words[3].find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long long count = std::stoll(words[3]);
        if (words.back() == "total")
            calls.total = count;
        else
            calls.by_call.emplace_back(words.back(), count);
    }
    std::sort(calls.by_call.begin(), calls.by_call.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    // A file that is absent or empty ends here too, since total then stays 0.
    if (calls.total == 0)
        throw std::runtime_error("strace counted nothing in " + path.string());
    return calls;
}

// valgrind --tool=lackey --basic-counts=yes: "guest instrs:   5,480,123".
long long read_guest_instructions(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t at = line.find("guest instrs:");
        if (at == std::string::npos)
            continue;
        // Reading starts at the label, which leaves out the process number valgrind puts before
        // it. Commas are passed over, so the line above gives 5480123.
        std::string digits;
        for (const char c : line.substr(at))
            if (c >= '0' && c <= '9')
                digits += c;
        return std::stoll(digits);
    }
    throw std::runtime_error("valgrind counted no instructions in " + path.string());
}

}

// The -o file keeps strace's table out of the terminal output. strace ends with its command's own
// exit status, so the check below covers that command, and the table is read only after strace has
// ended.
SystemCalls Bench::traced_calls(const Scenario& s, bool floor)
{
    const fs::path folder = fresh_folder(s, floor ? "strace-floor" : "strace-program");
    const fs::path table = work / (s.name + (floor ? ".floor" : ".program") + ".strace");
    std::vector<std::string> command = {find_program("strace"), "-f", "-c", "-o", table.string(), "--"};
    for (const std::string& word : floor ? floor_command(s) : std::vector<std::string>{phonsort.string()})
        command.push_back(word);
    Plan plan;
    plan.typed_ahead = s.keys;
    const Observation seen = drive(spawn_in_pty(command, settings_for(s, folder, false), folder), plan);
    if (!WIFEXITED(seen.status) || WEXITSTATUS(seen.status) != 0)
        throw std::runtime_error("a traced run ended with status " + std::to_string(seen.status));
    return read_strace_table(table);
}

long long Bench::instructions(const Scenario& s, bool floor)
{
    const fs::path folder = fresh_folder(s, floor ? "lackey-floor" : "lackey-program");
    const fs::path log = work / (s.name + (floor ? ".floor" : ".program") + ".lackey");
    std::vector<std::string> command = {find_program("valgrind"), "--tool=lackey", "--basic-counts=yes",
                                        "--log-file=" + log.string(), "--"};
    for (const std::string& word : floor ? floor_command(s) : std::vector<std::string>{phonsort.string()})
        command.push_back(word);
    Plan plan;
    plan.typed_ahead = s.keys;
    const Observation seen = drive(spawn_in_pty(command, settings_for(s, folder, false), folder), plan);
    if (!WIFEXITED(seen.status) || WEXITSTATUS(seen.status) != 0)
        throw std::runtime_error("a run under valgrind ended with status " + std::to_string(seen.status));
    return read_guest_instructions(log);
}

// Two passes put the system call gates before the instruction gates. The full call tables stay in
// program_calls and floor_calls, while a gate takes just their totals.
std::vector<Gate> Bench::gates()
{
    std::vector<Gate> found;
    for (const Scenario& s : kScenarios) {
        if (s.name != "worst" && s.name != "hardcopy")
            continue;
        program_calls[s.name] = traced_calls(s, false);
        floor_calls[s.name] = traced_calls(s, true);
        found.push_back({"system calls, " + s.title + " (strace -c -f)", program_calls[s.name].total,
                         floor_calls[s.name].total, s.printer_file ? 250 : 150});
    }
    for (const Scenario& s : kScenarios) {
        if (s.name != "worst" && s.name != "hardcopy")
            continue;
        found.push_back({"instructions, " + s.title + " (valgrind lackey, guest instrs)", instructions(s, false),
                         instructions(s, true), s.printer_file ? 0 : 3'000'000});
    }
    return found;
}

}
