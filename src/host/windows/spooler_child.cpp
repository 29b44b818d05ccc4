#include "host/windows/spooler_child.h"

#include <windows.h>

#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/shared/port_trouble.h"
#include "host/windows/control_events.h"
#include "host/windows/system_message.h"

namespace phonsort::host::windows {

namespace {

// The most a helper may say; its answer is a few short lines.
constexpr std::size_t kMostAnswer = 1 << 16;
// How long an ended helper is waited for before its handles are let go.
constexpr DWORD kEndingWaitMilliseconds = 1000;

class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr)
    {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

enum class ChildEnd { Read, Write };

// A pipe whose end for the child alone can be inherited.
bool make_pipe(Handle& read, Handle& write, ChildEnd child_end)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE ends[2] = {nullptr, nullptr};
    if (!CreatePipe(&ends[0], &ends[1], &inheritable, 0)) return false;
    read.reset(ends[0]);
    write.reset(ends[1]);
    return SetHandleInformation(child_end == ChildEnd::Read ? write.get() : read.get(), HANDLE_FLAG_INHERIT, 0) != 0;
}

// A job object that ends its processes when its last handle closes: with the program.
HANDLE make_job()
{
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Starts the helper suspended, with no console and no handle but its two pipes, puts it in
// the job and lets it run; its process handle, or nothing (GetLastError says why).
HANDLE start_helper(const std::wstring& helper, HANDLE input, HANDLE output, HANDLE job)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (size == 0 || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return nullptr;
    HANDLE inherited[2] = {input, output};
    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = input;
    start.StartupInfo.hStdOutput = output;
    start.lpAttributeList = attributes;
    std::wstring command = L"\"" + helper + L"\" " + wide_from_utf8(kSpoolerHelperMode);
    PROCESS_INFORMATION started{};
    const bool ok = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                              sizeof inherited, nullptr, nullptr) &&
                    CreateProcessW(helper.c_str(), command.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                   nullptr, &start.StartupInfo, &started);
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!ok) {
        SetLastError(error);
        return nullptr;
    }
    // Outside a job (one that allows none of its own) it still ends: it is ended below.
    if (job != nullptr) AssignProcessToJobObject(job, started.hProcess);
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    return started.hProcess;
}

// Gives the helper its input on a thread of its own, which a helper that never reads holds
// up until the helper ends; the pipe is closed when all is written.
bool give_input(HANDLE write, std::string bytes)
{
    try {
        std::thread([write, bytes = std::move(bytes)] {
            const Handle pipe(write);
            std::string_view left = bytes;
            DWORD written = 0;
            while (!left.empty() && WriteFile(pipe.get(), left.data(), static_cast<DWORD>(left.size()), &written,
                                              nullptr) && written > 0)
                left.remove_prefix(written);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        CloseHandle(write);
        return false;
    }
}

// Waits for the helper to end, for the patience, and for the break key and a request to
// end, which are left for the program to act on.
SpoolerReply::End wait_for_helper(HANDLE process, std::chrono::milliseconds patience)
{
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(patience.count());
    const HANDLE waits[2] = {process, control_wake_event()};
    for (;;) {
        if (termination_requested()) return SpoolerReply::End::Termination;
        if (break_requested()) return SpoolerReply::End::Break;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return SpoolerReply::End::Deadline;
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(deadline - now));
        if (woke == WAIT_OBJECT_0) return SpoolerReply::End::Answered;
        if (woke == WAIT_TIMEOUT) return SpoolerReply::End::Deadline;
        if (woke != WAIT_OBJECT_0 + 1) return SpoolerReply::End::Failed;
        // The event wakes every waiter; the one that finds no request resets it, and the
        // requests are looked at after that.
        if (!termination_requested() && !break_requested()) ResetEvent(control_wake_event());
    }
}

// What an ended helper said: all of it is in the pipe, whose other end is gone.
std::string read_answer(HANDLE read)
{
    std::string said;
    char buffer[4096];
    DWORD got = 0;
    while (said.size() < kMostAnswer && ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0)
        said.append(buffer, got);
    return said;
}

SpoolerReply failure(std::string what)
{
    SpoolerReply reply;
    reply.failure = std::move(what);
    return reply;
}

}

std::wstring own_program()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

SpoolerReply ask_spooler_child(const std::wstring& helper, const SpoolerRequest& request,
                               std::chrono::milliseconds patience)
{
    Handle to_child_read, to_child_write, from_child_read, from_child_write;
    if (helper.empty()) return failure("cannot find phonsort's own program to ask the print spooler");
    if (!make_pipe(to_child_read, to_child_write, ChildEnd::Read) ||
        !make_pipe(from_child_read, from_child_write, ChildEnd::Write))
        return failure("cannot make a pipe to ask the print spooler: " + system_message(GetLastError()));
    const Handle job(make_job());
    const Handle process(start_helper(helper, to_child_read.get(), from_child_write.get(), job.get()));
    const DWORD start_error = GetLastError();
    to_child_read.reset();
    from_child_write.reset();
    if (process.get() == nullptr)
        return failure("cannot start phonsort's helper to ask the print spooler: " + system_message(start_error));
    if (!give_input(to_child_write.release(), encode_request(request))) {
        TerminateProcess(process.get(), 1);
        return failure("cannot start a thread to ask the print spooler");
    }
    SpoolerReply reply;
    reply.end = wait_for_helper(process.get(), patience);
    if (reply.end != SpoolerReply::End::Answered) {
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), kEndingWaitMilliseconds);
        return reply;
    }
    if (auto answer = decode_answer(read_answer(from_child_read.get())))
        reply.answer = std::move(*answer);
    else
        reply = failure("phonsort's helper ended before the print spooler's answer");
    return reply;
}

std::string unanswered_reason(const SpoolerReply& reply, std::chrono::milliseconds patience)
{
    switch (reply.end) {
    case SpoolerReply::End::Break:
        return kRequestAbandonedByBreak;
    case SpoolerReply::End::Termination:
        return kRequestAbandonedByEnd;
    case SpoolerReply::End::Deadline:
        return spooler_at({}) + " did not answer in " + seconds_of(patience);
    case SpoolerReply::End::Answered:
    case SpoolerReply::End::Failed:
        break;
    }
    return reply.failure;
}

}
