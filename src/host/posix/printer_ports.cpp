#include "host/posix/printer_ports.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/posix/platform.h"
#include "host/posix/quiet_broken_pipe.h"
#include "host/posix/process.h"
#include "host/posix/signals.h"
#include "host/posix/spool_port.h"
#include "host/posix/user_database.h"
#include "host/shared/guarded_names.h"
#include "host/shared/name_in_any_case.h"
#include "host/shared/port_trouble.h"
#include "host/shared/printer_setting.h"

namespace phonsort::host::posix {

std::uint8_t status_from_write_error(int error_number)
{
    switch (error_number) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return kPrinterOutOfPaper;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
        return kPrinterTimeOut;
    default:
        return kPrinterIoError;
    }
}

namespace {

// How a write to a device or file ended.
struct WriteOutcome {
    int error = 0;            // 0 when every byte was taken
    std::string reason;       // why not, for the error stream
    std::size_t written = 0;  // the bytes taken before it ended
};

// Writes the bytes to a descriptor opened without blocking, as many per call as it takes;
// a short write goes on from the first byte not taken. A printer that takes no byte for
// kPrinterPatience times out; the break key and a request to end abandon the wait at once
// (as a time-out: the break itself is left for the program to handle).
WriteOutcome write_bounded(int fd, std::span<const std::uint8_t> bytes, const std::function<void()>& while_waiting)
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + kPrinterPatience;
    bool ready_but_refused = false;
    std::size_t done = 0;
    for (;;) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A pipe takes a write of a few bytes whole or not at all; offered one byte it takes
        // it while it has any room, so that it fills up to the very byte it would byte by byte.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && bytes.size() - done > 1)
            written = ::write(fd, bytes.data() + done, 1);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            if (done == bytes.size())
                return {0, {}, done};
            deadline = Clock::now() + kPrinterPatience;
            ready_but_refused = false;
            continue;
        }
        if (written < 0 && errno == EINTR && !termination_signalled())
            continue;
        if (written == 0 || (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return {written == 0 ? EAGAIN : errno,
                    written == 0 ? kTookNoByte : std::string("cannot write: ") + std::strerror(errno), done};
        if (termination_signalled())
            return {ETIMEDOUT, kAbandonedByEnd, done};
        if (break_requested())
            return {ETIMEDOUT, kAbandonedByBreak, done};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return {ETIMEDOUT, no_byte_taken_for(kPrinterPatience), done};
        // A driver that reports itself writable and still refuses is asked again a little later.
        pollfd fds[2] = {{fd, static_cast<short>(ready_but_refused ? 0 : POLLOUT), 0}, {wake_fd(), POLLIN, 0}};
        const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), ready_but_refused ? 10 : 1000));
        const int result = ::poll(fds, 2, timeout);
        if (result > 0 && (fds[1].revents & POLLIN) != 0) {
            drain_wake();
            if (while_waiting)
                while_waiting();
        }
        ready_but_refused = result > 0 && (fds[0].revents & POLLOUT) != 0;
    }
}

// The folder part and the last part of a path.
std::pair<std::string, std::string> split_path(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Where a folder handle really is; where the system does not say, where its name leads now.
std::string folder_of_handle(int folder_fd, const std::string& folder)
{
    std::string real = platform::descriptor_path(folder_fd);
    if (real.empty()) {
        if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
            real = resolved;
            std::free(resolved);
        }
    }
    return real;
}

// A missing device must not turn into a new plain file in the device folder.
bool is_device_folder(std::string_view real_folder)
{
    return real_folder == "/dev" || real_folder.starts_with("/dev/");
}

bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The number N when `path` names one of this process's own descriptors (/dev/stderr,
// /dev/fd/N, /proc/self/fd/N...), its links followed one at a time: opening such a name
// gives what the descriptor holds now, which for standard error during the run is not
// where it really goes.
std::optional<int> own_descriptor_named(std::string path)
{
    for (int hop = 0; hop < 40 && !path.empty(); ++hop) {
        const auto [folder, base] = split_path(path);
        if (char* real = ::realpath(folder.c_str(), nullptr)) {
            const bool own = platform::is_own_descriptor_folder(real);
            std::free(real);
            if (own && all_digits(base) && base.size() < 9)
                return std::stoi(base);
        }
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
            return std::nullopt;
        char target[4096];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0)
            return std::nullopt;
        std::string next(target, static_cast<std::size_t>(length));
        path = next.front() == '/' ? next : folder + "/" + next;
    }
    return std::nullopt;
}

