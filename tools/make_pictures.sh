#!/usr/bin/env bash
# Makes the README's pictures from real runs of the built phonsort:
#   doc/images/startup.png  the start-up screen, as an 80x25 tmux pane shows it
#   doc/images/listing.png  the first page printed to a file printer, rendered as paper
# Usage: tools/make_pictures.sh [BUILD_DIR]   (default: build; run `make` first)
# The listing is printed under faketime on a fixed date, so the pictures only change when
# the program does. PICTURE_DATE='YYYY-MM-DD hh:mm:ss' picks another date.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
images=$root/doc/images
phonsort=$build/phonsort
sample_tool=$build/make_sample_directory
picture_date=${PICTURE_DATE:-1984-12-07 09:00:00}
font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
convert=/usr/bin/convert

for program in "$phonsort" "$sample_tool"; do
    [[ -x $program ]] || { echo "make_pictures: no $program; build first (make)" >&2; exit 1; }
done

# What drawing needs, installed only for this script: it is no dependency of phonsort.
"$root/scripts/install-deps.sh" pictures

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-pictures.XXXXXX")
tmux_socket=$work/tmux.sock
source "$root/tests/shared/tmux.sh"
trap 'tmux_stop; rm -rf "$work"' EXIT

wait_for() {
    tmux_wait pictures "$1" 30 && return 0
    echo "make_pictures: waited 30 s for \"$1\"; the screen was:" >&2
    echo "$screen" >&2
    exit 1
}

# Starts phonsort in a fresh 80x25 pane on a fresh sample directory; the arguments go
# before it on the command line (environment, faketime). Records its exit status.
start_run() {
    tmux_stop
    rm -rf "$work/directory" "$work/status"
    mkdir -p "$work/directory"
    "$sample_tool" "$work/directory/BRIXEL.FON"
    local command
    command=$(printf '%q ' env TERM=tmux-256color LC_ALL=C.UTF-8 "$@" "$phonsort")
    tmux_start pictures \
        "cd $(printf '%q' "$work/directory") && $command; echo \$? >$(printf '%q' "$work/status"); sleep 60"
}

wait_for_exit() {
    for _ in $(seq 300); do
        [[ -s $work/status ]] && break
        sleep 0.1
    done
    [[ -s $work/status && $(cat "$work/status") == 0 ]] ||
        { echo "make_pictures: phonsort did not end with status 0" >&2; exit 1; }
}

# The start-up screen: the menu is the first key wait, so the frame is complete there.
start_run PHONSORT_LPT1=none
wait_for 'E(xit to DOS) ?'
tmux_cmd capture-pane -p -e -N -t pictures >"$work/startup.ansi"
tmux_keys pictures e
wait_for_exit

# A sort by name and its listing, printed to a file.
start_run PHONSORT_LPT1="$work/printer.out" faketime --exclude-monotonic "$picture_date"
wait_for 'E(xit to DOS) ?'
tmux_keys pictures n
wait_for 'Do you want hardcopy output ?'
tmux_keys pictures y
wait_for 'Place printer at top of form and press any key.'
tmux_keys pictures Space
wait_for_exit
[[ -s $work/printer.out ]] || { echo "make_pictures: nothing reached the file printer" >&2; exit 1; }

mkdir -p "$images"
python3 - "$convert" "$font" "$work/startup.ansi" "$images/startup.png" "$work/printer.out" "$images/listing.png" <<'PY'
import re
import subprocess
import sys

convert, font, screen_file, screen_png, printed_file, listing_png = sys.argv[1:]
FONT_SIZE = 16.61          # DejaVu Sans Mono advances exactly 10 px at this size
CELL_WIDTH = 10
# PC colour text palette, in ANSI order (black, red, green, brown, blue, magenta, cyan, grey).
PALETTE = ["#000000", "#AA0000", "#00AA00", "#AA5500", "#0000AA", "#AA00AA", "#00AAAA", "#AAAAAA",
           "#555555", "#FF5555", "#55FF55", "#FFFF55", "#5555FF", "#FF55FF", "#55FFFF", "#FFFFFF"]
DEFAULT_FG, DEFAULT_BG = 7, 0


