#pragma once

#include <stdexcept>
#include <string>

namespace phonsort {

// A small integer naming a failure. Values outside the named ones may occur; the
// routes and the general failure report handle them too.
enum class ErrorCode : int {
    IllegalFunctionCall = 5,
    OutOfMemory = 7,  // memory the run needs cannot be had
    DeviceTimeout = 24,
    DeviceFault = 25,
    OutOfPaper = 27,
    FileNotFound = 53,
    BadFileMode = 54,
    DiskFull = 61,
    InputPastEnd = 62,
    BadRecordNumber = 63,
    TooManyFiles = 67,
    DeviceUnavailable = 68,
    DiskWriteProtect = 70,
    DiskNotReady = 71,
    DiskMediaError = 72,
    PathFileAccessError = 75,
    PathNotFound = 76,
};

// The reason of a run that ends, or cannot start, for want of memory.
inline constexpr const char* kNotEnoughMemory = "not enough memory";

// The one way failures travel: thrown where they happen, caught by the failure dispatch.
// The reason, when there is one, says what a user must know to fix it: the file or
// printer, what was being done and what the system answered ("BRIXEL.FON: cannot write
// record 37: No space left on device"). It goes to the error stream after the screen
// has been given back; the screen itself shows only the program's own message.
class Failure : public std::runtime_error {
public:
    explicit Failure(ErrorCode code, std::string reason = {})
        : std::runtime_error(reason.empty() ? "failure " + std::to_string(static_cast<int>(code)) : reason),
          code_(code),
          has_reason_(!reason.empty())
    {
    }
    ErrorCode code() const { return code_; }
    // Empty when the failure came with no reason.
    std::string reason() const { return has_reason_ ? what() : std::string(); }

private:
    ErrorCode code_;
    bool has_reason_;
};

}
