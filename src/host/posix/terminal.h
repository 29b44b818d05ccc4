#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/host.h"
#include "host/posix/key_decoder.h"
#include "host/posix/presenter.h"
#include "host/posix/terminfo.h"

namespace phonsort::host::posix {

// True when standard input and standard output are both terminals.
bool stdio_is_terminal();

// The terminal on standard input and output: its modes, raw keys, and the screen
// drawn by a ScreenPresenter. No write to it waits without also watching for the end of
// the run; the bytes that give it back get about a second.
class Terminal final : public Display, public KeySource {
public:
    // Sets up the terminal on file descriptors 0 and 1; throws std::runtime_error with
    // the reason when that cannot be done.
    static std::unique_ptr<Terminal> open();
    // Gives the terminal back if restore() was not called.
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void present(const ScreenImage& screen, Presentation when) override;
    bool frame_due() override;
    void restore(const ScreenImage& screen) override;
    void take_keys(std::deque<KeyString>& queue) override;
    void wait_for_input() override;
    // Between waits that are not for keys (a printer that takes no byte): the terminal taken
    // again after a stop, and the screen drawn again after a stop or a resize.
    void catch_up();
    bool take_break() override;
    bool termination_requested() override;
    // One BEL to the terminal, for hosts where no tone can play.
    void ring_bell();  // safe from any thread

private:
    struct System;
    Terminal(TerminalCapabilities capabilities, GlyphSet glyphs, std::unique_ptr<System> system);

    void draw(const ScreenImage& screen);
    bool output_accepted() const;
    bool follow_resize();
    void read_input();
    void resolve_escape_if_due();
    void send(std::string_view bytes);
    bool send_before(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
    void give_back(const ScreenImage* screen) noexcept;
    void stop_drawing(const CapabilityTooLong& too_long);

    ScreenPresenter presenter_;
    TerminalCapabilities capabilities_;  // kept to name a capability that turns out too long
    std::string unsafe_reason_;          // why the terminal was found unsafe mid-run
    std::string bell_;
    std::string release_bytes_;
    std::mutex write_mutex_;  // a frame and the bell never interleave
    std::unique_ptr<System> system_;
    KeyDecoder decoder_;
    std::deque<KeyString> keys_;
    std::chrono::steady_clock::time_point escape_deadline_{};
    std::chrono::steady_clock::time_point last_frame_{};
    ScreenImage last_screen_;
    bool drawn_ = false;
    bool frame_current_ = false;  // the terminal shows last_screen_ as the presenter drew it
    bool output_lost_ = false;
    bool input_lost_ = false;
    bool restored_ = false;
};

}
