// What each scenario's pty run must give, worked out by running phonsort in-process over
// fake hosts: the screens the terminal is checked against (the complete menu, the key wait
// measured idle, the restored screen), the directory and the listing the run must leave,
// the fewest bytes a terminal needs to show the last screen, the frames the program forces,
// and the bytes its storage must move.
//
//   expected_runs --dump DIR --scenario NAME FILE KEYS IDLE_KEYS ...
//
// KEYS are typed ahead; IDLE_KEYS (a count) is how many of them lead to the key wait at
// which the pty run measures idle CPU. One "what name value..." line each on standard
// output; the screens and files in DIR.

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/program.h"
#include "directory/rollback_journal.h"
#include "fakes.h"
#include "host/cp437.h"

namespace {

using phonsort::host::Cell;
using phonsort::host::ScreenImage;

struct Scenario {
    std::string name;
    std::string directory;  // the bytes of BRIXEL.FON before the run
    std::string keys;
    std::size_t idle_keys = 0;
};

// The tests' display keeps the screens the lower bounds and the pty checks need, and their
// storage counts the bytes the core reads and writes, per file.
using phonsort::testing::FakeDisplay;

phonsort::host::CalendarDate today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

struct FlowResult {
    std::string directory;  // BRIXEL.FON afterwards
    std::string printed;
    std::size_t read_bytes = 0;
    std::size_t written_bytes = 0;
    std::size_t journal_bytes = 0;
    std::size_t listing_bytes = 0;  // the records a listing must read, up to its end
    bool waited_for_missing_key = false;
};

// One run of the program over the fakes. Stops at the first key wait with no key left.
FlowResult run_flow(const Scenario& scenario, std::string_view keys, phonsort::host::Display& display)
{
    phonsort::testing::FakeKeys key_source;
    key_source.type(std::string(keys));
    phonsort::testing::FakeTone tone;
    phonsort::testing::FakeClock clock;
    clock.date = today();
    phonsort::testing::FakePrinterPort printer;
    phonsort::testing::FakeStorage storage;
    storage.files["BRIXEL.FON"] = scenario.directory;
    FlowResult result;
    try {
        phonsort::Program program({display, key_source, tone, clock, printer, storage});
        program.run();
    } catch (const phonsort::testing::NoMoreKeys&) {
        result.waited_for_missing_key = true;
    }
    result.directory = storage.files["BRIXEL.FON"];
    result.printed = printer.bytes;
    for (const auto& [name, bytes] : storage.read_bytes)
        result.read_bytes += bytes;
    for (const auto& [name, bytes] : storage.written_bytes)
        result.written_bytes += bytes;
    result.journal_bytes = storage.written_bytes[std::string(phonsort::kJournalName)];
    if (!result.printed.empty()) {
        const std::string dashes(25, '-');
        std::size_t records = 0;
        while (records < 200 && result.directory.compare(records * 48 + 1, 25, dashes) != 0)
            ++records;
        result.listing_bytes = std::min<std::size_t>(200, records + 1) * 48;
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// The bytes a minimal presenter sends to bring a terminal from one screen to another.
//
// The terminal is an xterm-like one with background colour erase. The encoding:
//   - optionally first "ESC[2J" (4 bytes) after setting the most common background, which
//     paints the whole screen in it, when that is cheaper than drawing the differences;
//   - for each run of cells to draw: one cursor move, the cheapest of CR LF (2 bytes, to
//     column 1 of the next row), CUF "ESC[nC" (on the same row) or CUP "ESC[r;cH", none
//     when the cursor is already there; gaps inside a row are bridged by blanks when
//     that is cheaper than a move;
//   - one SGR per change of colours, the shorter of the change alone and the full set;
//   - the UTF-8 bytes of each glyph;
//   - "ESC[?25l" or "ESC[?25h" when the cursor's visibility changes, and a CUP to the
//     cursor when it is shown.
// A cell counts as blank (code 0, 32 or 255) whatever its foreground.

struct Colours {
    int foreground = 7;
    int background = 0;
    bool blink = false;
    bool operator==(const Colours&) const = default;
};

Colours colours_of(const Cell& cell)
{
    return {cell.attribute & 0x0F, (cell.attribute >> 4) & 0x07, (cell.attribute & 0x80) != 0};
}

bool is_blank(const Cell& cell)
{
    return cell.code == 0x00 || cell.code == 0x20 || cell.code == 0xFF;
}

// What a terminal cell looks like: blanks only show their background.
bool looks_same(const Cell& a, const Cell& b)
{
    if (is_blank(a) && is_blank(b))
        return colours_of(a).background == colours_of(b).background;
    return a == b;
}

constexpr std::array<int, 8> kAnsiOfPc = {0, 4, 2, 6, 1, 5, 3, 7};

std::size_t digits(int value)
{
    return std::to_string(value).size();
}

std::size_t sgr_cost(const Colours& from, const Colours& to)
{
    if (from == to)
        return 0;
    auto foreground = [](int colour) { return colour < 8 ? 30 + kAnsiOfPc[colour] : 90 + kAnsiOfPc[colour - 8]; };
    auto cost_of = [](const std::vector<int>& params) {
        std::size_t length = 3;  // ESC [ ... m
        for (std::size_t i = 0; i < params.size(); ++i)
            length += digits(params[i]) + (i > 0 ? 1 : 0);
        return length;
    };
    const Colours plain{};
    std::vector<int> full;
    if (to != plain) {
        if (to.foreground != 7)
            full.push_back(foreground(to.foreground));
        if (to.background != 0)
            full.push_back(40 + kAnsiOfPc[to.background]);
        if (to.blink)
            full.push_back(5);
    }
    std::vector<int> change;
    if (from.foreground != to.foreground)
        change.push_back(to.foreground == 7 ? 39 : foreground(to.foreground));
    if (from.background != to.background)
        change.push_back(to.background == 0 ? 49 : 40 + kAnsiOfPc[to.background]);
    if (from.blink != to.blink)
        change.push_back(to.blink ? 5 : 25);
    return std::min(cost_of(full), cost_of(change));
}

std::size_t move_cost(int from_row, int from_column, int row, int column)
{
    if (from_row == row && from_column == column)
        return 0;
    std::size_t best = column == 1 ? 3 + digits(row) : 4 + digits(row) + digits(column);
    if (row == from_row + 1 && column == 1)
        best = std::min<std::size_t>(best, 2);
    if (row == from_row && column > from_column)
        best = std::min(best, 3 + digits(column - from_column));
    return best;
}

struct Encoding {
    Colours colours_after;
    std::size_t fill = 0;
    std::size_t moves = 0;
    std::size_t colours = 0;
    std::size_t glyphs = 0;
    std::size_t cursor = 0;
    std::size_t total() const { return fill + moves + colours + glyphs + cursor; }
};

// Where the terminal stands before a transition. Row -10 is an unknown cursor position.
struct TerminalState {
    Colours colours;
    int row = 1;
    int column = 1;
    bool cursor_visible = true;
};

Encoding encode_changes(const ScreenImage& shown, const ScreenImage& wanted, const TerminalState& before)
{
    Encoding encoding;
    Colours current = before.colours;
    int row_at = before.row, column_at = before.column;
    for (int row = 1; row <= ScreenImage::kRows; ++row) {
        for (int column = 1; column <= ScreenImage::kColumns; ++column) {
            const Cell& cell = wanted.at(row, column);
            if (looks_same(shown.at(row, column), cell))
                continue;
            // Bridging a gap on this row with the shown blanks, when that is no dearer than a move.
            const std::size_t jump = move_cost(row_at, column_at, row, column);
            std::size_t bridge = SIZE_MAX;
            if (row == row_at && column > column_at) {
                bool blanks = true;
                for (int c = column_at; c < column && blanks; ++c)
                    blanks = is_blank(wanted.at(row, c)) && colours_of(wanted.at(row, c)).background == current.background;
                if (blanks)
                    bridge = static_cast<std::size_t>(column - column_at);
            }
            if (bridge < jump)
                encoding.glyphs += bridge;
            else
                encoding.moves += jump;
            const Colours wanted_colours = colours_of(cell);
            Colours next = wanted_colours;
            if (is_blank(cell))
                next.foreground = current.foreground;  // a blank shows no foreground
            encoding.colours += sgr_cost(current, next);
            current = next;
            encoding.glyphs += phonsort::host::cp437_to_utf8(cell.code).size();
            row_at = row;
            column_at = column + 1;
            if (column_at > ScreenImage::kColumns) {
                // The cursor waits at the margin; the next draw moves it.
                row_at = -10;
                column_at = -10;
            }
        }
    }
    if (wanted.cursor_visible != before.cursor_visible)
        encoding.cursor += 6;
    if (wanted.cursor_visible)
        encoding.cursor += move_cost(row_at, column_at, wanted.cursor_row, wanted.cursor_column);
    encoding.colours_after = current;
    return encoding;
}

// Cheapest of drawing the differences, or clearing in the most common background first
// (erasing the display leaves the cursor where it was).
Encoding minimal_transition(const ScreenImage& shown, const ScreenImage& wanted, const TerminalState& before)
{
    Encoding best = encode_changes(shown, wanted, before);
    std::array<int, 8> backgrounds{};
    for (const Cell& cell : wanted.cells)
        ++backgrounds[static_cast<std::size_t>(colours_of(cell).background)];
    const int fill = static_cast<int>(std::max_element(backgrounds.begin(), backgrounds.end()) - backgrounds.begin());
    ScreenImage cleared;
    cleared.cells.fill({0x20, static_cast<std::uint8_t>(0x07 | (fill << 4))});
    // The blank colours can keep the foreground in force or go back to grey.
    for (const int foreground : {before.colours.foreground, 7}) {
        TerminalState after_clear = before;
        after_clear.colours = {foreground, fill, false};
        Encoding with_clear = encode_changes(cleared, wanted, after_clear);
        with_clear.fill = sgr_cost(before.colours, after_clear.colours) + 4;
        if (with_clear.total() < best.total())
            best = with_clear;
    }
    return best;
}

ScreenImage empty_terminal()
{
    ScreenImage empty;
    empty.cursor_visible = true;
    return empty;
}

// ---------------------------------------------------------------------------------------

void write_screen(const std::string& path, const ScreenImage& screen)
{
    std::ofstream out(path);
    for (int row = 1; row <= ScreenImage::kRows; ++row) {
        for (int column = 1; column <= ScreenImage::kColumns; ++column) {
            const std::uint8_t code = screen.at(row, column).code;
            out << (code >= 0x20 && code < 0x7F ? static_cast<char>(code) : code == 0 ? ' ' : '?');
        }
        out << '\n';
    }
    for (int row = 1; row <= ScreenImage::kRows; ++row) {
        for (int column = 1; column <= ScreenImage::kColumns; ++column)
            out << static_cast<char>('0' + colours_of(screen.at(row, column)).background);
        out << '\n';
    }
    out << screen.cursor_row << ' ' << screen.cursor_column << ' ' << (screen.cursor_visible ? 1 : 0) << '\n';
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

void report_scenario(const Scenario& scenario, const std::optional<std::string>& dump)
{
    FakeDisplay display;
    const FlowResult flow = run_flow(scenario, scenario.keys, display);
    if (flow.waited_for_missing_key || !display.restored)
        throw std::runtime_error("scenario " + scenario.name + ": the keys do not reach the program end");
    const ScreenImage& final_screen = display.last_shown;
    const Encoding draw = minimal_transition(empty_terminal(), final_screen, TerminalState{});
    TerminalState drawn{draw.colours_after, -10, -10, final_screen.cursor_visible};
    const Encoding hand_back = minimal_transition(final_screen, *display.restored, drawn);
    std::cout << "lower_bound " << scenario.name << ' ' << draw.total() + hand_back.total() << " fill=" << draw.fill
              << " moves=" << draw.moves << " colours=" << draw.colours << " glyphs=" << draw.glyphs
              << " cursor=" << draw.cursor << " hand_back=" << hand_back.total() << '\n';
    std::cout << "presents " << scenario.name << ' ' << display.forced_presents << ' ' << display.due_presents << '\n';
    // What the work must move: the directory once each way, the journal, and the records a listing prints.
    const bool rewritten = flow.written_bytes > 0;
    const std::size_t must_read = rewritten ? 9600 + flow.listing_bytes : 0;
    const std::size_t must_write = rewritten ? 9600 + flow.journal_bytes : 0;
    std::cout << "storage " << scenario.name << ' ' << must_read << ' ' << must_write << ' ' << flow.journal_bytes
              << ' ' << flow.read_bytes << ' ' << flow.written_bytes << '\n';
    std::cout << "printed " << scenario.name << ' ' << flow.printed.size() << '\n';

    FakeDisplay idle_display;
    const FlowResult idle = run_flow(scenario, std::string_view(scenario.keys).substr(0, scenario.idle_keys), idle_display);
    if (!idle.waited_for_missing_key)
        throw std::runtime_error("scenario " + scenario.name + ": no key wait after the idle keys");
    if (dump) {
        const std::string base = *dump + "/" + scenario.name;
        write_screen(base + ".menu.screen", *display.first_forced);
        write_screen(base + ".final.screen", final_screen);
        write_screen(base + ".restored.screen", *display.restored);
        write_screen(base + ".idle.screen", idle_display.last);
        write_bytes(base + ".fon", flow.directory);
        write_bytes(base + ".printed", flow.printed);
    }
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}

int main(int argc, char** argv)
{
    std::vector<Scenario> scenarios;
    std::optional<std::string> dump;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            if (argument == "--scenario" && i + 4 < argc) {
                Scenario scenario;
                scenario.name = argv[i + 1];
                scenario.directory = read_file(argv[i + 2]);
                scenario.keys = argv[i + 3];
                scenario.idle_keys = std::stoul(argv[i + 4]);
                scenarios.push_back(std::move(scenario));
                i += 4;
            } else if (argument == "--dump" && i + 1 < argc) {
                dump = argv[++i];
            } else {
                scenarios.clear();
                break;
            }
        }
        if (scenarios.empty()) {
            std::cerr << "usage: expected_runs --dump DIR --scenario NAME FILE KEYS IDLE_KEYS ...\n";
            return 2;
        }
        for (const Scenario& scenario : scenarios)
            report_scenario(scenario, dump);
    } catch (const std::exception& error) {
        std::cerr << "expected_runs: " << error.what() << '\n';
        return 1;
    }

    return 0;
}
