#include "host/web/page.h"

#include <emscripten.h>
#include <malloc.h>

#include <string>

#include "directory/directory_file.h"
#include "directory/directory_record.h"
#include "directory/rollback_journal.h"

#include "host/cp437.h"
#include "host/web/key_map.h"

// The page's script: Module.page is set by the page before the program starts.
EM_JS(void, page_draw, (const std::uint8_t* cells, int cursor_row, int cursor_column, int cursor_visible, int border), {
    Module.page.draw(HEAPU8.subarray(cells, cells + 4000), cursor_row, cursor_column, cursor_visible != 0, border);
});
EM_JS(void, page_tone_start, (double frequency, double seconds), { Module.page.toneStart(frequency, seconds); });
EM_JS(void, page_tone_stop, (), { Module.page.toneStop(); });
EM_JS(int, page_today, (), { return Module.page.today(); });
EM_ASYNC_JS(void, page_wait_for_input, (double milliseconds), { await Module.page.waitForInput(milliseconds); });

namespace phonsort::host::web {

namespace {

// A frame at most every 16 ms, as often as a screen shows them.
constexpr std::chrono::milliseconds kTurnEvery{16};

std::chrono::nanoseconds now()
{
    return std::chrono::nanoseconds(static_cast<std::int64_t>(emscripten_get_now() * 1e6));
}

void draw(const ScreenImage& screen)
{
    std::uint8_t cells[ScreenImage::kRows * ScreenImage::kColumns * 2];
    for (std::size_t i = 0; i < screen.cells.size(); ++i) {
        cells[2 * i] = screen.cells[i].code;
        cells[2 * i + 1] = screen.cells[i].attribute;
    }
    page_draw(cells, screen.cursor_row, screen.cursor_column, screen.cursor_visible ? 1 : 0, screen.border);
}

}

PageState& page_state()
{
    static PageState state;
    return state;
}

void PageScreen::present(const ScreenImage& screen, Presentation when)
{
    if (when == Presentation::Now) {
        draw(screen);
        return;
    }
    const auto at = now();
    if (at - last_turn_ < kTurnEvery)
        return;
    draw(screen);
    // The browser paints the frame and takes keys (a break) in its turn.
    emscripten_sleep(0);
    last_turn_ = now();
}

bool PageScreen::frame_due()
{
    return now() - last_turn_ >= kTurnEvery;
}

void PageScreen::restore(const ScreenImage& screen)
{
    draw(screen);
}

void PageScreen::take_keys(std::deque<KeyString>& queue)
{
    auto& keys = page_state().keys;
    while (!keys.empty()) {
        queue.push_back(std::move(keys.front()));
        keys.pop_front();
    }
}

void PageScreen::wait_for_input()
{
    if (!page_state().keys.empty() || page_state().break_requested)
        return;
    page_wait_for_input(250);
    last_turn_ = now();
}

bool PageScreen::take_break()
{
    const bool requested = page_state().break_requested;
    page_state().break_requested = false;
    return requested;
}

void PageTone::start(double frequency_hz, std::chrono::nanoseconds length)
{
    page_tone_start(frequency_hz, std::chrono::duration<double>(length).count());
}

void PageTone::stop()
{
    page_tone_stop();
}

std::chrono::nanoseconds PageClock::monotonic()
{
    return now();
}

void PageClock::sleep_for(std::chrono::nanoseconds length)
{
    if (length <= std::chrono::nanoseconds::zero())
        return;
    const auto at = now();
    // A deadline long past (the program waited for a key since) starts afresh.
    if (deadline_ < at - std::chrono::milliseconds(100))
        deadline_ = at;
    deadline_ += length;
    if (deadline_ > at)
        emscripten_sleep(static_cast<unsigned>(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - at).count()));
}

CalendarDate PageClock::today()
{
    const int date = page_today();
    return {date / 10000, date / 100 % 100, date % 100};
}

std::uint8_t ListingPrinter::print_byte(std::uint8_t byte)
{
    listing_.push_back(byte);
    return kPrinterReady;
}

}

// The page's calls into the program.
using phonsort::host::web::page_state;

