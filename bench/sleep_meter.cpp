// Preloaded into phonsort by the benchmark. Times what the main thread spends in
// deliberate sleeps (the "Finished" pacing and waiting out a sounding tone), counts and
// times the write calls to standard output and the calls on the directory files, and
// notes when the program's code starts, first and last writes to the terminal, and ends;
// all without tracing the process. The totals go to the file named by
// PHONSORT_BENCH_METER when the process exits.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/finish_pacing.h"

namespace {

using NanosleepFunction = int (*)(const timespec*, timespec*);
using ClockNanosleepFunction = int (*)(clockid_t, int, const timespec*, timespec*);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using ReadFunction = ssize_t (*)(int, void*, size_t);
using PreadFunction = ssize_t (*)(int, void*, size_t, off_t);
using PwriteFunction = ssize_t (*)(int, const void*, size_t, off_t);
using FsyncFunction = int (*)(int);
using CloseFunction = int (*)(int);
using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using JoinFunction = int (*)(pthread_t, void**);
using CondWaitFunction = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondTimedWaitFunction = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
using CondClockWaitFunction = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);

// The finish paces its repeats with sleeps of exactly the program's pace; other sleeps wait for a tone.
constexpr long long kPaceNanoseconds = phonsort::kFinishPace.count();

std::atomic<long long> g_pace_ns{0};
std::atomic<long long> g_pace_calls{0};
std::atomic<long long> g_other_sleep_ns{0};
std::atomic<long long> g_other_sleep_calls{0};
std::atomic<long long> g_terminal_writes{0};
std::atomic<long long> g_terminal_bytes{0};
std::atomic<long long> g_terminal_write_ns{0};
std::atomic<long long> g_first_write_at{0};
std::atomic<long long> g_last_write_at{0};
std::atomic<long long> g_storage_calls{0};  // read, write, pread, pwrite on BRIXEL.FON and its journal
std::atomic<long long> g_storage_ns{0};
std::atomic<long long> g_flush_calls{0};    // fsync, fdatasync of those files and of their folder
std::atomic<long long> g_flush_ns{0};
std::atomic<long long> g_other_calls{0};    // read and write on other descriptors: the printer, the wake pipe
std::atomic<long long> g_other_ns{0};

std::atomic<long long> g_thread_starts{0};  // pthread_create on the main thread
std::atomic<long long> g_thread_start_ns{0};
std::atomic<long long> g_thread_joins{0};   // pthread_join on the main thread
std::atomic<long long> g_thread_join_ns{0};
std::atomic<long long> g_cond_waits{0};     // waits on a condition variable on the main thread
std::atomic<long long> g_cond_wait_ns{0};
std::atomic<long long> g_cond_wait_ns_at_last_write{0};

enum class Kind : unsigned char { Unknown, Storage, Other };
std::array<std::atomic<Kind>, 1024> g_kinds{};

Kind kind_of(int fd)
{
    if (fd < 0 || static_cast<std::size_t>(fd) >= g_kinds.size())
        return Kind::Other;
    Kind kind = g_kinds[static_cast<std::size_t>(fd)].load();
    if (kind != Kind::Unknown)
        return kind;
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    struct stat status {};
    const bool directory = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    kind = directory || std::strstr(path, "/BRIXEL.FON") != nullptr ? Kind::Storage : Kind::Other;
    g_kinds[static_cast<std::size_t>(fd)] = kind;
    return kind;
}
long long g_loaded_at = 0;
std::atomic<long long> g_cpu_at_first_write{0};  // the main thread's CPU time
std::atomic<long long> g_cpu_at_last_write{0};
std::atomic<long long> g_cpu_at_first_pace{0};   // the main thread's CPU time when the finish starts pacing
// The main thread's blocking waits and page faults up to its first terminal write.
rusage g_usage_at_first_write{};

