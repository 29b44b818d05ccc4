#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "host/host.h"

namespace phonsort::host {

// The machine has no first printer port (or none that may be used); the reason says why,
// for the error stream after the printer message.
class NoPrinterPort final : public PrinterPort {
public:
    explicit NoPrinterPort(std::string why) : why_(std::move(why)) {}
    bool present() override { return false; }
    void initialize() override {}
    std::uint8_t print_byte(std::uint8_t) override { return kPrinterTimeOut; }
    std::uint8_t close() override { return 0; }
    std::string trouble_reason() override { return why_; }

private:
    std::string why_;
};

}
