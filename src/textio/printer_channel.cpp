#include "textio/printer_channel.h"

namespace phonsort {

void raise_printer_status(std::uint8_t status, const std::string& reason)
{
    if ((status & host::kPrinterOutOfPaper) == host::kPrinterOutOfPaper)
        throw Failure(ErrorCode::OutOfPaper, reason);
    if (status & host::kPrinterIoError)
        throw Failure(ErrorCode::DeviceFault, reason);
    if (status & host::kPrinterTimeOut)
        throw Failure(ErrorCode::DeviceTimeout, reason);
}

PrinterChannel::PrinterChannel(host::PrinterPort& port) : port_(port) {}

void PrinterChannel::init_printer_channel()
{
    column_ = 0;
    decided_ = false;
}

void PrinterChannel::require_port()
{
    if (!decided_) {
        decided_ = true;
        available_ = port_.present();
        if (available_)
            port_.initialize();
    }
    if (!available_)
        throw Failure(ErrorCode::DeviceUnavailable, port_.trouble_reason());
}

int PrinterChannel::line_width()
{
    require_port();
    return kPrinterWidth;
}

int PrinterChannel::column()
{
    require_port();
    return column_;
}

void PrinterChannel::send_to_printer(std::uint8_t byte)
{
    used_ = true;
    const std::uint8_t status = port_.print_byte(byte);
    if (status & (host::kPrinterIoError | host::kPrinterTimeOut))
        raise_printer_status(status, port_.trouble_reason());
}

void PrinterChannel::write_byte(std::uint8_t byte)
{
    require_port();
    send_to_printer(byte);
    if (byte == host::kCarriageReturn) {
        send_to_printer(host::kLineFeed);
        column_ = 0;
        return;
    }
    if (byte < 0x20)
        return;
    ++column_;
    if (column_ >= kPrinterWidth)
        end_line();
}

void PrinterChannel::end_line()
{
    write_byte(host::kCarriageReturn);
}

std::uint8_t PrinterChannel::close()
{
    if (!decided_ || !available_ || !used_)
        return 0;
    used_ = false;
    return port_.close();
}

}
