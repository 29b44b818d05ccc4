/*
 * Runs one conversation with the print spooler in a child process, so that a spooler call which
 * hangs can be cut off by killing the child. ask_spooler_helper makes two pipes, spawns the helper
 * on their far ends, and lets wait_for_helper feed it input and gather its output in a single poll
 * loop. Whatever the outcome, the child is then killed and reaped, and the gathered text becomes
 * records. The caller checks the reply's end and, without an answer, gets its wording from
 * unanswered_reason. The loop depends on the signal flags and the wake descriptor, so the handlers
 * must be installed first.
 */
#include "host/posix/spooler_call.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/posix/platform.h"
#include "host/posix/quiet_broken_pipe.h"
#include "host/posix/signals.h"
#include "host/posix/spooler_helper.h"
#include "host/shared/port_trouble.h"

extern char** environ;

namespace phonsort::host::posix {

namespace {

using Clock = std::chrono::steady_clock;

// The most a helper may say; more is no answer of ours.
constexpr std::size_t kMostReply = 1 << 20;

// Sole owner of a descriptor, with -1 for none. It cannot be copied, since two owners would close
// the same number twice, the second time perhaps hitting an unrelated file.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct Pipe {
    Descriptor read;
    Descriptor write;
};

// Both ends closed on exec (POSIX has no pipe2 everywhere: macOS lacks it), so that a
// helper gets only the ends handed to it as its standard input and output.
bool make_pipe(Pipe& pipe)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    // Both ends get their owner before fcntl can fail, so a false return leaks nothing.
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
}

