#include "directory/guarded_directory.h"
#include "host/posix/printer_ports.h"
#include "host/posix/signals.h"
#include "scratch_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "channel_code.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace phonsort::host::posix {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::ScratchFolder;
using testing::channel_code;

std::vector<std::uint8_t> print_all(PrinterPort& port, std::string_view bytes)
{
    std::vector<std::uint8_t> statuses;
    for (const char byte : bytes)
        statuses.push_back(port.print_byte(static_cast<std::uint8_t>(byte)));
    return statuses;
}

TEST(WriteErrorTest, MapsToTheStatusOfAPrinterInTrouble)
{
    struct Case {
        int error_number;
        int code;
    };
    const Case cases[] = {
        {ENOSPC, 27}, {EFBIG, 27}, {EDQUOT, 27}, {EAGAIN, 24}, {EWOULDBLOCK, 24}, {ETIMEDOUT, 24},
        {EIO, 25},    {EPIPE, 25}, {ENODEV, 25}, {EBADF, 25},  {EINVAL, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error_number);
        EXPECT_EQ(channel_code(status_from_write_error(c.error_number)), c.code);
    }
}

TEST(SpoolerStatusTest, DestinationAttributesGiveTheStatus)
{
    struct Case {
        const char* state;
        const char* reasons;
        const char* accepting;
        int code;
    };
    const Case cases[] = {
        {"3", "none", "true", 0},
        {"4", "none", "true", 0},
        {"3", "toner-low-warning,offline-report,cups-missing-filter-warning", "true", 0},
        {"", "", "", 0},
        {"5", "paused", "true", 25},
        {"3", "none", "false", 25},
        {"3", "other-error", "true", 25},
        {"3", "toner-low-warning, paused", "true", 25},
        {"5", "none", "true", 24},
        {"5", "", "true", 24},
        {"3", "media-empty-error", "true", 27},
        {"4", "media-needed", "true", 27},
        {"5", "paused,media-empty-warning", "false", 27},
        {"3", "media-jam-error", "true", 25},
        {"3", "not-paused", "true", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " / " + c.reasons + " / " + c.accepting);
        EXPECT_EQ(channel_code(status_from_destination(c.state, c.reasons, c.accepting)), c.code);
    }
}

TEST(SpoolerStatusTest, RefusedRequestsGiveTheStatus)
{
    EXPECT_EQ(channel_code(status_from_spooler_error(0x0506)), 25);  // not accepting jobs
    EXPECT_EQ(channel_code(status_from_spooler_error(0x0504)), 25);  // device error
    EXPECT_EQ(channel_code(status_from_spooler_error(0x0502)), 24);  // service unavailable
    EXPECT_EQ(channel_code(status_from_spooler_error(0x0406)), 24);  // not found
    EXPECT_EQ(channel_code(status_from_spooler_error(0x0401)), 24);  // forbidden
}

TEST(SpoolDocumentTest, TranslatesCodePage437ButKeepsLineAndPageControls)
{
    EXPECT_EQ(spool_document_from_cp437("AB\r\n\x0C\r\nCD"), "AB\r\n\x0C\r\nCD");
    // Nothing but line ends after the last form feed: they would start an empty sheet.
    EXPECT_EQ(spool_document_from_cp437("AB\r\n\x0C\r\n"), "AB\r\n\x0C");
    EXPECT_EQ(spool_document_from_cp437("\x0C\r\n\x0C\n\r\n"), "\x0C\r\n\x0C");
    EXPECT_EQ(spool_document_from_cp437("AB\r\n"), "AB\r\n");
    EXPECT_EQ(spool_document_from_cp437("a\tb"), "a\tb");
    EXPECT_EQ(spool_document_from_cp437("M\x81ller \xE1\xC4"), "M\u00FCller \u00DF\u2500");
    // The control codes a printer takes without a column take none on paper either.
    EXPECT_EQ(spool_document_from_cp437(std::string("x\0y", 3)), "xy");
    EXPECT_EQ(spool_document_from_cp437("\x1B]52;c;AAAA\x07"), "]52;c;AAAA");
    EXPECT_EQ(spool_document_from_cp437(std::string("\x01\x08\x0B\x0E\x1F\x7F", 6)), "\u2302");
    EXPECT_EQ(spool_document_from_cp437(""), "");
}

