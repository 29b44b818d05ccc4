#!/usr/bin/env bash
# End-to-end runs of phonsort.exe under Wine in tmux, each compared with the Linux
# program's run from the same input: the screens as text, the colours, the directory
# file and the listing byte for byte. Expects WINEPREFIX to be a booted private prefix
# (tests/windows/run.sh makes one per test run).
#   e2e.sh WINDOWS_BUILD LINUX_BUILD
# Wine's own console faults are worked around here, never in the program:
#   - tmux's Home and End (ESC [ 1 ~, ESC [ 4 ~) are unknown to Wine: ESC [ H and ESC [ F are sent;
#   - Esc merges with a key sent right after it: a pause follows every Esc;
#   - a cell whose foreground alone changes loses its background, and attribute 0x07 is
#     shown in the terminal's default colours: colours are checked on one-colour screens only;
#   - a BEL written to the console never reaches the terminal: the bell that rings without
#     an audio device cannot be seen here;
#   - a program started from a Unix terminal owns its console, which it sizes to 80x25
#     though the terminal stays as it is: the small console is one shared with cmd;
#   - a character beyond the first plane written to the console shows as two U+FFFD.
set -uo pipefail
# Tools in /usr/sbin are outside a normal user's PATH.
PATH=$PATH:/usr/sbin:/sbin

windows_build=$(cd "${1:?windows build}" && pwd)
linux_build=$(cd "${2:?linux build}" && pwd)
# shellcheck source=../shared/tone_measure.sh
source "$(dirname "${BASH_SOURCE[0]}")/../shared/tone_measure.sh"
exe=$windows_build/phonsort.exe
linux=$linux_build/phonsort
sample=$linux_build/make_sample_directory
: "${WINEPREFIX:?a private Wine prefix}"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-wine-e2e.XXXXXX")
tmux_cmd() { tmux -S "$work/tmux.sock" -f /dev/null "$@"; }
finish() {
    tmux_cmd kill-server 2>/dev/null || true
    tone_stop_all
    [[ -n ${PHONSORT_E2E_KEEP:-} ]] || rm -rf "$work"
}
trap finish EXIT

failures=0
passed=0
fail() {
    echo "FAIL: $current: $*" >&2
    failures=$((failures + 1))
    return 1
}
ok() {
    echo "ok: $current"
    passed=$((passed + 1))
}

# Put in front of the program by start, for example faketime and its date; and where its
# standard error goes when not to the console.
wrapper=()
error_file=
# start NAME FOLDER windows|windows-cmd|linux [VAR=VALUE...]: runs the program in an 80x25 pane.
start() {
    local name=$1 folder=$2 kind=$3
    shift 3
    local program
    case $kind in
    windows) program="wine $(printf %q "$exe")" ;;
    # Started by cmd, which shares its console: the console is not the program's own.
    windows-cmd) program="wine cmd /c $(printf %q "Z:${exe//\//\\}")" ;;
    # Started by a program that shares its console and makes it 80x25 after 8 s.
    windows-grows) program="wine $(printf %q "$windows_build/tests/grow_console.exe") 8 80 25 $(printf %q "Z:${exe//\//\\}")" ;;
    *) program=$(printf %q "$linux") ;;
    esac
    {
        echo '#!/bin/sh'
        printf 'cd %q || exit 101\n' "$folder"
        printf 'echo $$ >%q\n' "$work/$name.shell"
        # The break key reaches the whole foreground group: the launcher lives on to report.
        echo 'trap : INT'
        local printer=PHONSORT_LPT1=none
        if [[ ${1:-} == --no-printer-setting ]]; then printer='-u PHONSORT_LPT1'; shift; fi
        printf "env $printer LANG=C.UTF-8 %s %s %s %s\\n" "$(if (($#)); then printf '%q ' "$@"; fi)" \
            "$(if ((${#wrapper[@]})); then printf '%q ' "${wrapper[@]}"; fi)" "$program" \
            "$(if [[ -n $error_file ]]; then printf '2>%q' "$error_file"; fi)"
        printf 'echo $? >%q.partial && mv %q.partial %q\n' "$work/$name.status" "$work/$name.status" "$work/$name.status"
    } >"$work/$name.sh"
    chmod +x "$work/$name.sh"
    rm -f "$work/$name.status"
    tmux_cmd kill-session -t "$name" 2>/dev/null
    tmux_cmd new-session -d -s "$name" -x 80 -y 25 "$work/$name.sh; sleep 600"
}
capture() { tmux_cmd capture-pane -p -t "$1"; }
# The pane as one line: a reason line longer than the pane is whole in it (Wine's console
# breaks long lines itself).
capture_joined() { capture "$1" | tr -d '\n'; echo; }
capture_colours() { tmux_cmd capture-pane -p -e -t "$1"; }
keys() { local name=$1; shift; tmux_cmd send-keys -t "$name" "$@"; }
# wait_text NAME ROW TEXT [SECONDS]: until row ROW starts with TEXT after its blanks.
wait_text() {
    local name=$1 row=$2 text=$3 limit=${4:-20} i
    for ((i = 0; i < limit * 10; i++)); do
        capture "$name" | sed -n "${row}p" | grep -qF -- "$text" && return 0
        sleep 0.1
    done
    capture "$name" >&2
    fail "\"$text\" never showed on row $row of $name"
}
# wait_exit NAME [SECONDS]: sets exit_code to the program's exit status. A run started
# from tmux owns its console (as one started from the desktop does): after a message it
# waits for a key before its window closes, and gets one here; closing_key tells.
exit_code=
closing_key=0
close_prompt='Press any key to close this window.'
wait_exit() {
    local name=$1 limit=${2:-20} i
    exit_code=
    closing_key=0
    for ((i = 0; i < limit * 10; i++)); do
        [[ -e $work/$name.status ]] && { exit_code=$(<"$work/$name.status"); return 0; }
        if ((closing_key == 0)) && capture "$name" | grep -qxF "$close_prompt"; then
            closing_key=1
            keys "$name" Space
        fi
        sleep 0.1
    done
    capture "$name" >&2
    fail "$name did not end"
}
# waits_for_closing_key NAME: the run shows the closing key's line and still runs a second later.
waits_for_closing_key() {
    local name=$1 i
    for ((i = 0; i < 100; i++)); do
        capture "$name" | grep -qxF "$close_prompt" && break
        sleep 0.1
    done
    ((i < 100)) || { capture "$name" >&2; fail "no \"$close_prompt\""; return 1; }
    sleep 1
    [[ ! -e $work/$name.status ]] || { fail "$name ended without the key"; return 1; }
}
# The Linux pid of the running phonsort.exe (a child of the pane's launcher).
windows_pid() {
    local shell
    shell=$(cat "$work/$1.shell")
    pgrep -P "$shell" | head -n 1
}
# The Windows run's screen without the line its closing key was asked for with.
same_screens() {
    local a=$1 b=$2
    if ! diff <(capture "$a" | awk -v p="$close_prompt" '{ print ($0 == p ? "" : $0) }') <(capture "$b") >"$work/screen.diff"; then
        cat "$work/screen.diff" >&2
        fail "the screens of $a and $b differ"
    fi
}
same_files() {
    if ! cmp "$1" "$2" >&2; then fail "$1 and $2 differ"; fi
}
folder() {
    rm -rf "$work/$1"
    mkdir -p "$work/$1"
    echo "$work/$1"
}
# The Windows run w and the Linux run l side by side: the same keys to both, and the same
# text awaited on both.
both_keys() { keys w "$@"; keys l "$@"; }
both_wait() { wait_text w "$@" && wait_text l "$@"; }
# start_sort NAME FOLDER KIND: starts the program and, at the menu, sorts by name.
start_sort() {
    local name=$1 folder=$2 kind=$3
    start "$name" "$folder" "$kind"
    wait_text "$name" 9 "$menu_prompt" || return 1
    keys "$name" n
}
# sort_run NAME FOLDER KIND: a whole run that sorts by name and answers no listing.
sort_run() {
    local name=$1
    start_sort "$@" || return 1
    wait_text "$name" 17 "$hardcopy" || return 1
    keys "$name" n
    wait_exit "$name" || return 1
    ((closing_key == 0)) || { fail "a run without a message waited for a key to close"; return 1; }
}
# ended_after_hangup PID: the program ends within 10 s once its terminal has hung up.
ended_after_hangup() {
    local pid=$1 i
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    fail "phonsort.exe still runs 10 s after the hang-up"
    kill -KILL "$pid"
    return 1
}

