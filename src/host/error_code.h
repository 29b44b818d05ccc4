#pragma once

#include <stdexcept>
#include <string>

namespace phonsort {

// A small integer naming a failure. Values outside the named ones may occur; the
// routes and the general failure report handle them too.
enum class ErrorCode : int {
    IllegalFunctionCall = 5,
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

// The one way failures travel: thrown where they happen, caught by the failure dispatch.
class Failure : public std::runtime_error {
public:
    explicit Failure(ErrorCode code, std::string what = {})
        : std::runtime_error(what.empty() ? "failure " + std::to_string(static_cast<int>(code)) : what),
          code_(code)
    {
    }
    ErrorCode code() const { return code_; }

private:
    ErrorCode code_;
};

}