// What a descriptor phonsort holds is, for the reason of a refusal.
std::string held_kind(int fd, const struct stat& info)
{
    if (::isatty(fd) == 1)
        return "is a terminal, not a printer";
    if (S_ISFIFO(info.st_mode))
        return "is a pipe phonsort holds open, not a printer";
    if (S_ISSOCK(info.st_mode))
        return "is a socket phonsort holds open, not a printer";
    return "is a file phonsort holds open, not a printer";
}

// Whether a descriptor's pipe has a name in a folder (a FIFO): phonsort opens no FIFO but
// its printer, so a FIFO it holds is another side of that printer, not one of its own pipes.
// Where the system does not say, a pipe without a name can be reached only through the
// folder of phonsort's own descriptors, which is refused before the open: a FIFO is taken
// to have its name.
bool has_name(int fd)
{
    const std::string path = platform::descriptor_path(fd);
    return path.empty() || path.front() == '/';
}

// Why the opened target is one of the descriptors phonsort holds (its terminal, where
// standard error really goes, its pipes and files), or nothing. A device matches one only
// when that one is a terminal: /dev/null stays a printer while standard error is there.
std::optional<std::string> held_identity(int target_fd, const struct stat& target)
{
    for (const int fd : platform::open_descriptors()) {
        struct stat held {};
        if (fd == target_fd || ::fstat(fd, &held) != 0)
            continue;
        if (S_ISCHR(target.st_mode)) {
            if (S_ISCHR(held.st_mode) && held.st_rdev == target.st_rdev && ::isatty(fd) == 1)
                return "is a terminal, not a printer";
        } else if (held.st_dev == target.st_dev && held.st_ino == target.st_ino &&
                   !(S_ISFIFO(held.st_mode) && has_name(fd))) {
            return held_kind(fd, held);
        }
    }
    return std::nullopt;
}

// A terminal emulator rather than a printer: phonsort's own terminal, /dev/tty, the
// console, a pseudo-terminal (either side) or a virtual console and its screen memory.
// A serial port stays a printer.
bool is_terminal_emulator(int fd, const struct stat& info)
{
    if (!S_ISCHR(info.st_mode))
        return false;
    const bool is_tty = ::isatty(fd) == 1;
    if (is_tty) {
        for (const int own : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            struct stat terminal {};
            if (::fstat(own, &terminal) == 0 && S_ISCHR(terminal.st_mode) && terminal.st_rdev == info.st_rdev)
                return true;
        }
    }
    return platform::is_terminal_emulator_device(info, is_tty);
}

// The file's name once its folder's links are followed (the file itself may be missing).
std::string resolved_name(const std::string& path)
{
    if (char* whole = ::realpath(path.c_str(), nullptr)) {
        std::string name(whole);
        std::free(whole);
        return name;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    std::string name(resolved);
    std::free(resolved);
    return (name == "/" ? "" : name) + "/" + base;
}

// A folder anyone may write to and only owners may remove from (the sticky bit), as /tmp:
// another user can put a name there that phonsort would otherwise follow or append to.
bool is_shared_sticky(const struct stat& folder)
{
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

// Whether a link in `folder` may be followed, as the kernel's guard on links in shared
// folders decides (fs.protected_symlinks), whatever the system is set to: a link in a
// shared sticky folder only when it is the running user's own or its folder's owner's.
bool link_may_be_followed(const struct stat& folder, const struct stat& link)
{
    return !is_shared_sticky(folder) || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// Whether an existing file or FIFO in `folder` may be written to, as the kernel's guard on
// files in shared folders decides for an open that could create (fs.protected_regular and
// fs.protected_fifos): in a shared sticky folder only the running user's own or the
// folder's owner's.
bool file_may_be_written(const struct stat& folder, const struct stat& file)
{
    if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode))
        return true;
    return !is_shared_sticky(folder) || file.st_uid == ::geteuid() || file.st_uid == folder.st_uid;
}

// The parts of a path between its slashes, without the empty ones and ".": a path that
// ends in a slash names a folder, so its last part is ".".
std::deque<std::string> parts_of(std::string_view path)
{
    std::deque<std::string> parts;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, slash - at);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        at = slash + 1;
    }
    if (path.empty() || path.back() == '/' || parts.empty() || path.ends_with("/.") || path == ".")
        parts.emplace_back(".");
    return parts;
}

