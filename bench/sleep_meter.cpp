// Preloaded into phonsort by the benchmark. Times what the main thread spends in
// deliberate sleeps (the "Finished" pacing and waiting out a sounding tone), counts and
// times the writes to the terminal and the calls on the directory files and their folder
// (reads, writes, flushes, and the journal's creation and removal),
// and notes when the program's code starts, first and last writes to the terminal, and
// ends; all without tracing the process. The totals go to the file named by
// PHONSORT_BENCH_METER when the process exits.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "app/finish_pacing.h"

namespace {

using Counter = std::atomic<long long>;

// The finish paces its repeats with sleeps of exactly the program's length; other sleeps wait for a tone.
constexpr long long kPaceNanoseconds = phonsort::kFinishSleep.count();

// One kind of call: how many, the bytes they moved, the time inside them.
struct Tally {
    Counter calls{0}, bytes{0}, ns{0};
};

Tally g_pace, g_other_sleep, g_terminal, g_storage_reads, g_storage_writes, g_file_flushes, g_folder_flushes, g_other;
Tally g_journal_creates, g_journal_removes;
Counter g_first_write_at{0}, g_last_write_at{0};
Counter g_cpu_at_first_write{0}, g_cpu_at_last_write{0}, g_cpu_at_first_pace{0};  // the main thread's CPU time
long long g_loaded_at = 0;

enum class Kind : unsigned char { Unknown, File, Folder, Other };
std::array<std::atomic<Kind>, 1024> g_kinds{};

// What a descriptor is, asked once until it is closed: the directory file or its journal,
// a folder (only the directory's is flushed), or anything else.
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
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
        kind = Kind::Folder;
    else
        kind = std::strstr(path, "/BRIXEL.FON") != nullptr ? Kind::File : Kind::Other;
    g_kinds[static_cast<std::size_t>(fd)] = kind;
    return kind;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The definitions behind the wrappers, looked up once when the library is loaded: dlsym
// takes the dynamic loader's lock, and a lookup on first use would wait for any dlopen
// another thread has under way, a delay phonsort itself does not have.
struct RealFunctions {
    int (*nanosleep)(const timespec*, timespec*) = nullptr;
    int (*clock_nanosleep)(clockid_t, int, const timespec*, timespec*) = nullptr;
    ssize_t (*write)(int, const void*, size_t) = nullptr;
    ssize_t (*read)(int, void*, size_t) = nullptr;
    ssize_t (*pread64)(int, void*, size_t, off_t) = nullptr;
    ssize_t (*pwrite64)(int, const void*, size_t, off_t) = nullptr;
    int (*fsync)(int) = nullptr;
    int (*fdatasync)(int) = nullptr;
    int (*close)(int) = nullptr;
    int (*openat)(int, const char*, int, ...) = nullptr;
    int (*unlinkat)(int, const char*, int) = nullptr;
};
RealFunctions g_real;

// Calls made before the constructor ran (by other libraries' constructors) look up then.
const RealFunctions& real()
{
    if (g_real.write == nullptr) {
        g_real.nanosleep = next<decltype(g_real.nanosleep)>("nanosleep");
        g_real.clock_nanosleep = next<decltype(g_real.clock_nanosleep)>("clock_nanosleep");
        g_real.read = next<decltype(g_real.read)>("read");
        g_real.pread64 = next<decltype(g_real.pread64)>("pread64");
        g_real.pwrite64 = next<decltype(g_real.pwrite64)>("pwrite64");
        g_real.fsync = next<decltype(g_real.fsync)>("fsync");
        g_real.fdatasync = next<decltype(g_real.fdatasync)>("fdatasync");
        g_real.close = next<decltype(g_real.close)>("close");
        g_real.openat = next<decltype(g_real.openat)>("openat");
        g_real.unlinkat = next<decltype(g_real.unlinkat)>("unlinkat");
        g_real.write = next<decltype(g_real.write)>("write");
    }
    return g_real;
}

long long clock_ns(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

long long now_ns() { return clock_ns(CLOCK_MONOTONIC); }

bool on_main_thread()
{
    // Asked once per thread: a system call on every call would add to what is measured.
    static thread_local const bool main_thread __attribute__((tls_model("initial-exec"))) = ::syscall(SYS_gettid) == ::getpid();
    return main_thread;
}

__attribute__((constructor)) void loaded()
{
    g_loaded_at = now_ns();
    real();
}

// Times one call and adds it to a tally.
template <typename Call>
auto timed(Tally& tally, Call call)
{
    const long long start = now_ns();
    auto result = call();
    tally.ns += now_ns() - start;
    ++tally.calls;
    if constexpr (std::is_same_v<decltype(result), ssize_t>)
        if (result > 0)
            tally.bytes += result;
    return result;
}

template <typename Call>
auto transfer(int fd, Tally& storage, Call call)
{
    return timed(kind_of(fd) == Kind::File ? storage : g_other, call);
}

void count_sleep(const timespec* asked, long long slept)
{
    const long long asked_ns = static_cast<long long>(asked->tv_sec) * 1'000'000'000LL + asked->tv_nsec;
    Tally& tally = asked_ns == kPaceNanoseconds ? g_pace : g_other_sleep;
    if (&tally == &g_pace && g_pace.calls.load() == 0)
        g_cpu_at_first_pace = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    tally.ns += slept;
    ++tally.calls;
}

__attribute__((destructor)) void report()
{
    // The harness makes the file and hands it down open, so that making it is not timed;
    // started otherwise, the meter makes it here.
    int fd = -1;
    if (const char* handed = std::getenv("PHONSORT_BENCH_METER_FD"))
        fd = std::atoi(handed);
    else if (const char* path = std::getenv("PHONSORT_BENCH_METER"))
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char text[2048];
    int length = 0;
    auto put = [&](const char* name, long long value) {
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%s %lld\n", name, value);
    };
    const std::pair<const char*, const Tally*> tallies[] = {
        {"pace", &g_pace}, {"other_sleep", &g_other_sleep}, {"terminal_write", &g_terminal},
        {"storage_read", &g_storage_reads}, {"storage_write", &g_storage_writes}, {"file_flush", &g_file_flushes},
        {"folder_flush", &g_folder_flushes}, {"journal_create", &g_journal_creates},
        {"journal_remove", &g_journal_removes}, {"other", &g_other}};
    for (const auto& [name, tally] : tallies) {
        char key[64];
        std::snprintf(key, sizeof key, "%s_calls", name);
        put(key, tally->calls.load());
        std::snprintf(key, sizeof key, "%s_bytes", name);
        put(key, tally->bytes.load());
        std::snprintf(key, sizeof key, "%s_ns", name);
        put(key, tally->ns.load());
    }
    put("loaded_at_ns", g_loaded_at);
    put("first_write_at_ns", g_first_write_at.load());
    put("last_write_at_ns", g_last_write_at.load());
    put("exit_at_ns", now_ns());
    put("main_cpu_at_first_write_ns", g_cpu_at_first_write.load());
    put("main_cpu_at_last_write_ns", g_cpu_at_last_write.load());
    put("main_cpu_at_exit_ns", on_main_thread() ? clock_ns(CLOCK_THREAD_CPUTIME_ID) : -1LL);
    put("main_cpu_at_first_pace_ns", g_cpu_at_first_pace.load());
    real().write(fd, text, static_cast<size_t>(length));
    ::close(fd);
}

}

extern "C" int nanosleep(const timespec* asked, timespec* left)
{
    if (!on_main_thread())
        return real().nanosleep(asked, left);
    const long long start = now_ns();
    const int result = real().nanosleep(asked, left);
    count_sleep(asked, now_ns() - start);
    return result;
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* asked, timespec* left)
{
    if (!on_main_thread() || flags != 0)
        return real().clock_nanosleep(clock, flags, asked, left);
    const long long start = now_ns();
    const int result = real().clock_nanosleep(clock, flags, asked, left);
    count_sleep(asked, now_ns() - start);
    return result;
}

extern "C" ssize_t write(int fd, const void* bytes, size_t count)
{
    if (fd != STDOUT_FILENO)
        return transfer(fd, g_storage_writes, [&] { return real().write(fd, bytes, count); });
    const long long start = now_ns();
    const ssize_t result = timed(g_terminal, [&] { return real().write(fd, bytes, count); });
    if (on_main_thread()) {
        const long long cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
        long long unset = 0;
        if (g_first_write_at.compare_exchange_strong(unset, start))
            g_cpu_at_first_write = cpu;
        g_cpu_at_last_write = cpu;
    }
    g_last_write_at = now_ns();
    return result;
}

extern "C" ssize_t read(int fd, void* bytes, size_t count)
{
    if (fd <= STDERR_FILENO)
        return real().read(fd, bytes, count);
    return transfer(fd, g_storage_reads, [&] { return real().read(fd, bytes, count); });
}

extern "C" ssize_t pread64(int fd, void* bytes, size_t count, off_t offset)
{
    return transfer(fd, g_storage_reads, [&] { return real().pread64(fd, bytes, count, offset); });
}

extern "C" ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t offset)
{
    return transfer(fd, g_storage_writes, [&] { return real().pwrite64(fd, bytes, count, offset); });
}