// Starts the program again as its helper, in a process group of its own (the terminal's
// break key and hang-up are the program's to act on), with every signal as the system sets it.
pid_t start_helper(const std::vector<std::string>& arguments, int input, int output)
{
    const char* self = platform::own_executable();
    if (self == nullptr)
        return -1;
    std::vector<std::string> words{"phonsort", std::string(kSpoolerHelperMode)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of words, which must not grow or change until
    // posix_spawn has returned.
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made by dup2 does not carry close-on-exec, so standard input and output
    // survive the exec while the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the blocked mask would otherwise pass through the exec to the helper.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (::posix_spawn(&pid, self, &actions, &attributes, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Splits what the helper said into its records; Answered only when it said all.
void read_records(const std::string& said, SpoolerReply& reply)
{
    std::size_t at = 0;
    // Only lines closed by a newline count, so a record cut off midway is dropped. The first blank
    // splits key from value: "reason out of paper" gives "reason" and "out of paper", and "end"
    // alone gives an empty value.
    for (std::size_t end; (end = said.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = said.substr(at, end - at);
        const std::size_t blank = line.find(' ');
        reply.records.emplace_back(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
        if (reply.records.back().first == "end")
            reply.end = SpoolerReply::End::Answered;
    }
}

// Waits for the helper to say all or end, to take its input, for the deadline and for the
// signals that ask the run to give up; gives how the wait ended.
SpoolerReply::End wait_for_helper(int answer, Descriptor& input, std::string_view left, std::string& said)
{
    // Fixed once for the whole conversation: neither output from the helper nor a signal extends
    // it.
    const auto deadline = Clock::now() + kSpoolerPatience;
    // A document larger than the pipe's buffer would otherwise block in write, where neither the
    // deadline nor a signal is looked at.
    if (input.get() >= 0)
        ::fcntl(input.get(), F_SETFL, O_NONBLOCK);
    for (;;) {
        // The flags are read again after each wake. A signal landing between these checks and poll
        // leaves the wake descriptor readable, so poll returns at once.
        if (termination_signalled())
            return SpoolerReply::End::Termination;
        if (break_requested())
            return SpoolerReply::End::Break;
        const auto now = Clock::now();
        if (now >= deadline)
            return SpoolerReply::End::Deadline;
        // Closing the pipe is how the helper sees the end of its input; with nothing to send, this
        // happens on the first pass.
        if (left.empty())
            input.reset();
        pollfd fds[3] = {{answer, POLLIN, 0}, {wake_fd(), POLLIN, 0}, {input.get(), POLLOUT, 0}};
        // Rounded up, because 0.4 ms cut to 0 would make poll return immediately and the loop spin
        // until the deadline.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (::poll(fds, input.get() >= 0 ? 3 : 2, static_cast<int>(wait.count())) < 0 && errno != EINTR)
            return SpoolerReply::End::Failed;
        if ((fds[1].revents & POLLIN) != 0)
            drain_wake();
        // If the helper has closed its input, the write fails and the rest is dropped, but its
        // answer is still read.
        if ((fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t written = ::write(input.get(), left.data(), left.size());
            if (written > 0)
                left.remove_prefix(static_cast<std::size_t>(written));
            else if (errno != EAGAIN && errno != EINTR)
                left = {};
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t got = ::read(answer, buffer, sizeof buffer);
            // Answered here means only that reading is over; read_records decides whether the
            // answer was complete. The size is tested before appending, so said can pass the limit
            // by one buffer at most.
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN) || said.size() > kMostReply)
                return SpoolerReply::End::Answered;
            if (got > 0)
                said.append(buffer, static_cast<std::size_t>(got));
        }
    }
}

}

// The first record with the key wins; a missing key and an empty value look the same.
std::string SpoolerReply::value(std::string_view key) const
{
    for (const auto& record : records)
        if (record.first == key)
            return record.second;
    return {};
}

// The last "step" record wins, which tells how far the helper had come when it was cut off.
std::string SpoolerReply::last_step() const
{
    std::string step;
    for (const auto& record : records)
        if (record.first == "step")
            step = record.second;
    return step;
}

SpoolerReply ask_spooler_helper(const std::vector<std::string>& arguments, std::string_view input)
{
    SpoolerReply reply;
    Pipe to_helper;
    Pipe from_helper;
    if (!make_pipe(to_helper) || !make_pipe(from_helper)) {
        reply.failure = std::string("cannot make a pipe to ask the print spooler: ") + std::strerror(errno);
        return reply;
    }
    const QuietBrokenPipe quiet;
    const pid_t pid = start_helper(arguments, to_helper.read.get(), from_helper.write.get());
    // The program's copies of the helper's ends must go, or the read would never see end of file
    // after the helper exits.
    to_helper.read.reset();
    from_helper.write.reset();
    if (pid < 0) {
        reply.failure = "cannot start phonsort's helper to ask the print spooler";
        return reply;
    }
    std::string said;
    const SpoolerReply::End end = wait_for_helper(from_helper.read.get(), to_helper.write, input, said);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Parsed even after a deadline or a break, since unanswered_reason needs the server and the
    // last step. The wait's own ending then overrides an "end" record.
    read_records(said, reply);
    if (end != SpoolerReply::End::Answered)
        reply.end = end;
    else if (reply.end != SpoolerReply::End::Answered)
        reply.failure = "phonsort's helper ended before the print spooler's answer";
    return reply;
}

std::string unanswered_reason(const SpoolerReply& reply)
{
    const std::string at = spooler_at(reply.value("server"));
    const std::string step = reply.last_step();
    const std::string in_time = "no answer in " + seconds_of(kSpoolerPatience) + " while ";
    switch (reply.end) {
    case SpoolerReply::End::Break:
        return kRequestAbandonedByBreak;
    case SpoolerReply::End::Termination:
        return kRequestAbandonedByEnd;
    case SpoolerReply::End::Deadline:
        if (step == kFindingName)
            return in_time + "finding the name of " + at;
        if (step == kConnecting)
            return in_time + "connecting to " + at;
        if (step == kSecuring)
            return in_time + "securing the connection to " + at;
        if (step == kConnectingAgain)
            return in_time + "connecting again to " + at + ", which had answered";
        // Reached when the last step is none of the four above, or no step was reported.
        return spooler_did_not_answer(reply.value("server"));
    case SpoolerReply::End::Answered:
    case SpoolerReply::End::Failed:
        break;
    }
    return reply.failure;
}

}