// A folder reached on the way to the printer: a handle on it, and its name as walked (its
// real parts from "/" or from "."), by which the next folder's handle is had.
struct WalkedFolder {
    WalkedFolder() = default;
    WalkedFolder(int handle, std::string walked) : fd(handle), name(std::move(walked)) {}
    ~WalkedFolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    WalkedFolder(WalkedFolder&& other) noexcept : fd(std::exchange(other.fd, -1)), name(std::move(other.name)) {}
    WalkedFolder& operator=(WalkedFolder&& other) noexcept
    {
        if (this != &other) {
            if (fd >= 0)
                ::close(fd);
            fd = std::exchange(other.fd, -1);
            name = std::move(other.name);
        }
        return *this;
    }
    WalkedFolder(const WalkedFolder&) = delete;
    WalkedFolder& operator=(const WalkedFolder&) = delete;

    // The name of an entry of this folder, as a reason shows it.
    std::string entry(const std::string& part) const
    {
        if (name == ".")
            return part;
        return (name.starts_with("./") ? name.substr(2) : name) + (name == "/" ? "" : "/") + part;
    }

    int fd = -1;
    std::string name;
};

// The name of the folder above one walked to by real folders only.
std::string parent_of(const std::string& walked)
{
    if (walked == "/")
        return walked;
    const std::size_t slash = walked.rfind('/');
    if (walked == "." || walked == ".." || walked.ends_with("/.."))
        return walked + "/..";
    return slash == 0 ? "/" : walked.substr(0, slash);
}

// A printer device or a file standing in for the printer, opened at the first byte.
class DevicePort final : public PrinterPort {
public:
    DevicePort(std::string path, GuardedFiles guarded, std::function<void()> while_waiting)
        : path_(std::move(path)), guarded_(std::move(guarded)), while_waiting_(std::move(while_waiting)),
          trouble_("printer " + path_)
    {
    }
    ~DevicePort() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DevicePort(const DevicePort&) = delete;
    DevicePort& operator=(const DevicePort&) = delete;

    bool present() override { return true; }
    // Nothing to reset before the first byte: the device is opened only when printing starts.
    void initialize() override {}

    std::uint8_t print_byte(std::uint8_t byte) override
    {
        if (fd_ < 0) {
            if (trouble_.refused())
                return kPrinterIoError;
            if (!open_target())
                return trouble_.refused() ? kPrinterIoError : kPrinterTimeOut;
        }
        std::uint8_t status = kPrinterReady;
        if (answers_parallel_status_) {
            if (const int error = platform::read_parallel_status(fd_, status); error != 0) {
                trouble_.note(std::string("cannot read the status: ") + std::strerror(error));
                return status_from_write_error(error);
            }
            // The driver would wait for the trouble to clear; the byte is not offered. A
            // parallel port's trouble is its error line, with paper end when out of paper.
            if (shows_trouble(status)) {
                trouble_.note((status & kPrinterPaperEnd) != 0 ? "out of paper" : "reports an error");
                return status;
            }
        }
        const WriteOutcome outcome = write(std::span<const std::uint8_t>(&byte, 1));
        if (outcome.error == 0)
            return status;
        trouble_.note(outcome.reason);
        return status_from_write_error(outcome.error);
    }

    // A file or a device that reports no status takes the bytes in as few writes as it will;
    // a parallel port's status is looked at before every byte, as print_byte does.
    Printed print_bytes(std::span<const std::uint8_t> bytes) override
    {
        if (bytes.empty())
            return {};
        Printed printed;
        if (fd_ < 0) {
            // The first byte opens the printer and finds out what it is.
            printed.status = print_byte(bytes.front());
            if (shows_trouble(printed.status))
                return printed;
            printed.count = 1;
        }
        if (answers_parallel_status_) {
            for (; printed.count < bytes.size(); ++printed.count) {
                printed.status = print_byte(bytes[printed.count]);
                if (shows_trouble(printed.status))
                    break;
            }
            return printed;
        }
        if (printed.count == bytes.size())
            return printed;
        const WriteOutcome outcome = write(bytes.subspan(printed.count));
        printed.count += outcome.written;
        if (outcome.error == 0)
            return {printed.count, kPrinterReady};
        trouble_.note(outcome.reason);
        return {printed.count, status_from_write_error(outcome.error)};
    }

