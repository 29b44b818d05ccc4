#pragma once

// How the fault, kill and power-cut matrices choose the calls they interrupt.

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace phonsort::testing {

// PHONSORT_LONG_TESTS=1 asks for the full sweeps.
inline bool long_tests()
{
    const char* value = std::getenv("PHONSORT_LONG_TESTS");
    return value != nullptr && std::string_view(value) == "1";
}

// Whether to interrupt call k (counted from 1; past the last call too) of a clean run's
// calls: all of them in a long run, else the first and last of each run of like calls and
// every 16th.
inline bool chosen(const std::vector<std::string>& calls, std::size_t k)
{
    if (long_tests() || k % 16 == 0 || k > calls.size())
        return true;
    const std::string& call = calls[k - 1];
    return k == 1 || calls[k - 2] != call || k == calls.size() || calls[k] != call;
}

}
