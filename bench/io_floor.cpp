// The least any terminal program doing this job's input and output costs, for comparison
// with the budgets: dynamically linked with the terminal library as phonsort is, it looks
// up the terminal's entry, sets the terminal's modes and gives them back, reads the keys
// typed ahead, writes the final screen's fewest bytes in as many writes as the program
// forces frames, and makes the work's storage calls at their fewest: the directory read
// once (twice with a listing), the journal made, written, flushed and removed, the
// directory written once, four flushes; with a listing, its bytes written to the printer
// file in one call. No sort, no screen model, no checks. The floor the budgets of
// `make bench` are measured against, head to head.
//
//   io_floor TERMINAL_BYTES FRAMES DIRECTORY_READS LISTING_BYTES
//
// Started in the folder holding BRIXEL.FON; the listing goes to PHONSORT_LPT1.

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <curses.h>
#include <term.h>

namespace {

constexpr long kDirectoryBytes = 9600;
constexpr long kJournalBytes = kDirectoryBytes + 24;

bool write_all(int fd, const char* bytes, long count)
{
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, static_cast<size_t>(count));
        if (written <= 0)
            return false;
        bytes += written;
        count -= written;
    }
    return true;
}

bool flush_folder(int folder)
{
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return flushed;
}

// The terminal's entry looked up and a cursor move filled in, as any program drawing a
// screen does, and the modes set; 0, or the exit status.
int take_terminal(termios& saved)
{
    int error = 0;
    if (::setupterm(nullptr, STDOUT_FILENO, &error) != 0)
        return 3;
    const char* cup = ::tigetstr("cup");
    if (cup == nullptr || cup == reinterpret_cast<const char*>(-1) ||
        ::tiparm(cup, 0, 0) == nullptr)
        return 3;
    if (::tcgetattr(STDIN_FILENO, &saved) != 0)
        return 4;
    termios raw = saved;
    ::cfmakeraw(&raw);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return 4;
    return 0;
}

// The directory read, the journal made, written in one call, flushed and removed, the
// directory written in one call, four flushes, and the further reads; 0, or 6.
int rewrite_directory(long reads)
{
    const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int file = ::openat(folder, "BRIXEL.FON", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    static char directory[kJournalBytes];
    if (folder < 0 || file < 0 || ::pread(file, directory, kDirectoryBytes, 0) != kDirectoryBytes)
        return 6;
    const int journal = ::openat(folder, "BRIXEL.FON-journal", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (journal < 0 || ::pwrite(journal, directory, kJournalBytes, 0) != kJournalBytes || ::fsync(journal) != 0 ||
        ::close(journal) != 0 || !flush_folder(folder))
        return 6;
    if (::pwrite(file, directory, kDirectoryBytes, 0) != kDirectoryBytes || ::fsync(file) != 0 ||
        ::unlinkat(folder, "BRIXEL.FON-journal", 0) != 0 || !flush_folder(folder))
        return 6;
    for (long read = 1; read < reads; ++read)
        if (::pread(file, directory, kDirectoryBytes, 0) != kDirectoryBytes)
            return 6;
    return 0;
}

// The listing's bytes to the printer file in one call; 0, or 7.
int print_listing(long listing_bytes)
{
    const char* printer = std::getenv("PHONSORT_LPT1");
    static char listing[1 << 16];
    std::memset(listing, ' ', sizeof listing);
    const int fd = printer == nullptr ? -1 : ::open(printer, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || listing_bytes > static_cast<long>(sizeof listing) || !write_all(fd, listing, listing_bytes) ||
        ::close(fd) != 0)
        return 7;
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    const long terminal_bytes = std::atol(argv[1]);
    const long frames = std::max(1L, std::atol(argv[2]));
    const long reads = std::atol(argv[3]);
    const long listing_bytes = std::atol(argv[4]);

    termios saved{};
    if (const int status = take_terminal(saved); status != 0)
        return status;
    static char screen[8192];
    std::memset(screen, '.', sizeof screen);
    const long frame_bytes = std::min<long>(terminal_bytes / frames, sizeof screen);
    const long first_frame = std::min<long>(terminal_bytes - frame_bytes * (frames - 1), sizeof screen);
    if (!write_all(STDOUT_FILENO, screen, first_frame))
        return 5;
    char keys[256];
    if (::read(STDIN_FILENO, keys, sizeof keys) <= 0)
        return 5;
    if (const int status = rewrite_directory(reads); status != 0)
        return status;
    for (long frame = 1; frame < frames; ++frame)
        if (!write_all(STDOUT_FILENO, screen, frame_bytes))
            return 5;
    if (listing_bytes > 0)
        if (const int status = print_listing(listing_bytes); status != 0)
            return status;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return 0;
}
