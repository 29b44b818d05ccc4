#pragma once

#include <chrono>

namespace phonsort {

// The finish repeats its 500 writes over about a second, so that "Finished" can be read.
// Every repeat leaves the screen as the one before did, so they are paced in groups: one
// sleep after each 125, four of a quarter of a second, rather than a wake-up every 2 ms.
// A request to end cuts the host's sleep short, so the run still ends at once.
inline constexpr int kFinishRepeats = 500;
inline constexpr std::chrono::nanoseconds kFinishPace = std::chrono::milliseconds(2);
inline constexpr int kFinishRepeatsPerSleep = 125;
inline constexpr std::chrono::nanoseconds kFinishSleep = kFinishPace * kFinishRepeatsPerSleep;
static_assert(kFinishRepeats % kFinishRepeatsPerSleep == 0);

}