menu_prompt='SELECT:    Sort by  N(ame)'
hardcopy='Do you want hardcopy output ?'
printer_prompt='Place printer at top of form and press any key.'
file_trouble='Trouble with BRIXEL.FON file.  Fix and rerun.'

# --- The start-up screen: the Linux program's text, bright white on blue throughout.
current="start-up screen"
win=$(folder startup-w)
lin=$(folder startup-l)
start sw "$win" windows
start sl "$lin" linux
if wait_text sw 9 "$menu_prompt" && wait_text sl 9 "$menu_prompt"; then
    same_screens sw sl && {
        # Every cell in colour 97 on 44; no other rendition anywhere.
        other=$(capture_colours sw | grep -o $'\e\\[[0-9;]*m' | sort -u | grep -vxF -e $'\e[97m' -e $'\e[44m' -e $'\e[39m' -e $'\e[49m' -e $'\e[0m' -e $'\e[97;44m' || true)
        first=$(capture_colours sw | head -n 1)
        if [[ -n $other ]]; then
            fail "renditions other than bright white on blue: $(printf %q "$other")"
        elif [[ $first != $'\e[97m\e[44m'* && $first != $'\e[97;44m'* ]]; then
            fail "row 1 does not start bright white on blue: $(printf %q "${first:0:20}")"
        else
            ok
        fi
    }
fi

# --- The menu's echo of a letter, an arrow, F1 and Alt+A, key after key as on Linux.
current="menu echo"
good=1
for step in x Up F1 M-a End; do
    sent=$step
    [[ $step == End ]] && sent=$'\e[F'   # Wine does not know tmux's End sequence
    keys sw "$sent"
    keys sl "$step"
    sleep 0.6
    same_screens sw sl || { good=0; break; }
done
((good)) && ok
keys sw e
keys sl e
wait_exit sw && [[ $exit_code == 0 ]] || fail "exit status"
tmux_cmd kill-session -t sw; tmux_cmd kill-session -t sl

# --- Sorts by name and by telephone: the file byte for byte as the Linux program leaves it.
sort_case() {
    local name=$1 key=$2
    shift 2
    current="sort $name by $key"
    local win lin
    win=$(folder "sort-$name-$key-w")
    lin=$(folder "sort-$name-$key-l")
    "$sample" "$@" "$win/BRIXEL.FON" >/dev/null
    cp "$win/BRIXEL.FON" "$lin/BRIXEL.FON"
    start w "$win" windows
    start l "$lin" linux
    both_wait 9 "$menu_prompt" || return 0
    both_keys "$key"
    both_wait 17 "$hardcopy" || return 0
    same_screens w l || return 0
    both_keys n
    wait_exit w && [[ $exit_code == 0 ]] && wait_exit l && [[ $exit_code == 0 ]] || { fail "exit status"; return 0; }
    same_files "$win/BRIXEL.FON" "$lin/BRIXEL.FON" || return 0
    [[ ! -e $win/BRIXEL.FON-journal ]] || { fail "a journal was left"; return 0; }
    ok
    tmux_cmd kill-session -t w; tmux_cmd kill-session -t l
}
sort_case reverse n --order reverse-name
sort_case reverse t --order reverse-name
sort_case seed7 n --seed 7 --entries 60 --empty 20
sort_case seed7 t --seed 7 --entries 60 --empty 20
sort_case full n --seed 11 --entries 200 --empty 0

