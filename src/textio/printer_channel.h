#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/host.h"
#include "textio/output_channel.h"

namespace phonsort {

// The first parallel printer as an output channel: CR LF line ends, a line end of its own
// after the 80th printable character, the printer's status turned into failures. A line's
// bytes go to the port together at its end: a failure comes there, at the byte the port
// refused, and the bytes after it are never offered.
class PrinterChannel final : public OutputChannel {
public:
    static constexpr int kPrinterWidth = 80;

    explicit PrinterChannel(host::PrinterPort& port);

    // Starts the channel at column 0. Whether the machine has a first printer port is asked
    // of the host once, at the channel's first use, so that a host may look while the menu
    // is shown; a port that is there is then reset.
    void init_printer_channel();

    int line_width() override;
    int column() override;
    void write_byte(std::uint8_t byte) override;
    void write_text(std::string_view text) override;
    void end_line() override;

    // Hands the printed bytes over at the program end; gives the port's final status.
    std::uint8_t close();
    // The port's reason for its last trouble, for the error stream.
    std::string trouble_reason() { return port_.trouble_reason(); }

private:
    void require_port();
    void add(std::uint8_t byte);
    // Offers the gathered bytes to the port; raises the failure its status stands for.
    void send_pending();

    host::PrinterPort& port_;
    bool decided_ = false;
    bool available_ = false;
    bool used_ = false;
    std::uint8_t column_ = 0;
    std::string pending_;  // the line so far
    std::string sending_;
};

// The failure a BIOS printer status byte stands for, if any, with the port's reason.
void raise_printer_status(std::uint8_t status, const std::string& reason = {});

}
