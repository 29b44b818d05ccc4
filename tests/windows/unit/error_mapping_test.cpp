// The Windows errors as the program's codes and printer statuses, and the spooler's text.

#include <gtest/gtest.h>
#include <windows.h>
#include <winspool.h>

#include "host/windows/printer_ports.h"
#include "host/windows/windows_storage.h"

namespace phonsort::host::windows {
namespace {

// The expected code depends on the pair of call and error, not on the error alone:
// ERROR_ACCESS_DENIED is DiskWriteProtect from OpenExisting but TooManyFiles from Create, and
// ERROR_DISK_FULL has three different answers for Write, Flush and Create.
struct StorageErrorCase {
    StorageCall call;
    DWORD error;
    ErrorCode expected;
};

TEST(StorageErrorMapping, GivesTheCodeOfEachKindOfTrouble)
{
    // A used-up quota gives the same code as a full disk when bytes are written.
    constexpr DWORD kDiskQuotaExceeded = 1295;
    const StorageErrorCase cases[] = {
        {StorageCall::OpenExisting, ERROR_ACCESS_DENIED, ErrorCode::DiskWriteProtect},
        {StorageCall::OpenExisting, ERROR_WRITE_PROTECT, ErrorCode::DiskWriteProtect},
        {StorageCall::Write, ERROR_WRITE_PROTECT, ErrorCode::DiskWriteProtect},
        {StorageCall::Write, ERROR_ACCESS_DENIED, ErrorCode::DiskWriteProtect},
        {StorageCall::Read, ERROR_NOT_READY, ErrorCode::DiskNotReady},
        {StorageCall::OpenExisting, ERROR_NOT_READY, ErrorCode::DiskNotReady},
        {StorageCall::Write, ERROR_DEV_NOT_EXIST, ErrorCode::DiskNotReady},
        {StorageCall::Read, ERROR_CRC, ErrorCode::DiskMediaError},
        {StorageCall::Read, ERROR_SECTOR_NOT_FOUND, ErrorCode::DiskMediaError},
        {StorageCall::Read, ERROR_READ_FAULT, ErrorCode::DiskMediaError},
        {StorageCall::Write, ERROR_WRITE_FAULT, ErrorCode::DiskMediaError},
        {StorageCall::Write, ERROR_DISK_FULL, ErrorCode::DiskFull},
        {StorageCall::Write, ERROR_HANDLE_DISK_FULL, ErrorCode::DiskFull},
        {StorageCall::Write, kDiskQuotaExceeded, ErrorCode::DiskFull},
        // Full only where bytes are written; a flush or a close that meets it is a fault.
        {StorageCall::Flush, ERROR_DISK_FULL, ErrorCode::DiskMediaError},
        {StorageCall::Close, ERROR_HANDLE_DISK_FULL, ErrorCode::DiskMediaError},
        {StorageCall::Lock, ERROR_LOCK_VIOLATION, ErrorCode::PathFileAccessError},
        {StorageCall::Read, ERROR_LOCK_VIOLATION, ErrorCode::PathFileAccessError},
        {StorageCall::OpenExisting, ERROR_SHARING_VIOLATION, ErrorCode::PathFileAccessError},
        {StorageCall::Create, ERROR_FILE_EXISTS, ErrorCode::PathFileAccessError},
        {StorageCall::Create, ERROR_ALREADY_EXISTS, ErrorCode::PathFileAccessError},
        {StorageCall::Create, ERROR_ACCESS_DENIED, ErrorCode::TooManyFiles},
        {StorageCall::Create, ERROR_DISK_FULL, ErrorCode::TooManyFiles},
        {StorageCall::Remove, ERROR_INVALID_FUNCTION, ErrorCode::DiskMediaError},
        {StorageCall::Other, ERROR_GEN_FAILURE, ErrorCode::DiskMediaError},
    };
    for (const auto& c : cases) {
        // A failed row does not stop the loop, and since rows have no names the message gives the
        // call and the error as numbers to find the row by.
        EXPECT_EQ(error_code_for(c.call, c.error), c.expected)
            << "call " << static_cast<int>(c.call) << " error " << c.error;
    }
}

TEST(PrinterErrorMapping, FullIsOutOfPaperNotAnsweringIsATimeOutTheRestAFault)
{
    // Both disk-full errors count as paper running out, because a printer port can also write to a
    // file.
    EXPECT_EQ(status_from_write_error(ERROR_DISK_FULL), kPrinterOutOfPaper);
    EXPECT_EQ(status_from_write_error(ERROR_HANDLE_DISK_FULL), kPrinterOutOfPaper);
    EXPECT_EQ(status_from_write_error(ERROR_OUT_OF_PAPER), kPrinterOutOfPaper);
    EXPECT_EQ(status_from_write_error(ERROR_SEM_TIMEOUT), kPrinterTimeOut);
    EXPECT_EQ(status_from_write_error(ERROR_NOT_READY), kPrinterTimeOut);
    // A write that was cancelled counts as a printer that did not answer, not as a fault.
    EXPECT_EQ(status_from_write_error(ERROR_OPERATION_ABORTED), kPrinterTimeOut);
    // Errors outside the two groups above fall through to the general fault.
    EXPECT_EQ(status_from_write_error(ERROR_ACCESS_DENIED), kPrinterIoError);
    EXPECT_EQ(status_from_write_error(ERROR_GEN_FAILURE), kPrinterIoError);

    EXPECT_EQ(status_from_printer_status(0), kPrinterReady);
    EXPECT_EQ(status_from_printer_status(PRINTER_STATUS_PAPER_OUT), kPrinterOutOfPaper);
    // The spooler's status is a set of bits, so several can be on together: paper out is looked
    // for ahead of the error bit, and the more exact answer wins.
    EXPECT_EQ(status_from_printer_status(PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_ERROR), kPrinterOutOfPaper);
    EXPECT_EQ(status_from_printer_status(PRINTER_STATUS_PAUSED), kPrinterIoError);
    EXPECT_EQ(status_from_printer_status(PRINTER_STATUS_PAPER_JAM), kPrinterIoError);
    EXPECT_EQ(status_from_printer_status(PRINTER_STATUS_OFFLINE), kPrinterTimeOut);
    // Printing and busy are normal work, so a status that is not zero can still mean ready.
    EXPECT_EQ(status_from_printer_status(PRINTER_STATUS_PRINTING | PRINTER_STATUS_BUSY), kPrinterReady);
}

TEST(SpoolText, KeepsPcCharactersTheCodePageHasAndLayoutControlsAndLeavesOutTheOtherControls)
{
    // The bytes are code page 437, where 0x82 is é and 0xE9 is Θ. In 1252 é is 0xE9, so that byte
    // in the expected text comes from 0x82, while the 0xE9 given here comes out as the letter O.
    const std::string printed = "Name\t\x82t\xE9\r\n\xC9\xCD\xBB\x0C";
    // Windows-1252 has é but neither Θ nor the double box lines: those become look-alikes.
    EXPECT_EQ(spool_text_from_cp437(printed, 1252), "Name\t\xE9tO\r\n+=+\x0C");
    EXPECT_EQ(spool_text_from_cp437(printed, 437), printed);
    // NUL and the codes 1 to 31 other than tab, line feed, form feed and carriage return take
    // no column on a printer: a spooled page leaves them out, whatever the code page.
    std::string controls;
    // Appended one by one because a NUL inside a string literal would end the text there; this way
    // the string holds all 32 codes. Four of them come through, in code order: 9, 10, 12 and 13.
    for (int code = 0; code < 0x20; ++code) controls += static_cast<char>(code);
    // 65001 is UTF-8, where a character may take several bytes; the controls are treated the same
    // there.
    for (const UINT code_page : {1252u, 437u, 65001u})
        EXPECT_EQ(spool_text_from_cp437("A" + controls + "B", code_page), "A\t\n\x0C\rB") << code_page;
}

TEST(PrinterSetting, TellsDevicesFromFiles)
{
    // Case does not matter, a colon may follow the name, and a network path of just server and
    // share is a printer.
    for (const char* device : {"LPT1", "lpt2", "LPT1:", "PRN", "COM1", "nul", "\\\\.\\LPT1", "\\\\server\\printer"})
        EXPECT_TRUE(names_device(device)) << device;
    // A device name must match whole: LPT10 and LPT1.txt only begin like one. A third part after
    // server and share makes the network path a file, and an empty setting names no device.
    for (const char* file : {"printer.out", "C:\\listing.txt", "LPT10", "LPT1.txt", "\\\\server\\share\\file.txt",
                             "out\\LPT1x", ""})
        EXPECT_FALSE(names_device(file)) << file;
}

}
}