# --- Listings: to a path and to LPT1 through dosdevices, against the Linux listing.
listing_case() {
    local how=$1
    current="listing to $how"
    local win lin
    win=$(folder "list-$how-w")
    lin=$(folder "list-$how-l")
    "$sample" --seed 5 --entries 30 --empty 8 "$win/BRIXEL.FON" >/dev/null
    cp "$win/BRIXEL.FON" "$lin/BRIXEL.FON"
    local printer_setting
    local linux_printer=$lin/printer.out
    if [[ $how == path ]]; then
        printer_setting="PHONSORT_LPT1=Z:${win//\//\\}\\printer.out"
    elif [[ $how == missing ]]; then
        # No dosdevices/lpt1: Wine has no LPT1, as a PC with no printer attached.
        rm -f "$WINEPREFIX/dosdevices/lpt1"
        printer_setting="PHONSORT_LPT1=LPT1"
        linux_printer=$lin/no-such-folder/lp0
    else
        : >"$win/printer.out"
        ln -sfn "$win/printer.out" "$WINEPREFIX/dosdevices/lpt1"
        printer_setting="PHONSORT_LPT1=LPT1"
    fi
    # Both listings carry the same date.
    wrapper=(faketime --exclude-monotonic '1985-10-07 12:00:00')
    start w "$win" windows "$printer_setting"
    start l "$lin" linux "PHONSORT_LPT1=$linux_printer"
    wrapper=()
    both_wait 9 "$menu_prompt" || return 0
    both_keys n
    both_wait 17 "$hardcopy" || return 0
    both_keys y
    both_wait 18 "$printer_prompt" || return 0
    both_keys Enter
    wait_exit w 60 && [[ $exit_code == 0 ]] && wait_exit l 60 && [[ $exit_code == 0 ]] || { fail "exit status"; return 0; }
    if [[ $how == missing ]]; then
        # The reason line below the screen names each system's own error.
        diff <(capture w | head -n 21) <(capture l | head -n 21) >&2 || { fail "the screens differ"; return 0; }
        capture w | sed -n 20p | grep -qF 'TURN YOUR PRINTER ON PLEASE!!!!' || { fail "no printer message"; return 0; }
        ok
        tmux_cmd kill-session -t w; tmux_cmd kill-session -t l
        return 0
    fi
    same_screens w l || return 0
    same_files "$win/printer.out" "$lin/printer.out" || return 0
    grep -q '10-07-1985' "$win/printer.out" || { fail "the listing is not dated 10-07-1985"; return 0; }
    same_files "$win/BRIXEL.FON" "$lin/BRIXEL.FON" || return 0
    ok
    rm -f "$WINEPREFIX/dosdevices/lpt1"
    tmux_cmd kill-session -t w; tmux_cmd kill-session -t l
}
listing_case path
listing_case lpt1
listing_case missing

# --- Printer settings that are no printer: the console by its names and by a name Windows
# takes for it (the handle tells), the directory file by other names (a path through the parent
# folder, a symbolic link: a hard link would stop the run, a file of two names is not
# rewritten) and a stream of it, its journal.
# Each gets the printer message and, once the screen is given back, the reason on the error
# stream; nothing is written to the screen or the file, and no journal is made. All at once.
current="printer settings that are no printer"
sorted_ref=$(folder noprinter-ref)
"$sample" --seed 5 --entries 30 --empty 8 "$sorted_ref/BRIXEL.FON" >/dev/null
cp "$sorted_ref/BRIXEL.FON" "$work/notprinter.old"
sort_run l "$sorted_ref" linux
tmux_cmd kill-session -t l
not_printers=('CONOUT$|is the console' 'CON|is the console' '\\.\CON|is the console' 'con.txt|is the console'
    'brixel.fon|is the directory file' '..\notprinter-5\BRIXEL.FON|is the directory file' 'BRIXEL.FON-journal|is the journal'
    'alias.fon|is the directory file' 'BRIXEL.FON:notes|is the directory file' 'BRIXEL.FON-journal::$DATA|is the journal')
for i in "${!not_printers[@]}"; do
    win=$(folder "notprinter-$i")
    cp "$work/notprinter.old" "$win/BRIXEL.FON"
    # Another name by a symbolic link (a second hard link would make the file one that is
    # never rewritten).
    ln -s "$win/BRIXEL.FON" "$win/alias.fon"
    start "np$i" "$win" windows "PHONSORT_LPT1=${not_printers[i]%%|*}"