TEST(DevicePortTest, NoneHasNoPort)
{
    const auto port = make_first_printer_port("none");
    EXPECT_FALSE(port->present());
    EXPECT_EQ(port->close(), 0);
}

TEST(DevicePortTest, FileIsOpenedAtTheFirstByteAndGetsEveryByteUnchanged)
{
    const ScratchFolder folder;
    const fs::path target = folder / "printer.out";
    const auto port = make_first_printer_port(target.c_str());
    ASSERT_TRUE(port->present());
    port->initialize();
    EXPECT_FALSE(fs::exists(target));

    std::string all_bytes;
    for (int code = 0; code < 256; ++code)
        all_bytes += static_cast<char>(code);
    for (const std::uint8_t status : print_all(*port, all_bytes))
        ASSERT_EQ(status, kPrinterReady);
    // No buffer of its own: every byte is in the file before the port is closed.
    EXPECT_EQ(read_file(target), all_bytes);
    EXPECT_EQ(port->close(), 0);
    EXPECT_EQ(read_file(target), all_bytes);
}

TEST(DevicePortTest, FileIsAppendedToAndCreatedWithTheUmask)
{
    const ScratchFolder folder;
    const fs::path kept = folder / "kept.out";
    std::ofstream(kept, std::ios::binary) << "earlier\r\n";
    const auto append = make_first_printer_port(kept.c_str());
    print_all(*append, "later\r\n");
    EXPECT_EQ(append->close(), 0);
    EXPECT_EQ(read_file(kept), "earlier\r\nlater\r\n");

    const fs::path created = folder / "created.out";
    const mode_t saved = ::umask(027);
    const auto create = make_first_printer_port(created.c_str());
    const std::uint8_t status = create->print_byte('x');
    ::umask(saved);
    EXPECT_EQ(status, kPrinterReady);
    struct stat info {};
    ASSERT_EQ(::stat(created.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(DevicePortTest, TargetsThatCannotTakeTheListing)
{
    const ScratchFolder folder;
    struct Case {
        std::string path;
        int code;
    };
    const Case cases[] = {
        {"/dev/full", 27},
        {folder / "missing-folder/printer.out", 24},
        {folder / "", 24},  // a folder
        {"", 24},
        // A missing device is not made into a plain file in the device folder.
        {"/dev/phonsort-no-such-printer", 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto port = make_first_printer_port(c.path.c_str());
        ASSERT_TRUE(port->present());
        port->initialize();
        EXPECT_EQ(channel_code(port->print_byte('A')), c.code);
        EXPECT_EQ(port->close(), 0);
    }
    EXPECT_FALSE(fs::exists("/dev/phonsort-no-such-printer"));
    EXPECT_FALSE(fs::exists(folder / "missing-folder"));
}

TEST(DevicePortTest, PipeWithoutReaderFailsInsteadOfHangingOrEndingTheProgram)
{
    const ScratchFolder folder;
    const fs::path fifo = folder / "printer.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const auto unread = make_first_printer_port(fifo.c_str());
    EXPECT_EQ(channel_code(unread->print_byte('A')), 24);

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto port = make_first_printer_port(fifo.c_str());
    EXPECT_EQ(port->print_byte('A'), kPrinterReady);
    char got = 0;
    EXPECT_EQ(::read(reader, &got, 1), 1);
    EXPECT_EQ(got, 'A');
    ::close(reader);
    // The reader is gone: EPIPE, and the broken-pipe signal does not end the test.
    EXPECT_EQ(channel_code(port->print_byte('B')), 25);
    EXPECT_EQ(port->close(), 0);
}

TEST(DevicePortTest, TerminalsAndTheDirectoryAreRefusedAndGetNothing)
{
    const ScratchFolder folder;
    const fs::path directory = folder / "BRIXEL.FON";
    { std::ofstream(directory) << "records"; }
    fs::create_hard_link(directory, folder / "hard-link");
    fs::create_symlink(directory, folder / "soft-link");
    const fs::path journal = folder / "BRIXEL.FON-journal";

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string pty = ::ptsname(master);
    // What the program holds open itself is refused by identity, whatever the name: a
    // terminal it draws on, a pipe of its own, a file it holds.
    const int terminal = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    int own_pipe[2];
    ASSERT_EQ(::pipe2(own_pipe, O_CLOEXEC | O_NONBLOCK), 0);
    const fs::path held_file = folder / "held.txt";
    const int held = ::open(held_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    fs::create_symlink("/dev/fd/" + std::to_string(own_pipe[1]), folder / "link-to-own-pipe");
    // A UNIX socket with a listener: not a printer, whatever it would answer.
    const fs::path socket_path = folder / "printer.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const std::string fd_of = "/proc/self/fd/";

    struct Case {
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {pty, "is a terminal, not a printer"},
        {"/dev/ptmx", "is a terminal, not a printer"},
        {fd_of + std::to_string(terminal), "is a terminal, not a printer"},
        {"/dev/fd/" + std::to_string(terminal), "is a terminal, not a printer"},
        {fd_of + std::to_string(own_pipe[1]), "is a pipe phonsort holds open, not a printer"},
        {fd_of + std::to_string(own_pipe[0]), "is a pipe phonsort holds open, not a printer"},
        {folder / "link-to-own-pipe", "is a pipe phonsort holds open, not a printer"},
#if PHONSORT_LINUX_HOST
        // A thread's own table of descriptors, which only Linux names.
        {"/proc/thread-self/fd/" + std::to_string(own_pipe[1]), "is a pipe phonsort holds open, not a printer"},
#endif
        {fd_of + std::to_string(held), "is a file phonsort holds open, not a printer"},
        {held_file.string(), "is a file phonsort holds open, not a printer"},
        {socket_path.string(), "is a UNIX socket, not a printer"},
        {directory.string(), "is the directory file"},
        {folder / "hard-link", "is the directory file"},
        {folder / "soft-link", "is the directory file"},
        {journal.string(), "is the journal of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto port = make_first_printer_port(c.path.c_str(), guarded_directory_file(directory.string()));
        port->initialize();
        EXPECT_NE(channel_code(port->print_byte('A')), 0);
        EXPECT_NE(channel_code(port->print_byte('B')), 0) << "refused for good";
        EXPECT_NE(port->trouble_reason().find(c.reason), std::string::npos) << port->trouble_reason();
        EXPECT_EQ(port->trouble_reason().rfind("printer " + c.path + ": ", 0), 0u) << port->trouble_reason();
        EXPECT_EQ(port->close(), 0);
    }
    EXPECT_EQ(read_file(directory), "records");
    EXPECT_FALSE(fs::exists(journal)) << "the journal's name is not made into a printer file";
    char byte;
    EXPECT_LT(::read(master, &byte, 1), 1) << "the pseudo-terminal got a byte";
    EXPECT_LT(::read(own_pipe[0], &byte, 1), 1) << "the program's own pipe got a byte";
    EXPECT_EQ(fs::file_size(held_file), 0u);
    for (const int fd : {terminal, own_pipe[0], own_pipe[1], held, listener, master})
        ::close(fd);
}

// A listing sent to a name in a shared sticky folder (as /tmp) goes where the kernel's
// guards on such folders would let it, whatever the system is set to: through a link only
// when the link is the running user's or the folder owner's, and into an existing file or
// FIFO only when that is the running user's or the folder owner's. Every link on the way
// counts, the link to a folder and the second link of a chain too. Another owner's links
// and files need root to be made; as another user only the cases that must work are run.
TEST(DevicePortTest, LinksAndFilesOfOthersInSharedStickyFoldersAreNotFollowed)
{
    const bool root = ::geteuid() == 0;
    constexpr uid_t kOther = 2002;  // no user of the database: its reason says "user 2002"
    const uid_t me = ::geteuid();
    const ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    // The victim: a file of the running user's in a folder of its own.
    const fs::path own = scratch / "own";
    fs::create_directory(own);
    ::chmod(own.c_str(), 0700);
    const fs::path victim = own / "victim.rc";
    std::ofstream(victim) << "kept\n";
    ::chmod(victim.c_str(), 0600);
    // Folders: shared sticky ones of the running user's and of the other's, and a plain
    // world-writable one.
    auto folder = [&](const std::string& name, mode_t mode, uid_t owner) {
        const fs::path path = scratch / name;
        fs::create_directory(path);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        if (owner != me) {
            EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
        }
        return path;
    };
    auto link = [](const fs::path& target, const fs::path& at, uid_t owner) {
        fs::create_symlink(target, at);
        if (owner != ::geteuid()) {
            EXPECT_EQ(::lchown(at.c_str(), owner, static_cast<gid_t>(-1)), 0);
        }
        return at;
    };
    auto file = [](const fs::path& at, uid_t owner) {
        std::ofstream(at) << "kept\n";
        ::chmod(at.c_str(), 0666);
        if (owner != ::geteuid()) {
            EXPECT_EQ(::chown(at.c_str(), owner, static_cast<gid_t>(-1)), 0);
        }
        return at;
    };
    const fs::path shared = folder("shared", 01777, me);
    const fs::path plain = folder("plain", 0777, me);
    const fs::path others_shared = root ? folder("others-shared", 01777, kOther) : fs::path();

    struct Case {
        std::string name;
        bool needs_root;
        std::function<fs::path()> make;  // the PHONSORT_LPT1 value
        fs::path written;                // the file that must hold the byte, or empty
        std::string reason;              // part of the reason of a refusal
    };
    const std::string others_link = "is user 2002's, in a sticky folder anyone may write to";
    const std::string others_file = "is a file of user 2002 in a sticky folder anyone may write to";
    const std::vector<Case> cases = {
        {"another's link in a shared folder", true,
         [&] { return link(victim, shared / "LISTING.PRN", kOther); }, {}, "the link " + (shared / "LISTING.PRN").string() + " " + others_link},
        {"another's link to a folder on the way", true,
         [&] { return link(own, shared / "dir", kOther) / "victim.rc"; }, {}, others_link},
        {"the second link of a chain", true,
         [&] {
             link(victim, shared / "second", kOther);
             return link(shared / "second", plain / "first", me);
         }, {}, others_link},
        {"a relative link to another's link", true,
         [&] {
             link(victim, shared / "hop", kOther);
             return link("../shared/hop", plain / "relative", me);
         }, {}, others_link},
        {"the running user's own link", false, [&] { return link(victim, shared / "mine", me); }, victim, {}},
        {"another's link in a folder that is not sticky", true,
         [&] { return link(victim, plain / "theirs", kOther); }, victim, {}},
        {"a link of the shared folder's owner", true,
         [&] { return link(victim, others_shared / "owners", kOther); }, victim, {}},
        {"another's file in a shared folder", true,
         [&] { return file(shared / "theirs.prn", kOther); }, {}, others_file},
        {"another's file in a folder that is not sticky", true,
         [&] { return file(plain / "theirs.prn", kOther); }, plain / "theirs.prn", {}},
        {"a file of the shared folder's owner", true,
         [&] { return file(others_shared / "owners.prn", kOther); }, others_shared / "owners.prn", {}},
        {"the running user's own file in a shared folder", false,
         [&] { return file(shared / "mine.prn", me); }, shared / "mine.prn", {}},
        {"a new file in a shared folder", false, [&] { return shared / "new.prn"; }, shared / "new.prn", {}},
        {"another's FIFO in a shared folder", true,
         [&] {
             const fs::path fifo = shared / "theirs.fifo";
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
             EXPECT_EQ(::chown(fifo.c_str(), kOther, static_cast<gid_t>(-1)), 0);
             return fifo;
         }, {}, "is a file of user 2002 in a sticky folder"},
        // Anyone can give any file a second name there where the kernel does not guard
        // hard links: the running user's own file too.
        {"a second name of the running user's file in a shared folder", false,
         [&] {
             fs::create_hard_link(victim, shared / "hard.prn");
             return shared / "hard.prn";
         }, {}, "is a file of 2 names in a sticky folder anyone may write to"},
        {"a dangling link is not made into a file", false,
         [&] { return link(own / "missing.prn", shared / "dangling", me); }, {}, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root)
            continue;
        const fs::path printer = c.make();
        const auto port = make_first_printer_port(printer.c_str());
        const std::uint8_t status = port->print_byte('A');
        EXPECT_EQ(port->close(), 0);
        if (!c.written.empty()) {
            EXPECT_EQ(status, kPrinterReady) << port->trouble_reason();
            EXPECT_EQ(read_file(c.written), c.written == shared / "new.prn" ? "A" : "kept\nA");
            if (c.written == victim)
                std::ofstream(victim) << "kept\n";
            continue;
        }
        EXPECT_NE(channel_code(status), 0);
        EXPECT_NE(port->trouble_reason().find(c.reason), std::string::npos) << port->trouble_reason();
        EXPECT_EQ(port->trouble_reason().rfind("printer " + printer.string() + ": ", 0), 0u) << port->trouble_reason();
        EXPECT_EQ(read_file(victim), "kept\n");
    }
    EXPECT_FALSE(fs::exists(own / "missing.prn"));
}

// A named pipe with a reader that never reads, one page (4096 bytes) deep: a printer
// that stops taking bytes once that page is full.
struct OnePagePipe {
    OnePagePipe()
    {
        if (::mkfifo(path.c_str(), 0600) != 0)
            return;
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader >= 0 && ::fcntl(reader, F_SETPIPE_SZ, 4096) <= 0) {
            ::close(reader);
            reader = -1;
        }
    }
    ~OnePagePipe()
    {
        if (reader >= 0)
            ::close(reader);
    }
    OnePagePipe(const OnePagePipe&) = delete;
    OnePagePipe& operator=(const OnePagePipe&) = delete;
    bool ready() const { return reader >= 0; }

    const ScratchFolder folder;
    const fs::path path = folder / "printer.fifo";
    int reader = -1;
};

// A pipe whose reader never reads: the write that cannot go on is abandoned as a time-out
// as soon as the break key is pressed, and the break is left for the program.
TEST(DevicePortTest, BlockedWriteGivesWayToTheBreakKey)
{
    const OnePagePipe pipe;
    ASSERT_TRUE(pipe.ready());
    const fs::path& fifo = pipe.path;
    install_signal_handlers();
    const auto port = make_first_printer_port(fifo.c_str());
    std::size_t taken = 0;
    while (taken < 4096 && port->print_byte('x') == kPrinterReady)
        ++taken;
    EXPECT_EQ(taken, 4096u) << "the pipe holds one page";

    std::thread presser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(::getpid(), SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    const std::uint8_t status = port->print_byte('y');
    const auto took = std::chrono::steady_clock::now() - start;
    presser.join();
    EXPECT_EQ(channel_code(status), 24);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_NE(port->trouble_reason().find("abandoned by the break key"), std::string::npos) << port->trouble_reason();
    EXPECT_TRUE(take_break_request()) << "the break is still the program's to handle";
    restore_signal_handlers();
    port->close();
}

// A line handed over whole reaches a file or a device exactly as its bytes one by one
// would: where the target stops taking bytes, the count says so to the byte, with the same
// status and reason, and the file holds just the bytes before it.
TEST(DevicePortTest, ARunOfBytesStopsAtTheSameByteAsBytesOneByOne)
{
    struct Case {
        std::string name;
        rlim_t file_limit;  // RLIM_INFINITY: none
        std::size_t length;
    };
    const Case cases[] = {
        {"a line to a file", RLIM_INFINITY, 300},
        {"a file that may grow no further mid-line", 1000, 1300},
        {"a file that may grow no further before the line", 1000, 10},
    };
    const ScratchFolder folder;
    const auto saved_signal = ::signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        for (std::size_t i = 0; i < c.length; ++i)
            bytes += static_cast<char>(i * 7);
        const fs::path one_by_one = folder / (c.name + ".bytes");
        const fs::path whole = folder / (c.name + ".run");
        rlimit saved_limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
        if (c.file_limit != RLIM_INFINITY) {
            // Both files start just below the limit, so that the line is cut short.
            const std::string start(c.file_limit - (c.length < 100 ? 0 : 200), 'p');
            std::ofstream(one_by_one, std::ios::binary) << start;
            std::ofstream(whole, std::ios::binary) << start;
            rlimit limit = saved_limit;
            limit.rlim_cur = c.file_limit;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        const auto by_bytes = make_first_printer_port(one_by_one.c_str());
        std::size_t taken = 0;
        std::uint8_t byte_status = kPrinterReady;
        for (const char byte : bytes) {
            byte_status = by_bytes->print_byte(static_cast<std::uint8_t>(byte));
            if (phonsort::host::shows_trouble(byte_status))
                break;
            ++taken;
        }
        const auto by_run = make_first_printer_port(whole.c_str());
        const PrinterPort::Printed printed = by_run->print_bytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ::setrlimit(RLIMIT_FSIZE, &saved_limit);
        EXPECT_EQ(printed.count, taken);
        EXPECT_EQ(printed.status, byte_status);
        std::string reason = by_bytes->trouble_reason();
        if (const std::size_t name = reason.find(one_by_one.string()); name != std::string::npos)
            reason.replace(name, one_by_one.string().size(), whole.string());
        EXPECT_EQ(by_run->trouble_reason(), reason);
        EXPECT_EQ(reason.empty(), c.file_limit == RLIM_INFINITY) << reason;
        EXPECT_EQ(by_run->close(), by_bytes->close());
        EXPECT_EQ(read_file(whole), read_file(one_by_one));
        if (c.file_limit == RLIM_INFINITY)
            EXPECT_EQ(read_file(whole), bytes);
        else
            EXPECT_EQ(fs::file_size(whole), c.file_limit);
    }
    ::signal(SIGXFSZ, saved_signal);
}

// A pipe takes a write of a few bytes whole or not at all; the port still fills it to its
// very last byte, as bytes one by one do, before it waits.
TEST(DevicePortTest, ARunOfBytesFillsAPipeToTheLastByteBeforeItWaits)
{
    const OnePagePipe pipe;
    ASSERT_TRUE(pipe.ready());
    const fs::path& fifo = pipe.path;
    const int reader = pipe.reader;
    install_signal_handlers();
    const auto port = make_first_printer_port(fifo.c_str());
    const std::vector<std::uint8_t> most(4090, 'x');
    EXPECT_EQ(port->print_bytes(most).count, most.size());

    std::thread presser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(::getpid(), SIGINT);
    });
    const std::vector<std::uint8_t> line(20, 'y');
    const PrinterPort::Printed printed = port->print_bytes(line);
    presser.join();
    EXPECT_EQ(printed.count, 6u) << "the pipe's last six bytes of room are used";
    EXPECT_EQ(channel_code(printed.status), 24);
    EXPECT_NE(port->trouble_reason().find("abandoned by the break key"), std::string::npos) << port->trouble_reason();
    EXPECT_TRUE(take_break_request());
    restore_signal_handlers();
    port->close();
    std::vector<char> held(8192);
    EXPECT_EQ(::read(reader, held.data(), held.size()), 4096);
    EXPECT_EQ(std::string(held.data() + 4090, 6), "yyyyyy");
}

TEST(SpoolPortTest, UnreachableSpooler)
{
    const char* saved = std::getenv("CUPS_SERVER");
    const std::string saved_server = saved == nullptr ? "" : saved;
    ::setenv("CUPS_SERVER", "/nonexistent-phonsort/cups.sock", 1);
    struct Restore {
        bool had;
        std::string value;
        ~Restore() { had ? ::setenv("CUPS_SERVER", value.c_str(), 1) : ::unsetenv("CUPS_SERVER"); }
    } restore{saved != nullptr, saved_server};
    EXPECT_FALSE(make_first_printer_port(nullptr)->present());
    const auto port = make_first_printer_port("spool:phonsort-test");
#if !PHONSORT_LINUX_HOST
    // The portable host knows no library's file name: no spooler, and it says so.
    EXPECT_FALSE(port->present());
    EXPECT_EQ(port->trouble_reason(), "no first printer port: this system has no CUPS client library");
    return;
#endif
    if (!port->present())
        GTEST_SKIP() << "need the CUPS client library libcups.so.2, which is not installed: scripts/install-deps.sh test installs cups-client";
    port->initialize();
    EXPECT_EQ(channel_code(port->print_byte('A')), 24);
    EXPECT_EQ(port->close(), 0);
    EXPECT_EQ(channel_code(make_first_printer_port("spool")->print_byte('A')), 24);
}

}
}
