#include "host/posix/sound.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/posix/platform.h"

namespace phonsort::host::posix {
namespace {

constexpr unsigned kSampleRate = 48000;
constexpr std::int16_t kAmplitude = 8192;
// Frames written between two looks at the stop requests: 5 ms.
constexpr unsigned kChunkFrames = kSampleRate / 200;
// The audio server is asked for 50 ms of buffering, refilled 10 ms at a time, so that a
// tone starts and stops at once.
constexpr unsigned kBufferFrames = kSampleRate / 20;
constexpr unsigned kRequestFrames = kSampleRate / 100;

// Bumped by the break key's handler; a sounding tone started before the bump ends.
std::atomic<std::uint32_t> signal_silences{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

template <typename Function>
bool bind_symbol(void* library, const char* name, Function& function)
{
    void* address = dlsym(library, name);
    function = reinterpret_cast<Function>(address);
    return address != nullptr;
}

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Queues the frames, waiting while the output's buffer is full. False if the output broke.
    virtual bool write(const std::int16_t* frames, std::size_t count) = 0;
    // Drops everything queued and not yet heard.
    virtual void discard() = 0;
};

// libpulse-simple, declared here so that the program neither needs its headers nor links it.
struct PaSimple;
struct PaSampleSpec {
    int format;
    std::uint32_t rate;
    std::uint8_t channels;
};
struct PaBufferAttr {
    std::uint32_t maxlength;
    std::uint32_t tlength;
    std::uint32_t prebuf;
    std::uint32_t minreq;
    std::uint32_t fragsize;
};
constexpr int kPaSampleS16le = 3;
constexpr int kPaStreamPlayback = 1;
constexpr std::uint32_t kPaDefault = UINT32_MAX;

class PulseOutput final : public AudioOutput {
public:
    static std::unique_ptr<AudioOutput> open(const std::string& server)
    {
        const char* file = platform::library_file(platform::Library::PulseSimple);
        void* library = file == nullptr ? nullptr : dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        auto output = std::unique_ptr<PulseOutput>(new PulseOutput);
        PaSimple* (*simple_new)(const char*, const char*, int, const char*, const char*, const PaSampleSpec*,
                                const void*, const PaBufferAttr*, int*) = nullptr;
        if (!bind_symbol(library, "pa_simple_new", simple_new) ||
            !bind_symbol(library, "pa_simple_write", output->write_) ||
            !bind_symbol(library, "pa_simple_flush", output->flush_) ||
            !bind_symbol(library, "pa_simple_free", output->free_))
            return nullptr;
        const PaSampleSpec sample_format{kPaSampleS16le, kSampleRate, 1};
        const PaBufferAttr buffer{kPaDefault, kBufferFrames * 2, kPaDefault, kRequestFrames * 2, kPaDefault};
        int error = 0;
        // The server is always named, so that libpulse never spawns a daemon of its own.
        output->stream_ = simple_new(server.c_str(), "phonsort", kPaStreamPlayback, nullptr, "beep", &sample_format,
                                     nullptr, &buffer, &error);
        if (output->stream_ == nullptr) return nullptr;
        return output;
    }

    ~PulseOutput() override
    {
        if (stream_ != nullptr) free_(stream_);
    }

    bool write(const std::int16_t* frames, std::size_t count) override
    {
        int error = 0;
        return write_(stream_, frames, count * sizeof(std::int16_t), &error) >= 0;
    }

    void discard() override
    {
        int error = 0;
        flush_(stream_, &error);
    }

private:
    PulseOutput() = default;

    PaSimple* stream_ = nullptr;
    int (*write_)(PaSimple*, const void*, std::size_t, int*) = nullptr;
    int (*flush_)(PaSimple*, int*) = nullptr;
    void (*free_)(PaSimple*) = nullptr;
};

// libasound, declared here for the same reason.
struct SndPcm;
constexpr int kSndPcmStreamPlayback = 0;
constexpr int kSndPcmNonblock = 1;
constexpr int kSndPcmFormatS16Le = 2;
constexpr int kSndPcmAccessRwInterleaved = 3;
using SndErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);

// ALSA reports every failed device lookup on stderr, which is the user's screen here.
void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}

