#pragma once

// What every printer port keeps of its trouble, and the words it uses for the waits it
// gives up: the same on every host.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "host/host.h"

namespace phonsort::host {

// A device or file printer that takes no byte for this long has timed out, as a PC's
// printer service did; a spooler's request is waited for as long.
inline constexpr std::chrono::milliseconds kPrinterPatience{30'000};
// The longest one request to a network print spooler (CUPS) may take.
inline constexpr std::chrono::milliseconds kSpoolerPatience{5'000};

// Whole seconds, as the reasons say them.
inline std::string seconds_of(std::chrono::milliseconds patience)
{
    return std::to_string(patience.count() / 1000) + " s";
}

// Why a wait for the printer was given up.
inline constexpr const char* kAbandonedByEnd = "the write was abandoned: the run was asked to end";
inline constexpr const char* kAbandonedByBreak = "the write was abandoned by the break key";

// Why a request to a print spooler was given up, and what it did not do in time.
inline constexpr const char* kRequestAbandonedByEnd =
    "the request to the print spooler was abandoned: the run was asked to end";
inline constexpr const char* kRequestAbandonedByBreak = "the request to the print spooler was abandoned by the break key";
// `server` is how the spooler is reached, empty where the system does not say.
inline std::string spooler_at(std::string_view server)
{
    return server.empty() ? std::string("the print spooler") : "the print spooler at " + std::string(server);
}
inline std::string spooler_did_not_answer(std::string_view server)
{
    return spooler_at(server) + " did not answer in " + seconds_of(kSpoolerPatience);
}

inline constexpr const char* kTookNoByte = "took no byte";
inline std::string no_byte_taken_for(std::chrono::milliseconds patience)
{
    return "no byte taken for " + seconds_of(patience);
}

// The reason a port gives for its last trouble ("printer NAME: what"), and whether it has
// refused its target for good (the directory file, a terminal): then every byte fails.
class PortTrouble {
public:
    explicit PortTrouble(std::string subject) : subject_(std::move(subject)) {}

    void note(const std::string& what) { reason_ = subject_ + ": " + what; }
    void refuse(const std::string& what)
    {
        refused_ = true;
        note(what);
    }
    // The port now knows its target by another name (a default printer looked up).
    void rename(std::string subject) { subject_ = std::move(subject); }

    bool refused() const { return refused_; }
    const std::string& reason() const { return reason_; }

private:
    std::string subject_;
    std::string reason_;
    bool refused_ = false;
};

}
