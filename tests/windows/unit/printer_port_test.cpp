// The Windows device printer on real handles (under Wine in `make test`): a printer that takes
// nothing times out, the break key gives up on it at once, the directory file and its journal
// are never printed on, and every trouble says why.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory/guarded_directory.h"
#include "host/windows/control_events.h"
#include "host/windows/printer_ports.h"
#include "host/windows/system_message.h"
#include "scratch_folder.h"

namespace phonsort::host::windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::read_file;

// A pipe whose far end never reads, with almost no room: the printer that takes nothing.
class StuckPrinter {
public:
    StuckPrinter()
    {
        name_ = "\\\\.\\pipe\\phonsort-stuck-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter_++);
        server_ = CreateNamedPipeW(wide_from_utf8(name_).c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   1, 1, 1, 0, nullptr);
    }
    ~StuckPrinter()
    {
        if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
    }
    StuckPrinter(const StuckPrinter&) = delete;
    StuckPrinter& operator=(const StuckPrinter&) = delete;
    const std::string& name() const { return name_; }
    bool ready() const { return server_ != INVALID_HANDLE_VALUE; }

private:
    static inline int counter_ = 0;
    std::string name_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
};

// Prints until a byte is refused; gives that status and how long the refused byte took.
std::pair<std::uint8_t, std::chrono::milliseconds> print_until_refused(PrinterPort& port)
{
    for (int i = 0; i < 1 << 20; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const std::uint8_t status = port.print_byte('x');
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (status != kPrinterReady) return {status, took};
    }
    return {kPrinterReady, 0ms};
}

TEST(DevicePrinter, APrinterThatTakesNothingTimesOutAfterItsPatience)
{
    const StuckPrinter printer;
    ASSERT_TRUE(printer.ready());
    const auto port = make_device_port(printer.name(), {}, 400ms);
    const auto [status, took] = print_until_refused(*port);
    EXPECT_EQ(status, kPrinterTimeOut);
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 10s);
    EXPECT_NE(port->trouble_reason().find("no byte taken"), std::string::npos) << port->trouble_reason();
    EXPECT_TRUE(port->trouble_reason().starts_with("printer " + printer.name() + ": ")) << port->trouble_reason();
    port->close();
}