template <typename Function>
Function next_definition(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The definitions behind the wrappers, looked up once when the library is loaded: dlsym
// takes the dynamic loader's lock, and a lookup on first use would wait for any dlopen
// another thread has under way, a delay phonsort itself does not have.
struct RealFunctions {
    NanosleepFunction nanosleep = nullptr;
    ClockNanosleepFunction clock_nanosleep = nullptr;
    WriteFunction write = nullptr;
    ReadFunction read = nullptr;
    PreadFunction pread64 = nullptr;
    PwriteFunction pwrite64 = nullptr;
    FsyncFunction fsync = nullptr;
    FsyncFunction fdatasync = nullptr;
    CloseFunction close = nullptr;
    CreateFunction pthread_create = nullptr;
    JoinFunction pthread_join = nullptr;
    CondWaitFunction pthread_cond_wait = nullptr;
    CondTimedWaitFunction pthread_cond_timedwait = nullptr;
    CondClockWaitFunction pthread_cond_clockwait = nullptr;
};
RealFunctions g_real;

void look_up_real_functions()
{
    g_real.nanosleep = next_definition<NanosleepFunction>("nanosleep");
    g_real.clock_nanosleep = next_definition<ClockNanosleepFunction>("clock_nanosleep");
    g_real.write = next_definition<WriteFunction>("write");
    g_real.read = next_definition<ReadFunction>("read");
    g_real.pread64 = next_definition<PreadFunction>("pread64");
    g_real.pwrite64 = next_definition<PwriteFunction>("pwrite64");
    g_real.fsync = next_definition<FsyncFunction>("fsync");
    g_real.fdatasync = next_definition<FsyncFunction>("fdatasync");
    g_real.close = next_definition<CloseFunction>("close");
    g_real.pthread_create = next_definition<CreateFunction>("pthread_create");
    g_real.pthread_join = next_definition<JoinFunction>("pthread_join");
    g_real.pthread_cond_wait = next_definition<CondWaitFunction>("pthread_cond_wait");
    g_real.pthread_cond_timedwait = next_definition<CondTimedWaitFunction>("pthread_cond_timedwait");
    g_real.pthread_cond_clockwait = next_definition<CondClockWaitFunction>("pthread_cond_clockwait");
}

// Calls made before the constructor ran (by other libraries' constructors) look up then.
const RealFunctions& real()
{
    if (g_real.write == nullptr)
        look_up_real_functions();
    return g_real;
}

long long now_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

long long main_thread_cpu_ns()
{
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<long long>(used.tv_sec) * 1'000'000'000LL + used.tv_nsec;
}

bool on_main_thread()
{
    // Asked once per thread: a system call on every call would add to what is measured.
    static thread_local const bool main_thread __attribute__((tls_model("initial-exec"))) = ::syscall(SYS_gettid) == ::getpid();
    return main_thread;
}

void count_sleep(const timespec* asked, long long slept)
{
    const long long asked_ns = static_cast<long long>(asked->tv_sec) * 1'000'000'000LL + asked->tv_nsec;
    if (asked_ns == kPaceNanoseconds) {
        if (g_pace_calls.load() == 0)
            g_cpu_at_first_pace = main_thread_cpu_ns();
        g_pace_ns += slept;
        ++g_pace_calls;
    } else {
        g_other_sleep_ns += slept;
        ++g_other_sleep_calls;
    }
}

__attribute__((constructor)) void loaded()
{
    g_loaded_at = now_ns();
    real();
}

// Times one call and adds it to a tally; only the main thread's calls count.
template <typename Call>
auto timed(std::atomic<long long>& calls, std::atomic<long long>& ns, Call call)
{
    if (!on_main_thread())
        return call();
    const long long start = now_ns();
    auto result = call();
    ns += now_ns() - start;
    ++calls;
    return result;
}

template <typename Call>
auto tally(int fd, Call call)
{
    if (kind_of(fd) == Kind::Storage)
        return timed(g_storage_calls, g_storage_ns, call);
    return timed(g_other_calls, g_other_ns, call);
}

__attribute__((destructor)) void report()
{
    const char* path = std::getenv("PHONSORT_BENCH_METER");
    if (path == nullptr)
        return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char text[1536];
    const int length = std::snprintf(
        text, sizeof text,
        "pace_ns %lld\npace_calls %lld\nother_sleep_ns %lld\nother_sleep_calls %lld\n"
        "terminal_writes %lld\nterminal_bytes %lld\nterminal_write_ns %lld\n"
        "storage_calls %lld\nstorage_ns %lld\nflush_calls %lld\nflush_ns %lld\nother_calls %lld\nother_ns %lld\n"
        "thread_starts %lld\nthread_start_ns %lld\nthread_joins %lld\nthread_join_ns %lld\n"
        "cond_waits %lld\ncond_wait_ns %lld\ncond_wait_ns_at_last_write %lld\n"
        "loaded_at_ns %lld\nfirst_write_at_ns %lld\nlast_write_at_ns %lld\nexit_at_ns %lld\n"
        "main_cpu_at_first_write_ns %lld\nmain_cpu_at_last_write_ns %lld\nmain_cpu_at_exit_ns %lld\n"
        "main_cpu_at_first_pace_ns %lld\nmain_waits_at_first_write %ld\nmain_preemptions_at_first_write %ld\n"
        "main_faults_at_first_write %ld\n",
        g_pace_ns.load(), g_pace_calls.load(), g_other_sleep_ns.load(), g_other_sleep_calls.load(),
        g_terminal_writes.load(), g_terminal_bytes.load(), g_terminal_write_ns.load(), g_storage_calls.load(),
        g_storage_ns.load(), g_flush_calls.load(), g_flush_ns.load(), g_other_calls.load(), g_other_ns.load(), g_thread_starts.load(),
        g_thread_start_ns.load(), g_thread_joins.load(), g_thread_join_ns.load(), g_cond_waits.load(), g_cond_wait_ns.load(),
        g_cond_wait_ns_at_last_write.load(), g_loaded_at, g_first_write_at.load(),
        g_last_write_at.load(), now_ns(), g_cpu_at_first_write.load(), g_cpu_at_last_write.load(),
        on_main_thread() ? main_thread_cpu_ns() : -1LL, g_cpu_at_first_pace.load(), g_usage_at_first_write.ru_nvcsw,
        g_usage_at_first_write.ru_nivcsw, g_usage_at_first_write.ru_minflt);
    if (length > 0)
        real().write(fd, text, static_cast<size_t>(length));
    ::close(fd);
}

}

