#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "host/host.h"

namespace phonsort::host::windows {

// A tone through the wave output (waveOut), opened in the background so that the program
// never waits for the audio device; where there is none, ring_bell() once per tone (from
// any thread, possibly after the tone is gone: it must not depend on other objects). A
// break from the console's control handler silences it at once.
std::unique_ptr<Tone> make_tone(std::function<void()> ring_bell);

// The samples of one square tone: 16-bit mono at the given rate, starting high.
std::vector<short> square_wave(double frequency_hz, double seconds, unsigned sample_rate, short amplitude);

}