    std::uint8_t close() override
    {
        if (fd_ < 0)
            return 0;
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) < 0 && errno != EINTR) {
            trouble_.note(std::string("cannot close: ") + std::strerror(errno));
            return status_from_write_error(errno);
        }
        return 0;
    }

    std::string trouble_reason() override { return trouble_.reason(); }

private:
    WriteOutcome write(std::span<const std::uint8_t> bytes)
    {
        if (!is_pipe_)
            return write_bounded(fd_, bytes, while_waiting_);
        const QuietBrokenPipe quiet;
        return write_bounded(fd_, bytes, while_waiting_);
    }

    // The directory file and its journal, by the name the program opens and beside the
    // file that name leads to. Checked by name before anything is created, and by identity
    // once open.
    std::vector<GuardedName> guarded_names() const { return host::guarded_names(guarded_, resolved_name); }

    // Why the open file may not be a printer, or nothing.
    std::optional<std::string> guarded_identity(const struct stat& target) const
    {
        for (const GuardedName& guarded : guarded_names()) {
            struct stat info {};
            if (::stat(guarded.name.c_str(), &info) == 0 && info.st_dev == target.st_dev &&
                info.st_ino == target.st_ino)
                return guarded.what;
        }
        return std::nullopt;
    }

    // Why a new file named `base` in the folder `folder` would be the directory file or its
    // journal, or nothing.
    std::optional<std::string> guarded_place(const struct stat& folder, const std::string& base) const
    {
        for (const GuardedName& guarded : guarded_names()) {
            const auto [place, own_base] = split_path(guarded.name);
            struct stat info {};
            // A journal is found in any case, so a file in another case would be taken for one.
            const bool same_base = base == own_base || (guarded.is_journal && same_name_in_any_case(base, own_base));
            if (same_base && ::stat(place.c_str(), &info) == 0 && info.st_dev == folder.st_dev &&
                info.st_ino == folder.st_ino)
                return guarded.what;
        }
        return std::nullopt;
    }

    std::optional<std::string> guarded_name() const
    {
        const std::string target = resolved_name(path_);
        for (const GuardedName& guarded : guarded_names()) {
            if (resolved_name(guarded.name) == target)
                return guarded.what;
        }
        return std::nullopt;
    }

    // Opens the printer by its name one part at a time, each folder through a handle on the
    // one before, so that no folder swapped on the way leads elsewhere. A link on the way is
    // followed only where the kernel's guard on links in shared folders would follow it, and
    // an existing file in a shared sticky folder is written only where its guard on such
    // files would allow it, whatever the system is set to: a name another user put in /tmp
    // never leads a run (root's above all) into someone else's file. A missing file is made,
    // exclusively and under the name given only, never through a link. Gives the descriptor,
    // or -1 with the trouble noted.
    int open_walked(int flags)
    {
        constexpr int kMostLinks = 40;  // as many as the kernel follows in one name
        constexpr int kMostRetries = 8;  // a name that keeps changing while it is opened
        if (path_.empty()) {
            note_open_error(ENOENT);
            return -1;
        }
        std::deque<std::string> parts = parts_of(path_);
        WalkedFolder folder = start_folder(path_.front() == '/');
        if (folder.fd < 0)
            return -1;
        int links = 0;
        int retries = 0;
        bool last_through_link = false;  // the last part is a link's, not the name given
        while (!parts.empty()) {
            const std::string part = std::move(parts.front());
            parts.pop_front();
            const bool last = parts.empty();
            struct stat folder_info {};
            struct stat entry {};
            if (::fstat(folder.fd, &folder_info) != 0) {
                trouble_.note(std::string("cannot look at the folder ") + folder.name + ": " + std::strerror(errno));
                return -1;
            }
            if (::fstatat(folder.fd, part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                const int error = errno;
                if (last && error == ENOENT && !last_through_link) {
                    const int made = create_exclusively(folder, folder_info, part, flags);
                    if (made != -2)
                        return made;
                    // Made by someone else meanwhile: looked at again as it is.
                    if (++retries > kMostRetries) {
                        note_open_error(EAGAIN);
                        return -1;
                    }
                    parts.push_front(part);
                    continue;
                }
                note_open_error(error);
                return -1;
            }
            if (S_ISLNK(entry.st_mode)) {
                if (!link_may_be_followed(folder_info, entry)) {
                    trouble_.refuse("the link " + folder.entry(part) + " is " + user_called(entry.st_uid) +
                                    "'s, in a sticky folder anyone may write to: phonsort follows no other "
                                    "user's link there");
                    return -1;
                }
                if (++links > kMostLinks) {
                    note_open_error(ELOOP);
                    return -1;
                }
                const std::optional<std::string> target = link_target(folder.fd, part);
                if (!target)
                    return -1;
                if (target->front() == '/') {
                    folder = start_folder(true);
                    if (folder.fd < 0)
                        return -1;
                }
                std::deque<std::string> followed = parts_of(*target);
                parts.insert(parts.begin(), followed.begin(), followed.end());
                last_through_link = last_through_link || last;
                continue;
            }
            if (!last) {
                if (!S_ISDIR(entry.st_mode)) {
                    note_open_error(ENOTDIR);
                    return -1;
                }
                WalkedFolder next = enter(folder, part, entry);
                if (next.fd < 0)
                    return -1;
                folder = std::move(next);
                continue;
            }
            if (!file_may_be_written(folder_info, entry)) {
                trouble_.refuse("is a file of " + user_called(entry.st_uid) +
                                " in a sticky folder anyone may write to: phonsort writes to no other user's "
                                "file there");
                return -1;
            }
            // A second name for any file, the running user's own too, can be made there by
            // anyone where the kernel does not guard hard links (fs.protected_hardlinks).
            if (S_ISREG(entry.st_mode) && entry.st_nlink > 1 && is_shared_sticky(folder_info)) {
                trouble_.refuse("is a file of " + std::to_string(entry.st_nlink) +
                                " names in a sticky folder anyone may write to: phonsort writes to no file "
                                "there that has another name");
                return -1;
            }
            int fd;
            do
                fd = ::openat(folder.fd, part.c_str(), flags | O_NOFOLLOW);
            while (fd < 0 && errno == EINTR);
            if (fd < 0) {
                const int error = errno;
                // Made into a link or removed since it was looked at: looked at again.
                if ((error == ELOOP || error == ENOENT) && ++retries <= kMostRetries) {
                    parts.push_front(part);
                    continue;
                }
                note_open_error(error, &entry);
                return -1;
            }
            struct stat opened {};
            if (::fstat(fd, &opened) == 0 && (opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino)) {
                // Another file put under the name meanwhile: judged again.
                ::close(fd);
                if (++retries <= kMostRetries) {
                    parts.push_front(part);
                    continue;
                }
                note_open_error(EAGAIN);
                return -1;
            }
            return fd;
        }
        note_open_error(ENOENT);
        return -1;
    }

    // The handle the walk starts from: the root folder or the current one.
    WalkedFolder start_folder(bool from_root)
    {
        const char* name = from_root ? "/" : ".";
        WalkedFolder folder(platform::open_folder_handle(name), name);
        if (folder.fd < 0)
            trouble_.note(std::string("cannot open: ") + std::strerror(errno));
        return folder;
    }

    // The handle on the folder `part` of `folder`, which the walk looked at as `entry`: had
    // by its walked name, and taken only when it is that very folder.
    WalkedFolder enter(const WalkedFolder& folder, const std::string& part, const struct stat& entry)
    {
        std::string name = part == ".." ? parent_of(folder.name) : (folder.name == "/" ? "/" : folder.name + "/") + part;
        WalkedFolder next(platform::open_folder_handle(name.c_str()), name);
        struct stat info {};
        if (next.fd < 0) {
            note_open_error(errno);
        } else if (::fstat(next.fd, &info) != 0 || info.st_dev != entry.st_dev || info.st_ino != entry.st_ino) {
            trouble_.note("cannot open: the folder " + folder.entry(part) + " changed while it was opened");
            next = WalkedFolder();
        }
        return next;
    }

    // What the link `part` of the folder holds, or nothing with the trouble noted.
    std::optional<std::string> link_target(int folder_fd, const std::string& part)
    {
        char target[4096];
        const ssize_t length = ::readlinkat(folder_fd, part.c_str(), target, sizeof target);
        if (length < 0) {
            note_open_error(errno);
            return std::nullopt;
        }
        if (length == 0 || static_cast<std::size_t>(length) == sizeof target) {
            note_open_error(length == 0 ? ENOENT : ENAMETOOLONG);
            return std::nullopt;
        }
        return std::string(target, static_cast<std::size_t>(length));
    }

    // Makes the missing printer file `part` in the walked folder, exclusively and beside
    // nothing it follows, so that no link can make it the journal. Gives the descriptor, -1
    // with the trouble noted, or -2 when the name was taken meanwhile.
    int create_exclusively(const WalkedFolder& folder, const struct stat& folder_info, const std::string& part,
                           int flags)
    {
        if (const auto what = guarded_place(folder_info, part)) {
            trouble_.refuse(*what + ", not a printer");
            return -1;
        }
        if (is_device_folder(folder_of_handle(folder.fd, folder.name))) {
            note_open_error(ENOENT);
            return -1;
        }
        int fd;
        do
            fd = ::openat(folder.fd, part.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno == EEXIST)
            return -2;
        if (fd < 0)
            note_open_error(errno);
        return fd;
    }

    // `entry`: what the name was when it was looked at, where it was.
    void note_open_error(int error, const struct stat* entry = nullptr)
    {
        if (error == ENXIO && entry != nullptr && S_ISSOCK(entry->st_mode))
            trouble_.refuse("is a UNIX socket, not a printer");
        else if (error == ENXIO && entry != nullptr && S_ISFIFO(entry->st_mode))
            trouble_.note("no reader (a pipe nobody reads)");
        else if (error == ENXIO)
            trouble_.note("no reader (a device that is not there)");
        else
            trouble_.note(std::string("cannot open: ") + std::strerror(error));
    }

    // Why the opened target may not be a printer, or nothing.
    std::optional<std::string> refusal(int fd, const struct stat& info) const
    {
        if (is_terminal_emulator(fd, info))
            return "is a terminal, not a printer";
        if (auto what = guarded_identity(info))
            return *what + ", not a printer";
        return held_identity(fd, info);
    }

    bool open_target()
    {
        if (const auto what = guarded_name()) {
            trouble_.refuse(*what + ", not a printer");
            return false;
        }
        // A name of one of phonsort's own descriptors is what that descriptor really holds:
        // standard error is on /dev/null during the run, but /dev/stderr means the terminal.
        if (const auto own = own_descriptor_named(path_)) {
            const int held = *own == STDERR_FILENO ? real_standard_error() : *own;
            struct stat info {};
            if (::fstat(held, &info) == 0) {
                trouble_.refuse(held_kind(held, info));
                return false;
            }
        }
        // Without O_NONBLOCK a FIFO with no reader would hang the open forever; it stays
        // set, so that no write waits without a bound.
        const int flags = O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
        const int fd = open_walked(flags);
        if (fd < 0)
            return false;
        // Checked on what was opened, before the first byte: a name swapped on the way is
        // caught by what it leads to.
        struct stat info {};
        if (::fstat(fd, &info) < 0) {
            trouble_.note(std::string("cannot look at it: ") + std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (const auto what = refusal(fd, info)) {
            ::close(fd);
            trouble_.refuse(*what);
            return false;
        }
        fd_ = fd;
        is_pipe_ = S_ISFIFO(info.st_mode);
        if (S_ISCHR(info.st_mode)) {
            std::uint8_t status = 0;
            answers_parallel_status_ = platform::read_parallel_status(fd, status) == 0;
        }
        return true;
    }

    std::string path_;
    GuardedFiles guarded_;
    std::function<void()> while_waiting_;
    PortTrouble trouble_;
    int fd_ = -1;
    bool is_pipe_ = false;
    bool answers_parallel_status_ = false;
};

}

std::unique_ptr<PrinterPort> make_first_printer_port(const char* lpt1_setting, GuardedFiles guarded,
                                                     std::function<void()> while_waiting)
{
    const PrinterSetting setting = read_printer_setting(lpt1_setting);
    switch (setting.kind) {
    case PrinterSetting::Kind::Unset:
        return make_spool_port(std::nullopt);
    case PrinterSetting::Kind::None:
        return std::make_unique<NoPrinterPort>(std::string(kNoPortByNone));
    case PrinterSetting::Kind::Spool:
        return make_spool_port(setting.target);
    case PrinterSetting::Kind::Device:
        break;
    }
    return std::make_unique<DevicePort>(setting.target, std::move(guarded), std::move(while_waiting));
}

}
