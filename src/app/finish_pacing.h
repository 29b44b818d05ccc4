#pragma once

#include <chrono>

namespace phonsort {

// The finish repeats its 500 writes over about a second, so that "Finished" can be read.
inline constexpr int kFinishRepeats = 500;
inline constexpr std::chrono::nanoseconds kFinishPace = std::chrono::milliseconds(2);

}