extern "C" int nanosleep(const timespec* asked, timespec* left)
{
    const auto real_function = real().nanosleep;
    if (!on_main_thread())
        return real_function(asked, left);
    const long long start = now_ns();
    const int result = real_function(asked, left);
    count_sleep(asked, now_ns() - start);
    return result;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* asked, timespec* left)
{
    const auto real_function = real().clock_nanosleep;
    if (!on_main_thread() || flags != 0)
        return real_function(clock, flags, asked, left);
    const long long start = now_ns();
    const int result = real_function(clock, flags, asked, left);
    count_sleep(asked, now_ns() - start);
    return result;
}

extern "C" ssize_t write(int fd, const void* bytes, size_t count)
{
    const auto real_function = real().write;
    if (fd == STDOUT_FILENO) {
        const long long start = now_ns();
        const ssize_t result = real_function(fd, bytes, count);
        const long long end = now_ns();
        g_terminal_write_ns += end - start;
        long long unset = 0;
        const bool main_thread = on_main_thread();
        const long long cpu = main_thread ? main_thread_cpu_ns() : 0;
        if (g_first_write_at.compare_exchange_strong(unset, start) && main_thread) {
            g_cpu_at_first_write = cpu;
            ::getrusage(RUSAGE_THREAD, &g_usage_at_first_write);
        }
        g_last_write_at = end;
        g_cond_wait_ns_at_last_write = g_cond_wait_ns.load();
        if (main_thread)
            g_cpu_at_last_write = cpu;
        ++g_terminal_writes;
        if (result > 0)
            g_terminal_bytes += result;
        return result;
    }
    return tally(fd, [&] { return real_function(fd, bytes, count); });
}

extern "C" ssize_t read(int fd, void* bytes, size_t count)
{
    const auto real_function = real().read;
    if (fd <= STDERR_FILENO)
        return real_function(fd, bytes, count);
    return tally(fd, [&] { return real_function(fd, bytes, count); });
}

extern "C" ssize_t pread64(int fd, void* bytes, size_t count, off_t offset)
{
    const auto real_function = real().pread64;
    return tally(fd, [&] { return real_function(fd, bytes, count, offset); });
}

extern "C" ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t offset)
{
    const auto real_function = real().pwrite64;
    return tally(fd, [&] { return real_function(fd, bytes, count, offset); });
}

extern "C" ssize_t pread(int fd, void* bytes, size_t count, off_t offset)
{
    return pread64(fd, bytes, count, offset);
}

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset)
{
    return pwrite64(fd, bytes, count, offset);
}

extern "C" int fsync(int fd)
{
    const auto real_function = real().fsync;
    return timed(g_flush_calls, g_flush_ns, [&] { return real_function(fd); });
}

extern "C" int fdatasync(int fd)
{
    const auto real_function = real().fdatasync;
    return timed(g_flush_calls, g_flush_ns, [&] { return real_function(fd); });
}

extern "C" int close(int fd)
{
    const auto real_function = real().close;
    if (fd >= 0 && static_cast<std::size_t>(fd) < g_kinds.size())
        g_kinds[static_cast<std::size_t>(fd)] = Kind::Unknown;
    return real_function(fd);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument)
{
    const auto real_function = real().pthread_create;
    return timed(g_thread_starts, g_thread_start_ns, [&] { return real_function(thread, attributes, start, argument); });
}

extern "C" int pthread_join(pthread_t thread, void** result)
{
    const auto real_function = real().pthread_join;
    return timed(g_thread_joins, g_thread_join_ns, [&] { return real_function(thread, result); });
}

extern "C" int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex)
{
    const auto real_function = real().pthread_cond_wait;
    return timed(g_cond_waits, g_cond_wait_ns, [&] { return real_function(condition, mutex); });
}

extern "C" int pthread_cond_timedwait(pthread_cond_t* condition, pthread_mutex_t* mutex, const timespec* until)
{
    const auto real_function = real().pthread_cond_timedwait;
    return timed(g_cond_waits, g_cond_wait_ns, [&] { return real_function(condition, mutex, until); });
}

extern "C" int pthread_cond_clockwait(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                                      const timespec* until)
{
    const auto real_function = real().pthread_cond_clockwait;
    return timed(g_cond_waits, g_cond_wait_ns, [&] { return real_function(condition, mutex, clock, until); });
}
