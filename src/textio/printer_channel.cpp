/*
 * Gathers printed bytes into a line and offers it to the port when a carriage return ends it,
 * whether written or added after the 80th printable character. Each write first settles whether
 * there is a port, then fills pending_; send_pending empties it and turns trouble into a failure.
 * close sends what is left without raising that failure.
 */
#include "textio/printer_channel.h"

#include <span>

namespace phonsort {

void raise_printer_status(std::uint8_t status, const std::string& reason)
{
    // Tested first and with all bits of the mask required, so this failure wins when several are
    // shown.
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
        // The answer is kept until init_printer_channel, so with no port each later call fails
        // without asking again.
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

void PrinterChannel::send_pending()
{
    if (pending_.empty())
        return;
    used_ = true;
    // Emptied before the port is called, so that a refused line is not offered again by close.
    sending_.swap(pending_);
    pending_.clear();
    const host::PrinterPort::Printed printed = port_.print_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sending_.data()), sending_.size()));
    if (host::shows_trouble(printed.status))
        raise_printer_status(printed.status, port_.trouble_reason());
}

void PrinterChannel::add(std::uint8_t byte)
{
    pending_ += static_cast<char>(byte);
    if (byte == host::kCarriageReturn) {
        pending_ += static_cast<char>(host::kLineFeed);
        column_ = 0;
        send_pending();
        return;
    }
    if (byte < 0x20)
        return;
    ++column_;
    // Ending the line here keeps column_ at 0 to 79 between calls.
    if (column_ >= kPrinterWidth)
        add(host::kCarriageReturn);
}

void PrinterChannel::write_byte(std::uint8_t byte)
{
    require_port();
    add(byte);
}

void PrinterChannel::write_text(std::string_view text)
{
    require_port();
    while (!text.empty()) {
        // Printable bytes that leave the line short of its end are taken as one run; a
        // control code, and the byte that fills the line, go through add.
        const std::size_t room = static_cast<std::size_t>(kPrinterWidth - 1 - column_);
        std::size_t run = 0;
        while (run < text.size() && run < room && static_cast<std::uint8_t>(text[run]) >= 0x20)
            ++run;
        // From column 0, 80 letters go as a run of 79, then the room is 0 and add takes the last
        // one and ends the line.
        if (run == 0) {
            add(static_cast<std::uint8_t>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        pending_.append(text.data(), run);
        column_ = static_cast<std::uint8_t>(column_ + run);
        text.remove_prefix(run);
    }
}

void PrinterChannel::end_line()
{
    write_byte(host::kCarriageReturn);
}

std::uint8_t PrinterChannel::close()
{
    if (decided_ && available_ && !pending_.empty()) {
        // Bytes of a line that a failure elsewhere cut short still reach the printer; its
        // trouble now has nobody to tell.
        try {
            send_pending();
        } catch (const Failure&) {
        }
    }
    // used_ is set before printing, so a port that reported trouble is still closed; if nothing
    // was offered, the result is 0.
    if (!decided_ || !available_ || !used_)
        return 0;
    used_ = false;
    return port_.close();
}

}
