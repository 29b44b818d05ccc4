/*
 * Drives the printer port from outside: most tests give make_first_printer_port a target string,
 * send bytes and check the status of each byte, the reason for trouble and what reached the
 * target. The target is opened at the first byte, not when the port is made or initialized, so a
 * bad target shows up in print_byte while present() is still true. Other tests call the functions
 * that turn write errors, spooler attributes and spooler errors into a status, or page 437 text
 * into a spool document. Some tests change process-wide state such as the umask, CUPS_SERVER or
 * open descriptors, and put it back before they end.
 */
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

// Goes on after a byte that fails, so the result holds one status per byte, in order. A
// std::string argument keeps its embedded zero bytes, because the view carries the length.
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
    // The codes fall into three groups: a target with no room gives 27, one that would block or
    // timed out gives 24, and the other errors listed give 25.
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
    // The rows fix which attribute wins. A media reason gives 27 even beside "paused", state 5 and
    // a refusal to accept jobs; "paused" turns the 24 of a bare state 5 into 25. Reasons match as
    // whole keywords, so "not-paused" gives 0, and a blank after the comma does not hide "paused".
    // A "-warning" ending does not excuse every reason: toner-low-warning gives 0,
    // media-empty-warning still 27. Empty attributes count as no trouble.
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
    // The high byte alone does not decide the status: 0x0506 and 0x0504 give 25, but 0x0502 gives
    // 24.
    EXPECT_EQ(channel_code(status_from_spooler_error(0x0506)), 25);  // not accepting jobs
    EXPECT_EQ(channel_code(status_from_spooler_error(0x0504)), 25);  // device error
    EXPECT_EQ(channel_code(status_from_spooler_error(0x0502)), 24);  // service unavailable
    EXPECT_EQ(channel_code(status_from_spooler_error(0x0406)), 24);  // not found
    EXPECT_EQ(channel_code(status_from_spooler_error(0x0401)), 24);  // forbidden
}

TEST(SpoolDocumentTest, TranslatesCodePage437ButKeepsLineAndPageControls)
{
    // Line ends after a form feed stay when text follows them.
    EXPECT_EQ(spool_document_from_cp437("AB\r\n\x0C\r\nCD"), "AB\r\n\x0C\r\nCD");
    // Nothing but line ends after the last form feed: they would start an empty sheet.
    EXPECT_EQ(spool_document_from_cp437("AB\r\n\x0C\r\n"), "AB\r\n\x0C");
    // Only what follows the last form feed is dropped; the line end between the two form feeds
    // stays.
    EXPECT_EQ(spool_document_from_cp437("\x0C\r\n\x0C\n\r\n"), "\x0C\r\n\x0C");
    // Without a form feed the closing line end is kept.
    EXPECT_EQ(spool_document_from_cp437("AB\r\n"), "AB\r\n");
    EXPECT_EQ(spool_document_from_cp437("a\tb"), "a\tb");
    // One input byte may become several: 0x81, 0xE1 and 0xC4 each turn into a character outside
    // ASCII.
    EXPECT_EQ(spool_document_from_cp437("M\x81ller \xE1\xC4"), "M\u00FCller \u00DF\u2500");
    // The control codes a printer takes without a column take none on paper either.
    EXPECT_EQ(spool_document_from_cp437(std::string("x\0y", 3)), "xy");
    // Escape and bell are dropped but the characters between them stay, so a terminal sequence
    // comes out as plain text.
    EXPECT_EQ(spool_document_from_cp437("\x1B]52;c;AAAA\x07"), "]52;c;AAAA");
    // Of these six codes only 0x7F has a visible form, the house sign U+2302; the other five
    // vanish.
    EXPECT_EQ(spool_document_from_cp437(std::string("\x01\x08\x0B\x0E\x1F\x7F", 6)), "\u2302");
    EXPECT_EQ(spool_document_from_cp437(""), "");
}

