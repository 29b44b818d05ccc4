#pragma once

#include <functional>
#include <memory>

#include "host/host.h"

namespace phonsort::host::posix {

// A tone on the host's audio output (PulseAudio or PipeWire through libpulse-simple,
// else ALSA through libasound, both loaded at run time), or, where neither can play,
// ring_bell() called once per tone: on the thread that starts it, or on the player's thread
// when the tone was asked for before the output had been found.
std::unique_ptr<Tone> make_tone(std::function<void()> ring_bell);

// Silences a sounding tone at once. Async-signal-safe: the break key's handler calls it.
void silence_tone_from_signal() noexcept;

}
