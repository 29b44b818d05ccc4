#pragma once

// The page around the program: its screen element, its keys, its sound, and what the page
// keeps between runs (the files and the printed listing). The page's script calls the
// functions in page.cpp marked for it; the program reaches the page only through here.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/web/memory_storage.h"

namespace phonsort::host::web {

// The screen element and the keyboard. Frames are drawn into the page's #screen; the
// browser shows them, and takes keys, only while the program waits or sleeps, so a frame
// that is due also gives the browser its turn.
class PageScreen final : public Display, public KeySource {
public:
    void present(const ScreenImage& screen, Presentation when) override;
    bool frame_due() override;
    void restore(const ScreenImage& screen) override;
    void take_keys(std::deque<KeyString>& queue) override;
    void wait_for_input() override;
    bool take_break() override;
    bool termination_requested() override { return false; }

private:
    std::chrono::nanoseconds last_turn_{};
};

// WebAudio's square wave; silent until the page's first key has let it sound.
class PageTone final : public Tone {
public:
    void start(double frequency_hz, std::chrono::nanoseconds length) override;
    void stop() override;
};

// The browser's clock. Its timers fire no sooner than 4 ms after they are set when they
// are set in turn, so sleeps are kept to a running deadline and taken only when the
// program is ahead of it: many short sleeps then add up to their whole length, not more.
class PageClock final : public Clock {
public:
    std::chrono::nanoseconds monotonic() override;
    void sleep_for(std::chrono::nanoseconds length) override;
    CalendarDate today() override;

private:
    std::chrono::nanoseconds deadline_{};
};

// The printer: the listing's bytes, kept for the page to save or print. It never fails.
class ListingPrinter final : public PrinterPort {
public:
    explicit ListingPrinter(std::vector<std::uint8_t>& listing) : listing_(listing) {}
    bool present() override { return true; }
    void initialize() override {}
    std::uint8_t print_byte(std::uint8_t byte) override;
    std::uint8_t close() override { return 0; }

private:
    std::vector<std::uint8_t>& listing_;
};

// What outlives a run: the files, the keys typed and the listing of the last run.
struct PageState {
    MemoryStorage storage;
    std::deque<KeyString> keys;
    bool break_requested = false;
    std::vector<std::uint8_t> listing;
};
PageState& page_state();

}