class AlsaOutput final : public AudioOutput {
public:
    static std::unique_ptr<AudioOutput> open()
    {
        const char* file = platform::library_file(platform::Library::Alsa);
        void* library = file == nullptr ? nullptr : dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        auto output = std::unique_ptr<AlsaOutput>(new AlsaOutput);
        int (*set_error_handler)(SndErrorHandler) = nullptr;
        int (*pcm_open)(SndPcm**, const char*, int, int) = nullptr;
        int (*set_nonblock)(SndPcm*, int) = nullptr;
        int (*set_params)(SndPcm*, int, int, unsigned, unsigned, int, unsigned) = nullptr;
        if (!bind_symbol(library, "snd_lib_error_set_handler", set_error_handler) ||
            !bind_symbol(library, "snd_pcm_open", pcm_open) || !bind_symbol(library, "snd_pcm_nonblock", set_nonblock) ||
            !bind_symbol(library, "snd_pcm_set_params", set_params) ||
            !bind_symbol(library, "snd_pcm_writei", output->writei_) ||
            !bind_symbol(library, "snd_pcm_recover", output->recover_) ||
            !bind_symbol(library, "snd_pcm_drop", output->drop_) ||
            !bind_symbol(library, "snd_pcm_prepare", output->prepare_) ||
            !bind_symbol(library, "snd_pcm_close", output->close_))
            return nullptr;
        set_error_handler(ignore_alsa_message);
        // Opened without waiting, so that a device held by another program cannot stall the program.
        if (pcm_open(&output->pcm_, "default", kSndPcmStreamPlayback, kSndPcmNonblock) < 0) {
            output->pcm_ = nullptr;
            return nullptr;
        }
        constexpr unsigned kLatencyMicroseconds = static_cast<unsigned>(1'000'000ull * kBufferFrames / kSampleRate);
        if (set_nonblock(output->pcm_, 0) < 0 ||
            set_params(output->pcm_, kSndPcmFormatS16Le, kSndPcmAccessRwInterleaved, 1, kSampleRate, 1,
                       kLatencyMicroseconds) < 0)
            return nullptr;
        return output;
    }

    ~AlsaOutput() override
    {
        if (pcm_ != nullptr) close_(pcm_);
    }

    bool write(const std::int16_t* frames, std::size_t count) override
    {
        while (count > 0) {
            long written = writei_(pcm_, frames, count);
            if (written < 0) {
                // An underrun after the previous tone ran out lands here; recovering restarts the device.
                if (recover_(pcm_, static_cast<int>(written), 1) < 0) return false;
                continue;
            }
            frames += written;
            count -= static_cast<std::size_t>(written);
        }
        return true;
    }

    void discard() override
    {
        drop_(pcm_);
        prepare_(pcm_);
    }

private:
    AlsaOutput() = default;

    SndPcm* pcm_ = nullptr;
    long (*writei_)(SndPcm*, const void*, unsigned long) = nullptr;
    int (*recover_)(SndPcm*, int, int) = nullptr;
    int (*drop_)(SndPcm*) = nullptr;
    int (*prepare_)(SndPcm*) = nullptr;
    int (*close_)(SndPcm*) = nullptr;
};

bool is_socket(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The Pulse server to try: PULSE_SERVER, else a socket in the user's runtime folder or the
// system-wide one. Empty when there is none to try.
std::string pulse_server_to_try()
{
    if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0') return server;
    std::vector<std::string> sockets;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
        sockets.push_back(std::string(runtime) + "/pulse/native");
    sockets.push_back("/run/pulse/native");
    for (const std::string& path : sockets)
        if (is_socket(path)) return "unix:" + path;
    return {};
}

// ALSA is worth loading (its configuration and plugins cost megabytes) only where the
// machine has a sound card; the sound servers are reached through their sockets above.
bool has_sound_card()
{
    DIR* devices = ::opendir("/dev/snd");
    if (devices == nullptr)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(devices)) {
        if (std::string_view(entry->d_name).starts_with("pcm")) {
            found = true;
            break;
        }
    }
    ::closedir(devices);
    return found;
}

struct ToneRequest {
    double frequency_hz = 0;
    std::chrono::nanoseconds length{};
    std::uint32_t silences = 0;
    std::uint32_t signal_silences = 0;
};

// What the program's thread and the player thread share. The player holds it too, so that
// a player stuck on an audio server that stopped answering can be left behind safely.
class Player {
public:
    enum class State { Opening, Playing, Bell };

