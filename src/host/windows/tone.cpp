#include "host/windows/tone.h"

#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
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

// What the tone and the thread that opens the device share; the thread may outlive the
// tone when the device never answers.
struct Opening {
    enum class State { Opening, Open, Bell };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Opening;
    std::vector<std::vector<short>> waiting;  // tones asked for before the device was open
    bool ended = false;
};

class WaveTone final : public Tone {
public:
    explicit WaveTone(std::function<void()> ring_bell) : ring_bell_(std::move(ring_bell))
    {
        set_break_silencer(&silence_from_break);
        try {
            start_opening();
        } catch (const std::system_error&) {
            // No thread to be had: the bell, as without a wave device.
            opening_->state = Opening::State::Bell;
        }
    }

    void start_opening()
    {
        std::thread([opening = opening_, bell = ring_bell_] {
            const bool opened = g_output.open();
            std::unique_lock lock(opening->mutex);
            // What was asked for meanwhile sounds now, one after the other, or rings once each.
            while (!opening->waiting.empty() && !opening->ended) {
                auto samples = std::move(opening->waiting.front());
                opening->waiting.erase(opening->waiting.begin());
                lock.unlock();
                if (!opened || !g_output.play(std::move(samples))) bell();
                lock.lock();
            }
            opening->state = opened ? Opening::State::Open : Opening::State::Bell;
            opening->changed.notify_all();
        }).detach();
    }

    ~WaveTone() override
    {
        set_break_silencer(nullptr);
        std::unique_lock lock(opening_->mutex);
        opening_->ended = true;
        // A device that never answers must not hold up the program's end.
        const bool settled =
            opening_->changed.wait_for(lock, kEndWait, [this] { return opening_->state != Opening::State::Opening; });
        lock.unlock();
        if (settled) g_output.close(kEndWait);
    }

    // Returns at once: a tone asked for while the device is still being opened sounds as
    // soon as it is; without a device the console's bell rings instead.
    void start(double frequency_hz, std::chrono::nanoseconds length) override
    {
        const double seconds = std::chrono::duration<double>(length).count();
        auto samples = square_wave(frequency_hz, seconds, kSampleRate, kAmplitude);
        std::unique_lock lock(opening_->mutex);
        switch (opening_->state) {
        case Opening::State::Opening:
            opening_->waiting.push_back(std::move(samples));
            return;
        case Opening::State::Bell:
            lock.unlock();
            ring_bell_();
            return;
        case Opening::State::Open:
            lock.unlock();
            if (!g_output.play(std::move(samples))) ring_bell_();
            return;
        }
    }

    void stop() override
    {
        {
            std::lock_guard lock(opening_->mutex);
            opening_->waiting.clear();
        }
        g_output.silence();
    }

private:
    static constexpr auto kEndWait = std::chrono::milliseconds(500);

    std::function<void()> ring_bell_;
    std::shared_ptr<Opening> opening_ = std::make_shared<Opening>();
};

}

std::unique_ptr<Tone> make_tone(std::function<void()> ring_bell)
{
    return std::make_unique<WaveTone>(std::move(ring_bell));
}

}