done
good=1
for i in "${!not_printers[@]}"; do wait_text "np$i" 9 "$menu_prompt" || good=0; keys "np$i" n; done
for i in "${!not_printers[@]}"; do wait_text "np$i" 17 "$hardcopy" || good=0; keys "np$i" y; done
for i in "${!not_printers[@]}"; do wait_text "np$i" 18 "$printer_prompt" || good=0; keys "np$i" Enter; done
for i in "${!not_printers[@]}"; do
    ((good)) || break
    target=${not_printers[i]%%|*} why=${not_printers[i]#*|}
    win=$work/notprinter-$i
    wait_exit "np$i" 30 && [[ $exit_code == 0 ]] || { fail "$target: exit status"; good=0; break; }
    screen=$(capture "np$i")
    sed -n 20p <<<"$screen" | grep -qF 'TURN YOUR PRINTER ON PLEASE!!!!' || { fail "$target: no printer message"; good=0; break; }
    grep -qF "phonsort: printer $target: $why" <<<"$screen" || { echo "$screen" >&2; fail "$target: no reason line"; good=0; break; }
    # No listing on the screen: its column rule never shows.
    ! grep -qF '=====' <<<"$screen" || { fail "$target: the listing reached the console"; good=0; break; }
    cmp -s "$win/BRIXEL.FON" "$sorted_ref/BRIXEL.FON" || { fail "$target: BRIXEL.FON is not the sorted file alone"; good=0; break; }
    [[ ! -e $win/BRIXEL.FON-journal ]] || { fail "$target: a journal was made"; good=0; break; }
    # Nor any other file (Wine has no streams: it would make a file named as the setting).
    [[ $(ls -A "$win" | wc -l) == 2 ]] || { ls -A "$win" >&2; fail "$target: a file was made"; good=0; break; }
done
((good)) && ok
for i in "${!not_printers[@]}"; do tmux_cmd kill-session -t "np$i"; done

# --- A printer that takes nothing (a pipe with 4 KiB of room that nobody reads, behind LPT1):
# the break key gives the blocked write up at once and the run ends as the Linux program's
# does; closing the terminal during the blocked write ends the program too.
hold_pipe() { perl -e 'open(my $f, "+<", $ARGV[0]) or die; fcntl($f, 1031, 4096) or die; sleep 120' "$1" & }
current="break key during a blocked printer write"
win=$(folder stuck-w)
lin=$(folder stuck-l)
"$sample" --seed 5 --entries 200 --empty 0 "$win/BRIXEL.FON" >/dev/null
cp "$win/BRIXEL.FON" "$lin/BRIXEL.FON"
mkfifo "$win/lp" "$lin/lp"
hold_pipe "$win/lp"; win_holder=$!
hold_pipe "$lin/lp"; lin_holder=$!
ln -sfn "$win/lp" "$WINEPREFIX/dosdevices/lpt1"
start w "$win" windows PHONSORT_LPT1=LPT1
start l "$lin" linux "PHONSORT_LPT1=$lin/lp"
if both_wait 9 "$menu_prompt"; then
    both_keys n
    if both_wait 17 "$hardcopy"; then
        both_keys y
        if both_wait 18 "$printer_prompt"; then
            both_keys Enter
            # Long enough for the pipe to fill.
            sleep 3
            [[ ! -e $work/w.status ]] || fail "the run ended before the break key"
            both_keys C-c
            if wait_exit w 5 && [[ $exit_code == 0 ]] && wait_exit l 5; then
                if ! diff <(capture w | head -n 20) <(capture l | head -n 20) >&2; then
                    fail "the screens differ"
                elif ! capture w | grep -qF 'phonsort: printer LPT1: the write was abandoned by the break key'; then
                    capture w >&2
                    fail "no reason line"
                else
                    ok
                fi
            fi
        fi
    fi
fi
tmux_cmd kill-session -t w; tmux_cmd kill-session -t l

current="terminal closed during a blocked printer write"
win=$(folder stuck-hangup)
"$sample" --seed 5 --entries 200 --empty 0 "$win/BRIXEL.FON" >/dev/null
mkfifo "$win/lp"
hold_pipe "$win/lp"; hangup_holder=$!
ln -sfn "$win/lp" "$WINEPREFIX/dosdevices/lpt1"
start w "$win" windows PHONSORT_LPT1=LPT1
if wait_text w 9 "$menu_prompt" && keys w n && wait_text w 17 "$hardcopy" && keys w y &&
    wait_text w 18 "$printer_prompt" && keys w Enter; then
    sleep 3
    cp "$win/BRIXEL.FON" "$work/stuck.sorted"
    pid=$(windows_pid w)
    tmux_cmd kill-session -t w   # the pane's terminal hangs up
    ended_after_hangup "$pid" && same_files "$win/BRIXEL.FON" "$work/stuck.sorted" && ok
fi
kill "$win_holder" "$lin_holder" "$hangup_holder" 2>/dev/null
rm -f "$WINEPREFIX/dosdevices/lpt1"

# --- PHONSORT_LPT1 unset and no printer installed (Wine's prefix has none): no printer,
# the run as the Linux program's with no printer at all.
current="no printer setting and no printer"
win=$(folder noprinter-w)
lin=$(folder noprinter-l)
"$sample" --seed 5 --entries 30 --empty 8 "$win/BRIXEL.FON" >/dev/null
cp "$win/BRIXEL.FON" "$lin/BRIXEL.FON"
# No faketime here: the first spooler call of a fresh prefix under faketime waits for
# Wine's services far longer than the run (seen with Wine 8), and nothing is printed anyway.
start w "$win" windows --no-printer-setting
start l "$lin" linux
if both_wait 9 "$menu_prompt"; then
    both_keys n
    if both_wait 17 "$hardcopy"; then
        both_keys y
        sleep 1
        both_keys Enter
        if wait_exit w 30 && wait_exit l 30; then
            diff <(capture w | head -n 21) <(capture l | head -n 21) >&2 && ok || fail "the screens differ"
        fi
    fi
fi
tmux_cmd kill-session -t w; tmux_cmd kill-session -t l

# --- The file message for a write-protected file and for one a running phonsort holds.
current="write-protected file"
win=$(folder readonly-w)
"$sample" --seed 31 "$win/BRIXEL.FON" >/dev/null
cp "$win/BRIXEL.FON" "$work/readonly.orig"
protect=(chmod a-w)
[[ $(id -u) -ne 0 ]] || protect=(chattr +i)   # permissions do not stop root
if protect_error=$("${protect[@]}" "$win/BRIXEL.FON" 2>&1); then
    start w "$win" windows
    if wait_text w 9 "$menu_prompt"; then
        keys w n
        # After the screen, the reason in the system's words (not a bare error number).
        wait_text w 20 "$file_trouble" && wait_exit w && [[ $exit_code == 0 ]] && same_files "$win/BRIXEL.FON" "$work/readonly.orig" && {
            reason=$(capture w | grep '^phonsort: ' || true)
            if [[ $reason != 'phonsort: BRIXEL.FON: cannot open: '[A-Za-z]* || $reason == *'Windows error'* ]]; then
                capture w >&2
                fail "no reason line in the system's words: $(printf %q "$reason")"
            else
                ok
            fi
        }
    fi
    [[ $(id -u) -ne 0 ]] || chattr -i "$win/BRIXEL.FON"
    tmux_cmd kill-session -t w
else
    echo "skipped: $current (need ${protect[*]} to make the file read-only, which fails here: $protect_error)"
fi

current="file held by another phonsort"
win=$(folder locked-w)
"$sample" --seed 9 "$win/BRIXEL.FON" >/dev/null
start first "$win" windows
start second "$win" windows
if wait_text first 9 "$menu_prompt" && wait_text second 9 "$menu_prompt"; then
    keys first n
    if wait_text first 17 "$hardcopy"; then
        cp "$win/BRIXEL.FON" "$work/locked.sorted"
        keys second n
        # The reason names the other phonsort by its process, as on Linux; the console is
        # the program's own, so it waits for a key before it closes.
        wait_text second 20 "$file_trouble" && waits_for_closing_key second &&
            { capture second | grep -qE '^phonsort: BRIXEL.FON is locked by another phonsort \(process [0-9]+\)$' ||
                { capture second >&2; fail "the reason does not name the other phonsort"; }; } &&
            wait_exit second && [[ $exit_code == 0 ]] && ((closing_key)) &&
            same_files "$win/BRIXEL.FON" "$work/locked.sorted" && ok
        keys first n
        wait_exit first
    fi
fi
tmux_cmd kill-session -t first; tmux_cmd kill-session -t second

# --- Another phonsort looking at who holds the lock just as a run takes it holds, for a moment,
# the bytes the run tells its process id by: the run waits for them, and the next run that
# finds the file held still names the holder.
current="the lock's holder named while another phonsort looks"
win=$(folder locked-look)
"$sample" --seed 9 "$win/BRIXEL.FON" >/dev/null
start first "$win" windows
if wait_text first 9 "$menu_prompt"; then
    (cd "$win" && wine "$windows_build/tests/look_at_lock.exe" BRIXEL.FON looking </dev/null >/dev/null 2>&1) &
    looker=$!
    for ((i = 0; i < 100; i++)); do [[ -e $win/looking ]] && break; sleep 0.1; done
    keys first n
    wait "$looker" || fail "the look at the lock failed"
    if wait_text first 17 "$hardcopy"; then
        start second "$win" windows
        if wait_text second 9 "$menu_prompt"; then
            keys second n
            wait_text second 20 "$file_trouble" && wait_exit second &&
                { capture_joined second | grep -qE 'phonsort: BRIXEL.FON is locked by another phonsort \(process [0-9]+\)' && ok ||
                    { capture second >&2; fail "the reason does not name the other phonsort"; }; }
        fi
        keys first n
        wait_exit first
    fi
fi
tmux_cmd kill-session -t first; tmux_cmd kill-session -t second

# --- Under Wine the Linux and the Windows program lock each other out too: each, finding
# the file held by the other, gets the file message and leaves the file as the other made it.
cross_lock_case() {
    local holder=$1 refused=$2
    current="file held by the $holder program, refused to the $refused program"
    local win
    win=$(folder "crosslock-$holder")
    "$sample" --seed 9 "$win/BRIXEL.FON" >/dev/null
    start first "$win" "$holder"
    start second "$win" "$refused"
    if wait_text first 9 "$menu_prompt" && wait_text second 9 "$menu_prompt"; then
        keys first n
        if wait_text first 17 "$hardcopy"; then
            cp "$win/BRIXEL.FON" "$work/crosslock.sorted"
            keys second n
            if wait_text second 20 "$file_trouble" && wait_exit second && [[ $exit_code == 0 ]]; then
                capture_joined second | grep -qF 'phonsort: BRIXEL.FON is locked by another' &&
                    same_files "$win/BRIXEL.FON" "$work/crosslock.sorted" && ok ||
                    { capture second >&2; fail "no lock reason"; }
            fi
            keys first n
            wait_exit first
        fi
    fi
    tmux_cmd kill-session -t first; tmux_cmd kill-session -t second
}
cross_lock_case linux windows
cross_lock_case windows linux

# --- A journal with a second name is not trusted, as on Linux: the file message, the reason
# after the screen, and the file and the journal as they were.
current="journal with two names"
win=$(folder linked-journal-w)
lin=$(folder linked-journal-l)
"$sample" --seed 5 --entries 10 --empty 2 "$win/BRIXEL.FON" >/dev/null
echo 'not a journal of this file' >"$win/BRIXEL.FON-journal"
ln "$win/BRIXEL.FON-journal" "$win/other-name"
cp -a "$win/BRIXEL.FON" "$win/BRIXEL.FON-journal" "$lin/"
ln "$lin/BRIXEL.FON-journal" "$lin/other-name"
cp "$win/BRIXEL.FON" "$work/linked.orig"
start w "$win" windows
start l "$lin" linux
if both_wait 9 "$menu_prompt"; then
    both_keys n
    if wait_text w 20 "$file_trouble" && wait_exit w && [[ $exit_code == 0 ]] && wait_text l 20 "$file_trouble" && wait_exit l; then
        if ! same_screens w l; then
            :
        elif ! capture w | grep -qF 'phonsort: BRIXEL.FON-journal has 2 names; it was not played back.'; then
            capture w >&2
            fail "no reason line"
        else
            same_files "$win/BRIXEL.FON" "$work/linked.orig" && [[ -e $win/BRIXEL.FON-journal ]] && ok
        fi
    fi
fi
tmux_cmd kill-session -t w; tmux_cmd kill-session -t l

# --- The break key during the sort, and a kill during the rewrite: the file is old or new.
# Right after a kill: the file is old or new, or a journal holds the old contents.
old_or_new_or_journal() {
    local folder=$1
    [[ -e $folder/BRIXEL.FON-journal ]] && return 0
    old_or_new "$folder/BRIXEL.FON" "$work/old.fon" "$work/new.fon"
}
old_or_new() {
    local file=$1 old=$2 new=$3
    cmp -s "$file" "$old" && return 0
    cmp -s "$file" "$new" && return 0
    fail "the file is neither the old nor the new one"
}
# next_run_sorts FOLDER KIND: the next sort there plays back whatever journal was left and
# makes the sorted file, the journal gone.
next_run_sorts() {
    local folder=$1 kind=$2
    sort_run w "$folder" "$kind" || return 1
    cmp -s "$folder/BRIXEL.FON" "$work/new.fon" || { fail "the next sort did not make the sorted file"; return 1; }
    [[ ! -e $folder/BRIXEL.FON-journal ]] || { fail "the journal is still there after the next run"; return 1; }
}
reference=$(folder reference)
"$sample" --order reverse-name "$reference/BRIXEL.FON" >/dev/null
cp "$reference/BRIXEL.FON" "$work/old.fon"
sort_run l "$reference" linux
cp "$reference/BRIXEL.FON" "$work/new.fon"
tmux_cmd kill-session -t l

# interrupted_sorts PREFIX NAME CHECK DELAY...: for each delay, a sort of the old file in
# the folder PREFIX-DELAY, cut into after that delay by CHECK FOLDER, which then checks
# what is left. Ok when every one passes.
interrupted_sorts() {
    local prefix=$1 check=$3 delay win
    current=$2
    shift 3
    for delay in "$@"; do
        win=$(folder "$prefix-$delay")
        cp "$work/old.fon" "$win/BRIXEL.FON"
        start_sort w "$win" windows || return 0
        sleep "$delay"
        "$check" "$win" || return 0
        tmux_cmd kill-session -t w
    done
    ok
}
break_key_cut() {
    keys w C-c
    sleep 1
    # Whatever the break stopped, the run ends at the next answer or by itself.
    keys w n
    wait_exit w || return 1
    [[ $exit_code == 0 ]] || { fail "exit status $exit_code"; return 1; }
    old_or_new "$1/BRIXEL.FON" "$work/old.fon" "$work/new.fon"
}
kill_cut() {
    local pid
    pid=$(windows_pid w)
    [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null || true
    wait_exit w || return 1
    tmux_cmd kill-session -t w
    # The next sort plays back whatever journal was left and makes the sorted file.
    old_or_new_or_journal "$1" && next_run_sorts "$1" windows
}
hangup_cut() {
    local pid
    pid=$(windows_pid w)
    tmux_cmd kill-session -t w   # the pane's terminal hangs up
    ended_after_hangup "$pid" && old_or_new_or_journal "$1" && next_run_sorts "$1" windows
}
interrupted_sorts break "break key during the sort" break_key_cut 0 0.05 0.2
interrupted_sorts kill "kill during the rewrite, then a run" kill_cut 0.1 0.3 0.6
interrupted_sorts hangup "terminal closed during the rewrite, then a run" hangup_cut 0.1 0.4

# --- A journal left by a run killed in the rewrite (strace kills it at a write) is byte for
# byte the other system's, and the other system plays it back before it sorts.
cross_case() {
    local killed=$1 next=$2
    current="killed on $killed in the rewrite, played back on $next"
    local win
    win=$(folder "cross-$killed")
    cp "$work/old.fon" "$win/BRIXEL.FON"
    local program=("$linux")
    [[ $killed == windows ]] && program=(wine "$exe")
    wrapper=(strace -f -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL:when=60)
    start_sort w "$win" "$killed" || { wrapper=(); return 0; }
    wrapper=()
    wait_exit w || return 0
    [[ $exit_code == 137 ]] || { fail "not killed (status $exit_code)"; return 0; }
    [[ -e $win/BRIXEL.FON-journal ]] || { fail "no journal was left"; return 0; }
    cp "$win/BRIXEL.FON-journal" "$work/journal-from-$killed"
    # The next sort plays the journal back first: only from the old file does it make the new.
    next_run_sorts "$win" "$next" || return 0
    ok
    tmux_cmd kill-session -t w 2>/dev/null
}
if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
    cross_case linux windows
    cross_case windows linux
    current="the journals of both systems"
    same_files "$work/journal-from-linux" "$work/journal-from-windows" && ok
else
    echo "skipped: journals across systems (strace cannot trace here)"
fi

# --- Through a symbolic link: the journal lies beside the file it leads to, as on Linux. A
# run through the link killed in the rewrite is mended by the next run on the real name.
current="through a symbolic link, killed in the rewrite, mended on the real name"
if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
    real=$(folder link-real)
    linked=$(folder link-named)
    cp "$work/old.fon" "$real/BRIXEL.FON"
    ln -s "$real/BRIXEL.FON" "$linked/BRIXEL.FON"
    wrapper=(strace -f -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL:when=100)
    if start_sort w "$linked" windows; then
        wrapper=()
        if wait_exit w && [[ $exit_code == 137 ]]; then
            if [[ ! -e $real/BRIXEL.FON-journal ]]; then
                fail "no journal beside the file the link leads to"
            elif [[ -e $linked/BRIXEL.FON-journal ]]; then
                fail "a journal beside the link"
            elif cmp -s "$real/BRIXEL.FON" "$work/old.fon"; then
                fail "the kill came before the rewrite"
            else
                tmux_cmd kill-session -t w
                next_run_sorts "$real" windows && [[ -L $linked/BRIXEL.FON ]] && ok
            fi
        else
            fail "not killed (status $exit_code)"
        fi
    fi
    wrapper=()
    tmux_cmd kill-session -t w 2>/dev/null
else
    echo "skipped: $current (strace cannot trace here)"
fi

# --- The folder held through the run, moved all the same by a program that ignores its share
# mode (a Linux one), with another folder of the same name put in its place while strace holds
# the rewrite: the journal is not removed through the old path, so the run says so and puts the
# old entries back. The moved folder then holds the old file and its journal, the new one is
# untouched, and the next run in the moved folder sorts.
current="the journal's folder moved during the rewrite"
if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
    real=$(folder moved-real)
    linked=$(folder moved-named)
    rm -rf "$real.moved"
    cp "$work/old.fon" "$real/BRIXEL.FON"
    ln -s "$real/BRIXEL.FON" "$linked/BRIXEL.FON"
    wrapper=(strace -f -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:delay_enter=4000000:when=50)
    if start_sort w "$linked" windows; then
        wrapper=()
        for ((i = 0; i < 100; i++)); do [[ -e $real/BRIXEL.FON-journal ]] && break; sleep 0.1; done
        mv "$real" "$real.moved" && mkdir "$real" && cp "$work/new.fon" "$real/BRIXEL.FON" &&
            echo 'some other journal' >"$real/BRIXEL.FON-journal"
        if wait_text w 20 "$file_trouble" 30 && wait_exit w; then
            # Blanks and line ends left out: the console wraps a reason with a long path anywhere.
            if ! capture_joined w | tr -d ' \n' | grep -qF 'itsfolderwasmovedduringtherun'; then
                capture w >&2
                fail "no reason line"
            elif ! cmp -s "$real.moved/BRIXEL.FON" "$work/old.fon" || [[ ! -e $real.moved/BRIXEL.FON-journal ]]; then
                fail "the moved folder does not hold the old file and its journal"
            elif ! cmp -s "$real/BRIXEL.FON" "$work/new.fon" || [[ $(<"$real/BRIXEL.FON-journal") != 'some other journal' ]]; then
                fail "the folder put in its place was touched"
            else
                tmux_cmd kill-session -t w
                next_run_sorts "$real.moved" windows && ok
            fi
        fi
    fi
    wrapper=()
    tmux_cmd kill-session -t w 2>/dev/null
else
    echo "skipped: $current (strace cannot trace here)"
fi

# --- A link that leads nowhere makes no file there, and one that leads to a folder opens
# nothing: the file message and the reason, and the link as it was.
current="links that lead to no file"
good=1
for link in dangling folder; do
    win=$(folder "link-$link")
    if [[ $link == dangling ]]; then
        ln -s "$win/nothing" "$win/BRIXEL.FON"; why='BRIXEL.FON: cannot open: '
    else
        mkdir "$win/sub"; ln -s "$win/sub" "$win/BRIXEL.FON"; why='sub: cannot open: not a regular file'
    fi
    start w "$win" windows
    wait_text w 9 "$menu_prompt" || { good=0; break; }
    keys w n
    wait_text w 20 "$file_trouble" && wait_exit w || { good=0; break; }
    capture_joined w | grep -qF "$why" || { capture w >&2; fail "$link: no reason line"; good=0; break; }
    [[ -L $win/BRIXEL.FON && ! -e $win/nothing && -z $(ls -A "$win/sub" 2>/dev/null) ]] ||
        { ls -la "$win" >&2; fail "$link: something was made"; good=0; break; }
    tmux_cmd kill-session -t w
done
((good)) && ok

# --- A file with two names (a hard link) is not rewritten through either: the file message,
# the reason after the screen, the file as it was.
current="a file with two names is refused"
win=$(folder two-names)
cp "$work/old.fon" "$win/BRIXEL.FON"
ln "$win/BRIXEL.FON" "$win/OTHER.FON"
start w "$win" windows
if wait_text w 9 "$menu_prompt"; then
    keys w n
    if wait_text w 20 "$file_trouble" && waits_for_closing_key w; then
        if ! capture_joined w | grep -qF 'phonsort: BRIXEL.FON has 2 names (hard links); phonsort rewrites a file only when it has one name'; then
            capture w >&2
            fail "no reason line"
        else
            wait_exit w && [[ $exit_code == 0 ]] && same_files "$win/BRIXEL.FON" "$work/old.fon" &&
                [[ ! -e $win/BRIXEL.FON-journal ]] && ok
        fi
    fi
fi
tmux_cmd kill-session -t w

# --- A printer path naming the journal beside the file a link leads to, through a linked
# folder: refused, and no journal is made.
current="the journal through a linked folder is no printer"
real=$(folder guard-real)
linked=$(folder guard-named)
cp "$work/old.fon" "$real/BRIXEL.FON"
ln -s "$real/BRIXEL.FON" "$linked/BRIXEL.FON"
ln -s "$real" "$work/guard-alias"
start w "$linked" windows "PHONSORT_LPT1=Z:${work//\//\\}\\guard-alias\\BRIXEL.FON-journal"
if wait_text w 9 "$menu_prompt"; then
    keys w n
    if wait_text w 17 "$hardcopy"; then
        keys w y
        wait_text w 18 "$printer_prompt" && keys w Enter
        if wait_text w 20 'TURN YOUR PRINTER ON PLEASE!!!!' && wait_exit w; then
            if ! capture_joined w | grep -qF 'is the journal of BRIXEL.FON, not a printer'; then
                capture w >&2
                fail "no reason line"
            elif [[ -e $real/BRIXEL.FON-journal ]]; then
                fail "the printer made a journal"
            else
                ok
            fi
        fi
    fi
fi
tmux_cmd kill-session -t w

# --- Names in any language: a folder, a printer path and a spooler's destination in
# Latin-1, Greek and beyond the first plane reach the files and the reason lines whole,
# on the console and, as UTF-8, in a file.
wide_name='café-Ωμέγα-😀'
current="names in any language"
win=$(folder "$wide_name")
"$sample" --seed 5 --entries 12 --empty 3 "$win/BRIXEL.FON" >/dev/null
mkdir "$win/liste-é"
start w "$win" windows "PHONSORT_LPT1=Z:${win//\//\\}\\liste-é\\Ωμέγα-😀.txt"
good=0
if wait_text w 9 "$menu_prompt"; then
    keys w n
    if wait_text w 17 "$hardcopy"; then
        keys w y
        wait_text w 18 "$printer_prompt" && keys w Enter
        wait_exit w 60 && [[ $exit_code == 0 ]] && [[ -s $win/liste-é/Ωμέγα-😀.txt ]] && good=1 ||
            { ls -R "$win" >&2; fail "no listing in the file of that name"; }
    fi
fi
tmux_cmd kill-session -t w
for how in console file; do
    ((good)) || break
    for setting in 'nowhere\Büro-Δ-😀.txt' "spool:Büro-Δ-😀"; do
        rm -f "$work/wide.err"
        [[ $how == file ]] && error_file=$work/wide.err
        start w "$win" windows "PHONSORT_LPT1=$setting"
        error_file=
        wait_text w 9 "$menu_prompt" || { good=0; break; }
        keys w n
        wait_text w 17 "$hardcopy" || { good=0; break; }
        keys w y
        wait_text w 18 "$printer_prompt" && keys w Enter
        wait_exit w 60 || { good=0; break; }
        shown=$(capture_joined w)
        [[ $how == file ]] && shown=$(cat "$work/wide.err")
        expected="phonsort: printer ${setting#spool:}"
        # Wine's console shows a character beyond the first plane as two replacement
        # characters, one for each half of its UTF-16 pair: the program's text is whole.
        [[ $how == console ]] && expected=${expected//😀/$'\uFFFD\uFFFD'}
        if ! grep -qF -- "$expected" <<<"$shown"; then
            printf '%s\n' "$shown" >&2
            fail "$how: the reason does not name $setting whole"; good=0; break
        fi
        tmux_cmd kill-session -t w
    done
done
((good)) && ok

# --- No CPU while the menu waits for a key.
current="CPU at the menu"
win=$(folder idle)
start w "$win" windows
if wait_text w 9 "$menu_prompt"; then
    sleep 1
    pid=$(windows_pid w)
    ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
    before=$(ticks "$pid")
    sleep 5
    after=$(ticks "$pid")
    used=$((after - before))
    echo "CPU at the menu over 5 s: $used clock ticks"
    # Wine's own timers cost a little; a program that polls would use hundreds.
    if ((used <= 10)); then ok; else fail "$used clock ticks of CPU in 5 s at the menu"; fi
    keys w e
    wait_exit w
fi
tmux_cmd kill-session -t w

# --- A console shared with cmd keeps its size: smaller than 80x24 it gets the notice. (Under
# Wine a program started from a Unix terminal owns its console, which it sizes to 80x25.)
current="small shared console"
win=$(folder small)
start w "$win" windows-cmd
tmux_cmd resize-window -t w -x 60 -y 20 2>/dev/null || tmux_cmd resize-pane -t w -x 60 -y 20
sleep 0.5
if wait_text w 1 "phonsort needs at least 80x24 (this console is 60x20)"; then
    keys w e
    # The key waits for the console to be large enough.
    sleep 1
    [[ ! -e $work/w.status ]] && ok || fail "the key was acted on while the console was too small"
fi
tmux_cmd kill-session -t w

# --- Keys wait while the console is too small, as on Linux: a sort key typed then sorts
# nothing unseen; once the console is large enough the screen shows whole, then the key acts.
# (Wine's console does not follow its terminal's size: a program sharing it makes it larger.)
current="keys wait while the console is too small"
win=$(folder small-keys)
"$sample" --seed 3 --entries 20 --empty 4 "$win/BRIXEL.FON" >/dev/null
cp "$win/BRIXEL.FON" "$work/small.orig"
start w "$win" windows-grows
tmux_cmd resize-window -t w -x 60 -y 20 2>/dev/null || tmux_cmd resize-pane -t w -x 60 -y 20
if wait_text w 1 "phonsort needs at least 80x24 (this console is 60x20)" 8; then
    keys w n
    sleep 1
    if ! cmp -s "$win/BRIXEL.FON" "$work/small.orig" || [[ -e $win/BRIXEL.FON-journal ]]; then
        fail "the key was acted on while the console was too small"
    elif capture w | grep -qF "$hardcopy"; then
        fail "the question came while the console was too small"
    else
        tmux_cmd resize-window -t w -x 80 -y 25 2>/dev/null || tmux_cmd resize-pane -t w -x 80 -y 25
        if wait_text w 17 "$hardcopy"; then
            if ! capture w | sed -n 1p | grep -qF 'PHONSORT  version 3.0'; then
                capture w >&2
                fail "the screen is not whole again"
            else
                keys w n
                wait_exit w && [[ $exit_code == 0 ]] && ! cmp -s "$win/BRIXEL.FON" "$work/small.orig" && ok
            fi
        fi
    fi
fi
tmux_cmd kill-session -t w

# --- A console shared with cmd closes on no key of the program's: after a message the run
# ends by itself, as it does in any shell.
current="shared console: no wait for a closing key"
win=$(folder shared-message)
mkdir "$win/BRIXEL.FON"
start w "$win" windows-cmd
if wait_text w 9 "$menu_prompt"; then
    keys w n
    if wait_text w 20 "$file_trouble" && wait_exit w; then
        ((closing_key == 0)) && ok || fail "a shared console waited for a key"
    fi
fi
tmux_cmd kill-session -t w

# --- Without a console: one clear line on the error stream, and no screen.
current="no console"
win=$(folder noconsole)
(cd "$win" && PHONSORT_LPT1=none timeout 30 wine "$exe" </dev/null >"$work/noconsole.out" 2>"$work/noconsole.err")
status=$?
if [[ $status != 1 ]]; then
    fail "exit status $status"
elif [[ $(<"$work/noconsole.err") != "phonsort: needs a console: "* || $(wc -l <"$work/noconsole.err") != 1 ]]; then
    fail "error stream: $(cat "$work/noconsole.err")"
elif [[ -s $work/noconsole.out || -e $win/BRIXEL.FON ]]; then
    fail "it drew or touched the directory"
else
    ok
fi

# --- The tone through Wine's PulseAudio driver into a private server's null sink: 800 Hz
# for 0.2197 s, and a second one cut short by the break key. (Ctrl+G echoes code 7, which beeps.)
current="tone"
if command -v pulseaudio >/dev/null && command -v parecord >/dev/null && command -v sox >/dev/null; then
    mkdir -p "$work/pulse"
    tone_server_start "$work/pulse" && tone_record_start "$work/tone.wav"
    win=$(folder tone)
    start w "$win" windows "PULSE_SERVER=$PULSE_SERVER"
    if wait_text w 9 "$menu_prompt"; then
        sleep 1   # the wave output opens in the background
        keys w C-g; sleep 1; keys w C-g; sleep 0.1; keys w C-c; sleep 1; keys w e
        wait_exit w
        sleep 0.5
    fi
    tone_stop_all
    unset PULSE_SERVER
    tone_measure "$work/tone.wav"
    echo "heard (first frame, frames, Hz):"$'\n'"$tone_stretches"
    echo "tone: ${tone_hz:-none} Hz for $tone_seconds s; the one cut by the break key lasted $tone_cut_seconds s"
    if [[ -z $tone_stretches || $(wc -l <<<"$tone_stretches") -gt 2 ]]; then
        fail "one whole tone and one cut short expected"
    elif ! tone_within "$tone_hz" 800 5; then
        fail "the tone is $tone_hz Hz, not 800"
    elif ! tone_within "$tone_seconds" 0.2197 0.01; then
        fail "the tone lasts $tone_seconds s, not 0.2197"
    elif ! awk -v s="$tone_cut_seconds" 'BEGIN { exit !(s < 0.2) }'; then
        fail "the break key did not cut the tone short ($tone_cut_seconds s)"
    else
        ok
    fi
else
    echo "skipped: $current (pulseaudio, pulseaudio-utils and sox are needed)"
fi

echo "windows end-to-end: $passed passed, $failures failed"
((failures == 0))
