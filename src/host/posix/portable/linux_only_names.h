#pragma once
// A system header to the compiler, which then does not warn that a defined macro is poisoned
// (poisoning drops its definition). So a name that a macro of everyone's stands for cannot be
// poisoned: glibc's SIGIO is SIGPOLL, which macOS lacks, and stays.
#pragma GCC system_header

// Forced into every source of the portable POSIX host (PHONSORT_PORTABLE_POSIX), which on
// Linux compiles against glibc's headers: those declare, beside POSIX, what only Linux or
// glibc has, and a use of it would build here and fail on macOS or a BSD. So the names are
// poisoned, and such a use does not compile. The system headers the host includes come
// first, whole, so that their own mentions of the names are behind us; a source that needs
// another system header adds it here. What the host needs beyond POSIX it asks through
// host/posix/platform.h, whose Linux answers (src/host/linux) are not built with this.

// The system's headers that the host's sources include, and POSIX's others that a host
// source may reach for.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

// The C++ library's, which include the system's in turn.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// Error numbers of Linux's alone.
#pragma GCC poison ENOMEDIUM EMEDIUMTYPE EREMOTEIO EUCLEAN ENOKEY EKEYEXPIRED EKEYREVOKED EKEYREJECTED
#pragma GCC poison ERFKILL EHWPOISON ESTRPIPE ERESTART EBADFD ENOTUNIQ EREMCHG ECOMM ENONET ENOPKG
#pragma GCC poison ECHRNG ELIBACC ELIBBAD ELIBEXEC

// Files and descriptors: Linux's open flags, locks, pipes and calls.
#pragma GCC poison O_PATH O_TMPFILE O_NOATIME O_DIRECT O_LARGEFILE
#pragma GCC poison F_OFD_GETLK F_OFD_SETLK F_OFD_SETLKW F_SETPIPE_SZ F_GETPIPE_SZ F_SETLEASE F_GETLEASE
#pragma GCC poison F_NOTIFY F_SETSIG F_GETSIG F_SETOWN_EX F_GETOWN_EX F_ADD_SEALS F_GET_SEALS
#pragma GCC poison AT_EMPTY_PATH AT_NO_AUTOMOUNT RENAME_NOREPLACE RENAME_EXCHANGE RENAME_WHITEOUT
#pragma GCC poison FALLOC_FL_KEEP_SIZE FALLOC_FL_PUNCH_HOLE TEMP_FAILURE_RETRY
#pragma GCC poison statx renameat2 pipe2 dup3 accept4 ppoll memfd_create syncfs fdatasync fallocate
#pragma GCC poison posix_fallocate posix_fadvise splice tee vmsplice copy_file_range sendfile mremap
#pragma GCC poison getxattr lgetxattr fgetxattr setxattr lsetxattr fsetxattr listxattr llistxattr
#pragma GCC poison flistxattr removexattr lremovexattr fremovexattr
#pragma GCC poison acl_extended_file acl_extended_fd acl_get_perm acl_check acl_error
#pragma GCC poison get_current_dir_name canonicalize_file_name euidaccess group_member
#pragma GCC poison getresuid getresgid setresuid setresgid
// Linux's file system figures (POSIX's are statvfs).
#pragma GCC poison statfs fstatfs
// The access-time, change-time and modification-time fields by glibc's names (macOS calls
// them st_atimespec and so on; st_atime and the others are everyone's).
#pragma GCC poison st_atim st_mtim st_ctim

// Signals: Linux's power failure and stack fault, the real-time signals, and waits and
// queues that macOS lacks.
#pragma GCC poison SIGPWR SIGSTKFLT SIGRTMIN SIGRTMAX SIGCLD SIGUNUSED
#pragma GCC poison sigtimedwait sigwaitinfo sigqueue pthread_sigqueue sighandler_t signalfd
#pragma GCC poison sigabbrev_np sigdescr_np

// Clocks and timers: Linux's clocks, and the POSIX timers and sleep that macOS lacks.
#pragma GCC poison CLOCK_MONOTONIC_COARSE CLOCK_REALTIME_COARSE CLOCK_BOOTTIME CLOCK_BOOTTIME_ALARM
#pragma GCC poison CLOCK_REALTIME_ALARM CLOCK_TAI
#pragma GCC poison clock_nanosleep timer_create timer_settime timer_gettime timer_delete
#pragma GCC poison timerfd_create timerfd_settime eventfd

// Waiting on many descriptors, and watching files, Linux's way.
#pragma GCC poison epoll_create epoll_create1 epoll_ctl epoll_wait epoll_pwait
#pragma GCC poison inotify_init inotify_init1 inotify_add_watch
#pragma GCC poison POLLRDHUP

// Sockets: flags that macOS lacks, and Linux's peer credentials.
#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK SO_PEERCRED

// Processes, threads and memory: glibc's and Linux's own.
#pragma GCC poison prctl gettid tgkill sysinfo execvpe secure_getenv program_invocation_name
#pragma GCC poison program_invocation_short_name pthread_getattr_np pthread_setname_np
#pragma GCC poison pthread_timedjoin_np pthread_tryjoin_np sched_getaffinity sched_setaffinity
#pragma GCC poison malloc_usable_size mallinfo mallinfo2 malloc_trim getrandom

// Strings: glibc's extensions, and its strerror_r, whose answer is of another type on others.
#pragma GCC poison mempcpy rawmemchr memrchr strchrnul strerror_r strerrorname_np qsort_r

// Terminals and devices: Linux's ioctls (the printer port's status, the console's tone) and
// pseudo-terminal calls.
#pragma GCC poison LPGETSTATUS KDMKTONE KIOCSOUND TIOCLINUX TIOCGPTN ptsname_r getpt
