#pragma once

// The program's side of a conversation with the Windows print spooler: the spooler's calls
// have no time-out of their own and cannot be interrupted, so each conversation is held by
// a child process, the program itself started in its helper mode (host/windows/
// spooler_requests.h), which is waited for until it answers, the patience runs out, or the
// break key or a request to end comes; then it is ended. It has no console and inherits
// only its two pipes, and it is in a job object that ends it with the program.

#include <chrono>
#include <string>

#include "host/windows/spooler_requests.h"

namespace phonsort::host::windows {

struct SpoolerReply {
    enum class End { Answered, Deadline, Break, Termination, Failed };
    End end = End::Failed;
    SpoolerAnswer answer;  // for Answered
    std::string failure;   // for Failed: why the helper gave no answer
};

// This program's own file, which the helper is started from.
std::wstring own_program();

// Holds the conversation in a child started from `helper` (own_program() but in tests).
SpoolerReply ask_spooler_child(const std::wstring& helper, const SpoolerRequest& request,
                               std::chrono::milliseconds patience);

// The reason for a conversation that came to no answer: the break key, a request to end,
// the patience spent, or the helper's own failure.
std::string unanswered_reason(const SpoolerReply& reply, std::chrono::milliseconds patience);

}