TEST(DevicePortTest, NoneHasNoPort)
{
    // The result is still an object, not null, so callers can ask present() and call close()
    // without a check.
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

    // Every value from 0 to 255 is sent, so a translated line end, a dropped zero or a changed
    // high byte would show in the comparison.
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
    // The temporary stream is closed at the end of this statement, so the earlier text is in the
    // file before the port opens it.
    std::ofstream(kept, std::ios::binary) << "earlier\r\n";
    const auto append = make_first_printer_port(kept.c_str());
    print_all(*append, "later\r\n");
    EXPECT_EQ(append->close(), 0);
    EXPECT_EQ(read_file(kept), "earlier\r\nlater\r\n");

    const fs::path created = folder / "created.out";
    const mode_t saved = ::umask(027);
    const auto create = make_first_printer_port(created.c_str());
    // This byte creates the file, so the umask has to be in force here. A creation mode of 0666
    // less 027 leaves 0640.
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
    // /dev/full can be opened but refuses each write with ENOSPC, hence 27. The other targets
    // cannot be opened for printing and give 24.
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
        // A failed print does not make close() fail: the trouble was already reported with the
        // byte.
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
    // A plain blocking open for writing would wait here for a reader; the port has to come back
    // with a status instead.
    EXPECT_EQ(channel_code(unread->print_byte('A')), 24);

    // O_NONBLOCK lets the read end open while there is no writer; without it this call would
    // itself wait forever.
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
    // A hard link shares the file but has a path of its own, and a symbolic link resolves to it,
    // so comparing path strings would miss both.
    fs::create_hard_link(directory, folder / "hard-link");
    fs::create_symlink(directory, folder / "soft-link");
    // The journal does not exist at this point, so it can only be recognised by its name.
    const fs::path journal = folder / "BRIXEL.FON-journal";

    // O_NONBLOCK makes the closing read on the master return at once when nothing was written, and
    // O_NOCTTY keeps the terminal from becoming the test's controlling one.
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
    // Non-blocking for the same reason: the read at the end must find the pipe empty without
    // waiting.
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
    // Copying one byte less than the array holds leaves the final zero of the cleared address in
    // place.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const std::string fd_of = "/proc/self/fd/";

    struct Case {
        std::string path;
        const char* reason;
    };
    // The same few objects come back under several names. Their descriptors must stay open until
    // the loop ends, since being held open is what gets the pipe and the held file refused.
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
        // rfind with position 0 can match only at the start, so this checks that the reason begins
        // with the path as it was given.
        EXPECT_EQ(port->trouble_reason().rfind("printer " + c.path + ": ", 0), 0u) << port->trouble_reason();
        EXPECT_EQ(port->close(), 0);
    }
    EXPECT_EQ(read_file(directory), "records");
    EXPECT_FALSE(fs::exists(journal)) << "the journal's name is not made into a printer file";
    char byte;
    // Either an error or an end of file passes; only a byte that arrived fails.
    EXPECT_LT(::read(master, &byte, 1), 1) << "the pseudo-terminal got a byte";
    EXPECT_LT(::read(own_pipe[0], &byte, 1), 1) << "the program's own pipe got a byte";
    EXPECT_EQ(fs::file_size(held_file), 0u);
    for (const int fd : {terminal, own_pipe[0], own_pipe[1], held, listener, master})
        ::close(fd);
}

TEST(SpoolPortTest, UnreachableSpooler)
{
    const char* saved = std::getenv("CUPS_SERVER");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved_server = saved == nullptr ? "" : saved;
    ::setenv("CUPS_SERVER", "/nonexistent-phonsort/cups.sock", 1);
    // The destructor restores the variable on every way out, including the early return and the
    // skip below. The flag tells a variable that was unset from one that was set but empty.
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
    // The port is present although no spooler answers; that shows only when a byte is printed.
    EXPECT_EQ(channel_code(port->print_byte('A')), 24);
    EXPECT_EQ(port->close(), 0);
    EXPECT_EQ(channel_code(make_first_printer_port("spool")->print_byte('A')), 24);
}

}
}