def quoted(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def render(width, height, background, draws, out):
    args = [convert, "-size", f"{width}x{height}", f"xc:{background}",
            "-font", font, "-pointsize", str(FONT_SIZE)]
    for fill, primitive in draws:
        args += ["-fill", fill, "-draw", primitive]
    args += ["-depth", "8", "-strip", "-define", "png:exclude-chunks=date,time", out]
    subprocess.run(args, check=True)


def color(index, rgb):
    return rgb if rgb else PALETTE[index]


def parse_screen(text):
    """Cells (character, foreground, background) of each row of capture-pane -e output."""
    fg, bg, bold, reverse = DEFAULT_FG, DEFAULT_BG, False, False
    fg_rgb = bg_rgb = None
    rows = []
    for line in text.split("\n")[:25]:
        cells = []
        for token in re.findall(r"\x1b\[[0-9;:]*m|\x1b[^\[]|.", line):
            if token.startswith("\x1b"):
                if not token.endswith("m"):
                    continue
                params = [int(p) if p else 0 for p in re.split("[;:]", token[2:-1])] or [0]
                i = 0
                while i < len(params):
                    p = params[i]
                    if p == 0:
                        fg, bg, bold, reverse, fg_rgb, bg_rgb = DEFAULT_FG, DEFAULT_BG, False, False, None, None
                    elif p == 1:
                        bold = True
                    elif p == 22:
                        bold = False
                    elif p == 7:
                        reverse = True
                    elif p == 27:
                        reverse = False
                    elif 30 <= p <= 37:
                        fg, fg_rgb = p - 30, None
                    elif 90 <= p <= 97:
                        fg, fg_rgb = p - 90 + 8, None
                    elif p == 39:
                        fg, fg_rgb = DEFAULT_FG, None
                    elif 40 <= p <= 47:
                        bg, bg_rgb = p - 40, None
                    elif 100 <= p <= 107:
                        bg, bg_rgb = p - 100 + 8, None
                    elif p == 49:
                        bg, bg_rgb = DEFAULT_BG, None
                    elif p in (38, 48) and i + 1 < len(params):
                        if params[i + 1] == 5 and i + 2 < len(params):
                            value, rgb, i = params[i + 2], None, i + 2
                            index = value if value < 16 else DEFAULT_FG
                        elif params[i + 1] == 2 and i + 4 < len(params):
                            r, g, b = params[i + 2:i + 5]
                            index, rgb, i = 0, f"#{r:02X}{g:02X}{b:02X}", i + 4
                        else:
                            index, rgb = DEFAULT_FG, None
                        if p == 38:
                            fg, fg_rgb = index, rgb
                        else:
                            bg, bg_rgb = index, rgb
                    i += 1
                continue
            shown_fg = fg + 8 if bold and fg < 8 and fg_rgb is None else fg
            front, back = color(shown_fg, fg_rgb), color(bg, bg_rgb)
            if reverse:
                front, back = back, front
            cells.append((token, front, back))
        rows.append(cells)
    return rows


def runs(cells, key):
    """Runs of neighbouring cells with the same key: (first column, cells)."""
    start = 0
    for column in range(1, len(cells) + 1):
        if column == len(cells) or key(cells[column]) != key(cells[start]):
            yield start, cells[start:column]
            start = column


def draw_screen():
    rows = parse_screen(open(screen_file, encoding="utf-8", errors="replace").read())
    cell_height, pad = 20, 12
    width, height = 80 * CELL_WIDTH + 2 * pad, 25 * cell_height + 2 * pad
    draws = []
    for r, cells in enumerate(rows):
        top = pad + r * cell_height
        for start, run in runs(cells, lambda c: c[2]):
            left = pad + start * CELL_WIDTH
            draws.append((run[0][2], f"rectangle {left},{top} {left + len(run) * CELL_WIDTH - 1},{top + cell_height - 1}"))
        for start, run in runs(cells, lambda c: c[1]):
            text = "".join(c[0] for c in run)
            if text.strip():
                draws.append((run[0][1], f"text {pad + start * CELL_WIDTH},{top + 15} {quoted(text)}"))
    render(width, height, "#000000", draws, screen_png)


def first_page(data):
    """The first page's lines as the printer puts them on paper: each line a list of
    overstruck layers (a carriage return without a line feed starts a new layer)."""
    page = data.split(b"\x0c", 1)[0]
    lines, layers, layer = [], [], {}
    column = 0
    for byte in page:
        if byte == 0x0D:
            if layer:
                layers.append(layer)
            layer, column = {}, 0
        elif byte == 0x0A:
            if layer:
                layers.append(layer)
            lines.append(layers)
            layers, layer = [], {}
        elif byte >= 0x20 and byte != 0x7F:
            if column == 80:   # the printer's own line end after the 80th character
                layers.append(layer)
                lines.append(layers)
                layers, layer, column = [], {}, 0
            layer[column] = bytes([byte]).decode("cp437")
            column += 1
    if layer:
        layers.append(layer)
    if layers:
        lines.append(layers)
    return lines


def draw_paper():
    lines = first_page(open(printed_file, "rb").read())
    # Continuous form paper, 9.5 by 11 inches: 10 characters and 6 lines to the inch, and
    # a tractor strip with feed holes on each side.
    inch_x, line_height = 100, 17
    strip, margin = inch_x // 2, inch_x // 4
    width = 2 * strip + 2 * margin + 80 * CELL_WIDTH
    height = 66 * line_height
    draws = []
    for x in (strip // 2, width - strip // 2):
        for y in range(strip // 2, height, strip):
            draws.append(("#E4E4E4", f"circle {x},{y} {x + 7},{y}"))
    for x in (strip, width - strip):
        for y in range(0, height, 8):
            draws.append(("#D0D0D0", f"line {x},{y} {x},{y + 3}"))
    for edge in (f"0,0 {width - 1},0", f"0,{height - 1} {width - 1},{height - 1}",
                 f"0,0 0,{height - 1}", f"{width - 1},0 {width - 1},{height - 1}"):
        draws.append(("#B0B0B0", f"line {edge}"))
    left = strip + margin
    for number, layers in enumerate(lines[:66]):
        baseline = number * line_height + 13
        for layer in layers:
            text = "".join(layer.get(c, " ") for c in range(max(layer) + 1))
            if text.strip():
                draws.append(("#111111", f"text {left},{baseline} {quoted(text)}"))
    render(width, height, "#FFFFFF", draws, listing_png)


draw_screen()
draw_paper()
PY
echo "make_pictures: wrote $images/startup.png and $images/listing.png"