    // The player thread's whole life: find an output, then sound each requested tone.
    void run(const std::string& server, const std::function<void()>& ring_bell)
    {
        std::unique_ptr<AudioOutput> output;
        if (!server.empty()) output = PulseOutput::open(server);
        if (output == nullptr && has_sound_card()) output = AlsaOutput::open();
        set_state(output != nullptr ? State::Playing : State::Bell);
        // A tone asked for while the output was still being looked for rings the bell now.
        if (output == nullptr && pending_.exchange(false)) ring_bell();
        while (output != nullptr) {
            ToneRequest request;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return ending_ || pending_; });
                if (ending_) break;
                request = request_;
                pending_ = false;
            }
            if (!sound(*output, request)) {
                output.reset();
                set_state(State::Bell);
            }
        }
        output.reset();
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    // True if the tone was handed to the player; false if the bell must ring instead. A tone
    // asked for before the output is found waits in the player, which sounds it (or rings
    // the bell) as soon as it knows: the program never waits for the audio server.
    bool request(double frequency_hz, std::chrono::nanoseconds length)
    {
        std::unique_lock lock(mutex_);
        if (state_ == State::Bell) return false;
        request_ = ToneRequest{frequency_hz, length, silences_.load(), signal_silences.load()};
        pending_ = true;
        changed_.notify_all();
        return true;
    }

    // For a player that will never run: every tone rings the bell.
    void give_up() { set_state(State::Bell); }

    void silence()
    {
        std::lock_guard lock(mutex_);
        pending_ = false;
        silences_.fetch_add(1);
    }

    // Silences the tone and tells the player to end; true once it has ended within the wait.
    bool end(std::chrono::milliseconds wait)
    {
        std::unique_lock lock(mutex_);
        ending_ = true;
        pending_ = false;
        silences_.fetch_add(1);
        changed_.notify_all();
        return changed_.wait_for(lock, wait, [this] { return finished_; });
    }

private:
    // Writes one tone chunk by chunk until it is over or silenced. False if the output broke.
    bool sound(AudioOutput& output, const ToneRequest& request)
    {
        const double seconds = std::chrono::duration<double>(request.length).count();
        if (request.frequency_hz <= 0 || seconds <= 0) return true;
        // Rounded to the nearest frame (the length is positive); no call into the maths library,
        // which the program then need not load at all.
        const auto tone_frames = static_cast<std::size_t>(seconds * kSampleRate + 0.5);
        // A tone shorter than the buffer is padded with silence, or the output would wait for more.
        const std::size_t total_frames = std::max<std::size_t>(tone_frames, kBufferFrames);
        const double cycles_per_frame = request.frequency_hz / kSampleRate;
        std::vector<std::int16_t> chunk(kChunkFrames);
        for (std::size_t done = 0; done < total_frames;) {
            if (silences_.load() != request.silences || signal_silences.load() != request.signal_silences) {
                output.discard();
                return true;
            }
            // A newer tone waits for this one's last frame but not for its padding.
            if (done >= tone_frames && pending_.load()) return true;
            const std::size_t count = std::min<std::size_t>(kChunkFrames, total_frames - done);
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t frame = done + i;
                double phase = static_cast<double>(frame) * cycles_per_frame;
                phase -= std::floor(phase);
                chunk[i] = frame >= tone_frames ? 0 : phase < 0.5 ? kAmplitude : static_cast<std::int16_t>(-kAmplitude);
            }
            if (!output.write(chunk.data(), count)) return false;
            done += count;
        }
        return true;
    }

    void set_state(State state)
    {
        std::lock_guard lock(mutex_);
        state_ = state;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Opening;
    bool ending_ = false;
    bool finished_ = false;
    std::atomic<bool> pending_{false};
    ToneRequest request_;
    std::atomic<std::uint32_t> silences_{0};
};

class AudioTone final : public Tone {
public:
    explicit AudioTone(std::function<void()> ring_bell) : ring_bell_(std::move(ring_bell))
    {
        std::string server = pulse_server_to_try();
        // With neither a sound server nor a sound card there is nothing for a player to find:
        // every tone is the bell, and no thread is started (nor joined at the end).
        if (server.empty() && !has_sound_card()) {
            player_->give_up();
            return;
        }
        // Signals stay with the program's main thread; the player and libpulse's threads block them all.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            thread_ = std::thread([player = player_, server = std::move(server), bell = ring_bell_] { player->run(server, bell); });
        } catch (const std::system_error&) {
            // No thread to be had (a memory or process limit): the bell, as without a sound server.
            player_->give_up();
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    ~AudioTone() override
    {
        if (!thread_.joinable()) return;
        // An audio server that stopped answering must not hold up the program's end.
        if (player_->end(kEndWait))
            thread_.join();
        else
            thread_.detach();
    }

    void start(double frequency_hz, std::chrono::nanoseconds length) override
    {
        if (!player_->request(frequency_hz, length)) ring_bell_();
    }

    void stop() override { player_->silence(); }

private:
    static constexpr auto kEndWait = std::chrono::milliseconds(500);

    std::function<void()> ring_bell_;
    std::shared_ptr<Player> player_ = std::make_shared<Player>();
    std::thread thread_;
};

}

std::unique_ptr<Tone> make_tone(std::function<void()> ring_bell)
{
    return std::make_unique<AudioTone>(std::move(ring_bell));
}

void silence_tone_from_signal() noexcept
{
    signal_silences.fetch_add(1);
}

}
