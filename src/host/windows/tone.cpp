#include "host/windows/tone.h"

#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "host/windows/control_events.h"

namespace phonsort::host::windows {

std::vector<short> square_wave(double frequency_hz, double seconds, unsigned sample_rate, short amplitude)
{
    if (frequency_hz <= 0 || seconds <= 0) return {};
    const auto frames = static_cast<std::size_t>(std::llround(seconds * sample_rate));
    std::vector<short> samples(frames);
    const double cycles_per_frame = frequency_hz / sample_rate;
    for (std::size_t i = 0; i < frames; ++i) {
        double phase = static_cast<double>(i) * cycles_per_frame;
        phase -= std::floor(phase);
        samples[i] = phase < 0.5 ? amplitude : static_cast<short>(-amplitude);
    }
    return samples;
}

namespace {

constexpr unsigned kSampleRate = 48000;
constexpr short kAmplitude = 8192;

// The wave output, shared with the control handler's thread, which resets it on a break.
class WaveOutput {
public:
    // Opens the device; false when there is none.
    bool open()
    {
        if (waveOutGetNumDevs() == 0) return false;
        WAVEFORMATEX format{};
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = 1;
        format.nSamplesPerSec = kSampleRate;
        format.wBitsPerSample = 16;
        format.nBlockAlign = 2;
        format.nAvgBytesPerSec = kSampleRate * 2;
        HWAVEOUT device = nullptr;
        if (waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return false;
        std::lock_guard lock(mutex_);
        device_ = device;
        return true;
    }

    // Queues a tone behind the ones still sounding, so that a second waits for the first.
    bool play(std::vector<short> samples)
    {
        std::lock_guard lock(mutex_);
        reclaim();
        if (device_ == nullptr) return false;
        Buffer& buffer = buffers_.emplace_back();
        buffer.samples = std::move(samples);
        buffer.header.lpData = reinterpret_cast<LPSTR>(buffer.samples.data());
        buffer.header.dwBufferLength = static_cast<DWORD>(buffer.samples.size() * sizeof(short));
        if (waveOutPrepareHeader(device_, &buffer.header, sizeof buffer.header) != MMSYSERR_NOERROR) {
            buffers_.pop_back();
            return false;
        }
        buffer.prepared = true;
        if (waveOutWrite(device_, &buffer.header, sizeof buffer.header) != MMSYSERR_NOERROR) {
            waveOutUnprepareHeader(device_, &buffer.header, sizeof buffer.header);
            buffers_.pop_back();
            return false;
        }
        return true;
    }

    void silence()
    {
        std::lock_guard lock(mutex_);
        if (device_ != nullptr) waveOutReset(device_);
        reclaim();
    }

    // Lets a sounding tone finish, up to the wait, and closes the device.
    void close(std::chrono::milliseconds wait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                reclaim();
                if (buffers_.empty() || std::chrono::steady_clock::now() >= deadline) break;
            }
            Sleep(5);
        }
        std::lock_guard lock(mutex_);
        if (device_ == nullptr) return;
        waveOutReset(device_);
        reclaim();
        waveOutClose(device_);
        device_ = nullptr;
    }

private:
    struct Buffer {
        std::vector<short> samples;
        WAVEHDR header{};
        bool prepared = false;
    };

    // Gives back the buffers the device is done with. Called with the mutex held.
    void reclaim()
    {
        for (auto it = buffers_.begin(); it != buffers_.end();) {
            if ((it->header.dwFlags & WHDR_DONE) == 0) break;
            if (it->prepared) waveOutUnprepareHeader(device_, &it->header, sizeof it->header);
            it = buffers_.erase(it);
        }
    }

    std::mutex mutex_;
    HWAVEOUT device_ = nullptr;
    std::list<Buffer> buffers_;
};

WaveOutput g_output;

void silence_from_break()
{
    g_output.silence();
}

class WaveTone final : public Tone {
public:
    explicit WaveTone(std::function<void()> ring_bell) : ring_bell_(std::move(ring_bell))
    {
        set_break_silencer(&silence_from_break);
        opener_ = std::thread([this] {
            const bool opened = g_output.open();
            std::lock_guard lock(mutex_);
            state_ = opened ? State::Open : State::Bell;
            opened_.notify_all();
        });
    }

    ~WaveTone() override
    {
        opener_.join();
        set_break_silencer(nullptr);
        g_output.close(kEndWait);
    }

    // A tone asked for while the device is still being opened waits for it (the device is
    // local, so that is a moment); without a device the console's bell rings instead.
    void start(double frequency_hz, std::chrono::nanoseconds length) override
    {
        {
            std::unique_lock lock(mutex_);
            opened_.wait_for(lock, kOpenWait, [this] { return state_ != State::Opening; });
            if (state_ != State::Open) {
                lock.unlock();
                ring_bell_();
                return;
            }
        }
        const double seconds = std::chrono::duration<double>(length).count();
        if (!g_output.play(square_wave(frequency_hz, seconds, kSampleRate, kAmplitude))) ring_bell_();
    }

    void stop() override { g_output.silence(); }

private:
    enum class State { Opening, Open, Bell };
    static constexpr auto kOpenWait = std::chrono::milliseconds(1000);
    static constexpr auto kEndWait = std::chrono::milliseconds(500);

    std::function<void()> ring_bell_;
    std::mutex mutex_;
    std::condition_variable opened_;
    State state_ = State::Opening;
    std::thread opener_;
};

}

std::unique_ptr<Tone> make_tone(std::function<void()> ring_bell)
{
    return std::make_unique<WaveTone>(std::move(ring_bell));
}

}
