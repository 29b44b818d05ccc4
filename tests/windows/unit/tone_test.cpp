/*
 * Checks a generated square wave by its sample count, its two levels and its sign changes, and
 * that a zero frequency or duration gives no samples.
 */
#include <gtest/gtest.h>

#include "host/windows/tone.h"

namespace phonsort::host::windows {
namespace {

TEST(SquareWave, HasTheLengthAndFrequencyAsked)
{
    const auto samples = square_wave(800.0, 0.2197, 48000, 8192);
    // 0.2197 s at 48000 samples a second is 10545.6, so the count is rounded, not cut off.
    ASSERT_EQ(samples.size(), 10546u);
    int changes = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        ASSERT_TRUE(samples[i] == 8192 || samples[i] == -8192);
        if (samples[i] != samples[i - 1]) ++changes;
    }
    // Two sign changes per cycle: 800 Hz for 0.2197 s is 175.76 cycles.
    EXPECT_NEAR(changes, 2 * 175.76, 2);
    EXPECT_EQ(samples.front(), 8192);
    EXPECT_TRUE(square_wave(0, 1, 48000, 1).empty());
    EXPECT_TRUE(square_wave(800, 0, 48000, 1).empty());
}

}
}