extern "C" ssize_t pread(int fd, void* bytes, size_t count, off_t offset) { return pread64(fd, bytes, count, offset); }

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset)
{
    return pwrite64(fd, bytes, count, offset);
}

extern "C" int fsync(int fd)
{
    return timed(kind_of(fd) == Kind::Folder ? g_folder_flushes : g_file_flushes, [&] { return real().fsync(fd); });
}

extern "C" int fdatasync(int fd)
{
    return timed(kind_of(fd) == Kind::Folder ? g_folder_flushes : g_file_flushes, [&] { return real().fdatasync(fd); });
}

// The journal is made new beside the directory file and removed when the rewrite is safe.
bool is_journal(const char* name)
{
    return name != nullptr && std::strstr(name, "BRIXEL.FON-journal") != nullptr;
}

extern "C" int openat(int folder, const char* name, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    const int fd = (flags & O_CREAT) != 0 && is_journal(name)
                       ? timed(g_journal_creates, [&] { return real().openat(folder, name, flags, mode); })
                       : real().openat(folder, name, flags, mode);
    // What it is, known from how it was opened: no look at /proc when it is first used.
    if (fd >= 0 && static_cast<std::size_t>(fd) < g_kinds.size())
        g_kinds[static_cast<std::size_t>(fd)] = (flags & O_DIRECTORY) != 0 ? Kind::Folder
                                                : name != nullptr && std::strstr(name, "BRIXEL.FON") != nullptr ? Kind::File
                                                                                             : Kind::Other;
    return fd;
}

// The same function under its large-file name.
extern "C" int openat64(int folder, const char* name, int flags, ...) __attribute__((alias("openat")));

// What a fortified build calls when the flags are not known when it is compiled: the same
// open without a mode, which the library would refuse to make a file with.
extern "C" int __openat_2(int folder, const char* name, int flags) { return openat(folder, name, flags); }
extern "C" int __openat64_2(int folder, const char* name, int flags) { return openat(folder, name, flags); }

extern "C" int unlinkat(int folder, const char* name, int flags)
{
    if (!is_journal(name))
        return real().unlinkat(folder, name, flags);
    return timed(g_journal_removes, [&] { return real().unlinkat(folder, name, flags); });
}

extern "C" int close(int fd)
{
    if (fd >= 0 && static_cast<std::size_t>(fd) < g_kinds.size())
        g_kinds[static_cast<std::size_t>(fd)] = Kind::Unknown;
    return real().close(fd);
}