extern "C" {

// A keydown, by the page's key map: 1 when it is a key of the program's, 2 when it is the
// break key (the page then keeps either from the browser), 0 when it stays the browser's. The page calls it directly, never through
// ccall, whose strings would stay on the stack while the program waits.
EMSCRIPTEN_KEEPALIVE int phonsort_key_down(const char* key, const char* code, int shift, int ctrl, int alt, int meta)
{
    using namespace phonsort::host::web;
    const MappedKey mapped = map_key_event({key, code, shift != 0, ctrl != 0, alt != 0, meta != 0});
    switch (mapped.meaning) {
    case KeyMeaning::None: return 0;
    case KeyMeaning::Break: page_state().break_requested = true; return 2;
    case KeyMeaning::Key: page_state().keys.push_back(mapped.key); return 1;
    }
    return 0;
}

EMSCRIPTEN_KEEPALIVE void phonsort_break()
{
    page_state().break_requested = true;
}

// Keys given and not yet taken by the program.
EMSCRIPTEN_KEEPALIVE int phonsort_keys_pending()
{
    return static_cast<int>(page_state().keys.size());
}

// What the page shows and says takes its names and sizes from here, so that they are the
// program's own.
EMSCRIPTEN_KEEPALIVE const char* phonsort_directory_name()
{
    static const std::string name(phonsort::DirectoryFile::kFileName);
    return name.c_str();
}
EMSCRIPTEN_KEEPALIVE const char* phonsort_journal_name()
{
    static const std::string name(phonsort::kJournalName);
    return name.c_str();
}
EMSCRIPTEN_KEEPALIVE int phonsort_entries() { return phonsort::kMaxEntries; }
EMSCRIPTEN_KEEPALIVE int phonsort_screen_rows() { return phonsort::host::ScreenImage::kRows; }
EMSCRIPTEN_KEEPALIVE int phonsort_screen_columns() { return phonsort::host::ScreenImage::kColumns; }
EMSCRIPTEN_KEEPALIVE double phonsort_largest_file()
{
    return static_cast<double>(phonsort::host::web::MemoryStorage::kCapacity);
}

// The bytes the program's heap holds in use, for the page's long-session check.
EMSCRIPTEN_KEEPALIVE double phonsort_heap_in_use()
{
    return static_cast<double>(mallinfo().uordblks);
}

// The glyph of a code page 437 code, as UTF-8.
EMSCRIPTEN_KEEPALIVE const char* phonsort_glyph(int code)
{
    static std::string glyph;
    glyph = phonsort::host::cp437_to_utf8(static_cast<std::uint8_t>(code));
    return glyph.c_str();
}

// A file of the page's folder: put in, and read out with its length and whether the last
// run changed it.
EMSCRIPTEN_KEEPALIVE void phonsort_put_file(const char* name, const std::uint8_t* bytes, int length)
{
    page_state().storage.put(name, std::vector<std::uint8_t>(bytes, bytes + length));
}
EMSCRIPTEN_KEEPALIVE int phonsort_file_exists(const char* name)
{
    return page_state().storage.exists(name) ? 1 : 0;
}
EMSCRIPTEN_KEEPALIVE const std::uint8_t* phonsort_file_data(const char* name)
{
    return page_state().storage.bytes(name).data();
}
EMSCRIPTEN_KEEPALIVE int phonsort_file_length(const char* name)
{
    return static_cast<int>(page_state().storage.bytes(name).size());
}
EMSCRIPTEN_KEEPALIVE int phonsort_file_changed(const char* name)
{
    return page_state().storage.changed(name) ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE void phonsort_mark_unchanged()
{
    page_state().storage.mark_unchanged();
}
// Whether a run has a file open (its directory file, from the menu on to the listing's end).
EMSCRIPTEN_KEEPALIVE int phonsort_files_open()
{
    return static_cast<int>(page_state().storage.open_handles());
}
// Whether this run has begun on its file: from then on, until the run has ended, the file
// the page holds is the run's.
EMSCRIPTEN_KEEPALIVE int phonsort_file_in_use()
{
    return page_state().storage.opened_since_mark() ? 1 : 0;
}

// The listing the last run printed.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* phonsort_listing_data()
{
    return page_state().listing.data();
}
EMSCRIPTEN_KEEPALIVE int phonsort_listing_length()
{
    return static_cast<int>(page_state().listing.size());
}

}