TEST(DevicePrinter, TheBreakKeyGivesUpABlockedWriteAtOnceAndStaysForTheProgram)
{
    const StuckPrinter printer;
    ASSERT_TRUE(printer.ready());
    install_control_handler();
    take_break_request();
    const auto port = make_device_port(printer.name(), {}, 60s);
    std::jthread breaker([] {
        std::this_thread::sleep_for(1500ms);
        request_break();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto [status, took] = print_until_refused(*port);
    EXPECT_EQ(status, kPrinterTimeOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_NE(port->trouble_reason().find("break key"), std::string::npos) << port->trouble_reason();
    // The break is the program's to handle: still there.
    EXPECT_TRUE(take_break_request());
    port->close();
}

// A line handed over whole to a printer that takes nothing: the bytes it took are counted,
// the rest waits out the patience and times out.
TEST(DevicePrinter, ALineToAPrinterThatTakesNothingTimesOutWithWhatItTookCounted)
{
    const StuckPrinter printer;
    ASSERT_TRUE(printer.ready());
    const auto port = make_device_port(printer.name(), {}, 400ms);
    const std::vector<std::uint8_t> line(4096, 'x');
    const PrinterPort::Printed printed = port->print_bytes(line);
    EXPECT_EQ(printed.status, kPrinterTimeOut);
    EXPECT_LT(printed.count, line.size());
    EXPECT_NE(port->trouble_reason().find("no byte taken"), std::string::npos) << port->trouble_reason();
    port->close();
}

class GuardedFiles : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(directory_, std::ios::binary) << "the directory"; }
    std::unique_ptr<PrinterPort> port_for(const fs::path& target) const
    {
        return make_device_port(target.string(), guarded_directory_file(directory_.string()), 2s);
    }

    const testing::ScratchFolder scratch_{"phonsort-printer"};
    const fs::path folder_{scratch_.path()};
    const fs::path directory_{folder_ / "BRIXEL.FON"};
};

TEST_F(GuardedFiles, TheDirectoryFileAndItsJournalAreNoPrinterByAnyName)
{
    ASSERT_TRUE(CreateHardLinkW((folder_ / "alias.txt").c_str(), directory_.c_str(), nullptr));
    std::ofstream(folder_ / "BRIXEL.FON-journal", std::ios::binary) << "a journal";
    ASSERT_TRUE(CreateHardLinkW((folder_ / "journal-alias").c_str(), (folder_ / "BRIXEL.FON-journal").c_str(), nullptr));
    const struct {
        fs::path target;
        const char* why;
    } cases[] = {
        {directory_, "is the directory file"},
        {folder_ / "brixel.fon", "is the directory file"},
        {folder_ / "." / "BRIXEL.FON", "is the directory file"},
        {folder_ / "alias.txt", "is the directory file"},
        // A stream of the file is the file's: Windows would write the listing into it.
        {folder_ / "BRIXEL.FON:notes", "is the directory file"},
        {folder_ / "BRIXEL.FON::$DATA", "is the directory file"},
        {folder_ / "BRIXEL.FON-journal", "is the journal of"},
        {folder_ / "journal-alias", "is the journal of"},
    };
    for (const auto& c : cases) {
        const auto port = port_for(c.target);
        EXPECT_EQ(port->print_byte('x'), kPrinterIoError) << c.target;
        // Refused once, refused for good: the file is not looked at again.
        EXPECT_EQ(port->print_byte('x'), kPrinterIoError) << c.target;
        EXPECT_NE(port->trouble_reason().find(c.why), std::string::npos) << port->trouble_reason();
        port->close();
    }
    EXPECT_EQ(read_file(directory_), "the directory");
    EXPECT_EQ(read_file(folder_ / "BRIXEL.FON-journal"), "a journal");
}

TEST_F(GuardedFiles, AJournalThatIsNotThereIsNotMadeByAPrinter)
{
    // The journal's name through other paths to its folder: refused before anything is made.
    const std::wstring full = fs::absolute(folder_).wstring();
    std::wstring short_folder(1024, L'\0');
    short_folder.resize(GetShortPathNameW(full.c_str(), short_folder.data(), static_cast<DWORD>(short_folder.size())));
    std::vector<std::wstring> aliases = {
        (folder_ / "BRIXEL.FON-JOURNAL").wstring(),
        L"\\\\?\\" + full + L"\\BRIXEL.FON-journal",
        full + L"\\BRIXEL.FON-journal. ",
        full + L"\\sub\\..\\BRIXEL.FON-journal",
        full + L"/BRIXEL.FON-journal",
        // A stream's name, which Windows would make the journal to hold.
        full + L"\\BRIXEL.FON-journal:notes",
        full + L"\\BRIXEL.FON-journal::$DATA",
    };
    if (!short_folder.empty()) aliases.push_back(short_folder + L"\\BRIXEL.FON-journal");
    for (const std::wstring& alias : aliases) {
        const auto port = port_for(fs::path(alias));
        EXPECT_EQ(port->print_byte('x'), kPrinterIoError) << fs::path(alias);
        EXPECT_NE(port->trouble_reason().find("is the journal of"), std::string::npos) << port->trouble_reason();
        EXPECT_FALSE(fs::exists(folder_ / "BRIXEL.FON-journal")) << fs::path(alias);
        port->close();
    }
    // Nothing made under any name (Wine, which has no streams, would make "BRIXEL.FON-journal:notes").
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
    // Any other file is a printer, written at its end.
    const auto other = port_for(folder_ / "listing.txt");
    EXPECT_EQ(other->print_byte('a'), kPrinterReady);
    EXPECT_EQ(other->print_byte('b'), kPrinterReady);
    EXPECT_EQ(other->close(), 0);
    EXPECT_EQ(read_file(folder_ / "listing.txt"), "ab");
}

// Lines handed over whole land at the file's end after the bytes before them, every byte
// counted.
TEST_F(GuardedFiles, LinesGoToAFileWholeAtItsEnd)
{
    std::ofstream(folder_ / "listing.txt", std::ios::binary) << "earlier\r\n";
    const auto port = port_for(folder_ / "listing.txt");
    const std::string first = "     Dial #  Name\r\n";
    const std::string second(300, 'y');
    for (const std::string& line : {first, second}) {
        const PrinterPort::Printed printed = port->print_bytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        EXPECT_EQ(printed.count, line.size());
        EXPECT_EQ(printed.status, kPrinterReady);
    }
    EXPECT_EQ(port->print_byte('z'), kPrinterReady);
    EXPECT_EQ(port->close(), 0);
    EXPECT_EQ(read_file(folder_ / "listing.txt"), "earlier\r\n" + first + second + "z");
}

TEST_F(GuardedFiles, APrinterThatCannotBeOpenedSaysWhyInTheSystemsWords)
{
    const auto port = port_for(folder_ / "no-such-folder" / "printer.out");
    EXPECT_EQ(port->print_byte('x'), kPrinterTimeOut);
    const std::string expected = "cannot open: " + system_message(ERROR_PATH_NOT_FOUND);
    EXPECT_NE(port->trouble_reason().find(expected), std::string::npos) << port->trouble_reason();
}

TEST(PrinterSetting, TellsTheConsolesNamesWhateverTheFolder)
{
    for (const char* console : {"CON", "con", "CON:", "CONOUT$", "conin$", "\\\\.\\CON", "\\\\.\\CONOUT$",
                                "C:\\listings\\CON", "C:\\listings\\con.", "con ", "//./conout$"})
        EXPECT_TRUE(names_console(console)) << console;
    for (const char* other : {"CONFIG.SYS", "console.txt", "C:\\CON\\listing.txt", "COM1", "LPT1", "", "\\\\.\\COM1"})
        EXPECT_FALSE(names_console(other)) << other;
}

TEST(SystemMessage, GivesTheSystemsWordsOnOneLineOrTheNumber)
{
    const std::string denied = system_message(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(denied.empty());
    EXPECT_EQ(denied.find_first_of("\r\n"), std::string::npos) << denied;
    EXPECT_NE(denied.back(), '.');
    EXPECT_NE(denied.back(), ' ');
    EXPECT_EQ(denied.find("Windows error"), std::string::npos) << denied;
    EXPECT_EQ(system_message(0x2000FFFFu), "Windows error " + std::to_string(0x2000FFFFu));
}

}
}
