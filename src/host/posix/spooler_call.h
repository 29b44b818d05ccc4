#pragma once

// The program's side of a conversation with the print spooler: the helper (see
// host/posix/spooler_helper.h) started, given its input, and waited for until it answers,
// the step's deadline passes or a signal asks the run to give up; then it is killed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace phonsort::host::posix {

struct SpoolerReply {
    enum class End { Answered, Deadline, Break, Termination, Failed };
    End end = End::Failed;
    std::vector<std::pair<std::string, std::string>> records;
    std::string failure;  // for Failed: why the helper gave no answer

    // The first record of that key; empty when there is none.
    std::string value(std::string_view key) const;
    // The last "step" the helper began, and what spooler it spoke to.
    std::string last_step() const;
};

// Runs the helper with `arguments` (after the mode), `input` on its standard input, for at
// most the spooler's patience.
SpoolerReply ask_spooler_helper(const std::vector<std::string>& arguments, std::string_view input);

// Why a step came to no answer (`reply.end` is not Answered): the break key, a request to
// end, the step that took too long, or the helper's own failure.
std::string unanswered_reason(const SpoolerReply& reply);

}
