// The first printer port on a target that stops taking bytes: a write that waits, and a
// run of bytes that stops or fills where bytes one by one would.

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

}
}
