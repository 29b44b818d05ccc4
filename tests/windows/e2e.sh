#!/usr/bin/env bash
# End-to-end runs of phonsort.exe under Wine in tmux, each compared with the Linux
# program's run from the same input: the screens as text, the colours, the directory
# file and the listing byte for byte. The cases are the table in e2e_cases.sh (their
# functions there, in e2e_printer_cases.sh and in e2e_file_cases.sh); this is the driver
# that runs each in turn, on the one tmux driver of the tests
# (tests/shared/tmux.sh), and prints "ok: CASE" or "FAIL: CASE: reason" for each result.
# Expects WINEPREFIX to be a booted private prefix (tests/windows/run.sh makes one per
# test run).
#   e2e.sh WINDOWS_BUILD LINUX_BUILD [CASE...]    (CASE: a part of the cases' names to run)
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
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../shared/tone_measure.sh
source "$here/../shared/tone_measure.sh"
exe=$windows_build/phonsort.exe
linux=$linux_build/phonsort
sample=$linux_build/make_sample_directory
: "${WINEPREFIX:?a private Wine prefix}"
export WINEDEBUG=-all
# A minimal login has no LANG: Wine then reads names beyond ASCII as "?".
export LANG=C.UTF-8
unset LC_ALL DISPLAY WAYLAND_DISPLAY

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-wine-e2e.XXXXXX")
tmux_socket=$work/tmux.sock
# shellcheck source=../shared/tmux.sh
source "$here/../shared/tmux.sh"
finish() {
    tmux_stop
    tone_stop_all
    [[ -n ${PHONSORT_E2E_KEEP:-} ]] || rm -rf "$work"
}
trap finish EXIT

current=
failures=0
passed=0
skipped=0
fail() {
    echo "FAIL: $current: $*" >&2
    failures=$((failures + 1))
    return 1
}
ok() {
    echo "ok: $current"
    passed=$((passed + 1))
}
skip() {
    echo "skipped: $current ($*)"
    skipped=$((skipped + 1))
}

# Put in front of the program by start, for example faketime and its date; and where its
# standard error goes when not to the console; and the line of a batch file before the
# program's, for a run through cmd's `set`.
wrapper=()
error_file=
batch_line=
# start NAME FOLDER KIND [--no-printer-setting] [VAR=VALUE...]: runs the program in an
# 80x25 pane. KIND: windows, windows-cmd (started by cmd, which shares its console),
# windows-grows (a console shared with a program that makes it 80x25 after 8 s),
# windows-batch (cmd runs a batch file of batch_line, then the program, or the line alone
# where it names the program as @EXE@), or linux.
start() {
    local name=$1 folder=$2 kind=$3
    shift 3
    local program windows_exe="Z:${exe//\//\\}"
    case $kind in
    windows) program="wine $(printf %q "$exe")" ;;
    windows-cmd) program="wine cmd /c $(printf %q "$windows_exe")" ;;
    windows-grows) program="wine $(printf %q "$windows_build/tests/grow_console.exe") 8 80 25 $(printf %q "$windows_exe")" ;;
    windows-batch)
        # The program on the line itself where it says @EXE@ (set X=none & phonsort.exe).
        local line=${batch_line//@EXE@/$windows_exe}
        if [[ $line == "$batch_line" ]]; then line+=$'\r\n'$windows_exe; fi
        printf '@echo off\r\n%s\r\n' "$line" >"$work/$name.bat"
        program="wine cmd /c $(printf %q "Z:${work//\//\\}\\$name.bat")" ;;
    *) program=$(printf %q "$linux") ;;
    esac
    {
        echo '#!/bin/sh'
        printf 'cd %q || exit 101\n' "$folder"
        printf 'echo $$ >%q\n' "$work/$name.shell"
        # The break key reaches the whole foreground group: the launcher lives on to report.
        echo 'trap : INT'
        local printer=PHONSORT_LPT1=none
        if [[ ${1:-} == --no-printer-setting || $kind == windows-batch ]]; then printer='-u PHONSORT_LPT1'; fi
        [[ ${1:-} != --no-printer-setting ]] || shift
        printf "env $printer LANG=C.UTF-8 %s %s %s %s\\n" "$(if (($#)); then printf '%q ' "$@"; fi)" \
            "$(if ((${#wrapper[@]})); then printf '%q ' "${wrapper[@]}"; fi)" "$program" \
            "$(if [[ -n $error_file ]]; then printf '2>%q' "$error_file"; fi)"
        printf 'echo $? >%q.partial && mv %q.partial %q\n' "$work/$name.status" "$work/$name.status" "$work/$name.status"
    } >"$work/$name.sh"
    chmod +x "$work/$name.sh"
    rm -f "$work/$name.status"
    tmux_start "$name" "$work/$name.sh; sleep 600"
}
capture() { tmux_cmd capture-pane -p -t "$1"; }
# The pane as one line: a reason line longer than the pane is whole in it (Wine's console
# breaks long lines itself).
capture_joined() { capture "$1" | tr -d '\n'; echo; }
capture_colours() { tmux_cmd capture-pane -p -e -t "$1"; }
keys() { tmux_keys "$@"; }
# wait_text NAME ROW TEXT [SECONDS]: until row ROW holds TEXT.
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
closing_screen=
close_prompt='Press any key to close this window.'
wait_exit() {
    local name=$1 limit=${2:-20} i
    exit_code=
    closing_key=0
    for ((i = 0; i < limit * 10; i++)); do
        [[ -e $work/$name.status ]] && { exit_code=$(<"$work/$name.status"); return 0; }
        if ((closing_key == 0)) && capture "$name" | grep -qxF "$close_prompt"; then
            closing_key=1
            closing_screen=$(capture_joined "$name")
            keys "$name" Space
        fi
        sleep 0.1
    done
    capture "$name" >&2
    fail "$name did not end"
}
# waits_for_closing_key NAME: the run shows the closing key's line and still runs a second later.
waits_for_closing_key() {
    local name=$1
    tmux_wait "$name" "$close_prompt" 10 || { capture "$name" >&2; fail "no \"$close_prompt\""; return 1; }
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
    rm -rf "${work:?}/$1"
    mkdir -p "$work/$1"
    echo "$work/$1"
}
# The Windows run w and the Linux run l side by side: the same keys to both, and the same
# text awaited on both.
both_keys() { keys w "$@"; keys l "$@"; }
both_wait() { wait_text w "$@" && wait_text l "$@"; }
# start_sort NAME FOLDER KIND [START ARGUMENTS...]: starts the program and, at the menu,
# sorts by name.
start_sort() {
    local name=$1 folder=$2 kind=$3
    shift 3
    start "$name" "$folder" "$kind" "$@"
    wait_text "$name" 9 "$menu_prompt" || return 1
    keys "$name" n
}
# sort_run NAME FOLDER KIND: a whole run that sorts by name and answers no listing. A run
# that printed a line waits for the closing key; the only line allowed here is
# $allowed_line (a journal's playback, say), when set.
allowed_line=
sort_run() {
    local name=$1
    start_sort "$@" || return 1
    wait_text "$name" 17 "$hardcopy" || return 1
    keys "$name" n
    wait_exit "$name" || return 1
    ((closing_key == 0)) && return 0
    [[ -n $allowed_line && $closing_screen == *"$allowed_line"* ]] ||
        { fail "a run without a message waited for a key to close"; return 1; }
}
# print_run NAME FOLDER KIND [START ARGUMENTS...]: a whole run that sorts by name and
# prints the listing.
print_run() {
    local name=$1
    start_sort "$@" || return 1
    wait_text "$name" 17 "$hardcopy" || return 1
    keys "$name" y
    wait_text "$name" 18 "$printer_prompt" || return 1
    keys "$name" Enter
    wait_exit "$name" 60 || return 1
    [[ $exit_code == 0 ]] || { fail "exit status $exit_code"; return 1; }
}
# ended_after_hangup PID: the program ends within 10 s once its terminal has hung up.
ended_after_hangup() {
    local pid=$1 i
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    fail "phonsort.exe still runs 10 s after the hang-up"
    kill -KILL "$pid"
    return 1
}
strace_works() { command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; }

menu_prompt='SELECT:    Sort by  N(ame)'
hardcopy='Do you want hardcopy output ?'
printer_prompt='Place printer at top of form and press any key.'
file_trouble='Trouble with BRIXEL.FON file.  Fix and rerun.'
printer_trouble='TURN YOUR PRINTER ON PLEASE!!!!'

# shellcheck source=e2e_cases.sh
source "$here/e2e_cases.sh"
# shellcheck source=e2e_printer_cases.sh
source "$here/e2e_printer_cases.sh"
# shellcheck source=e2e_file_cases.sh
source "$here/e2e_file_cases.sh"

# Each row of the table: its name, then the case's function and its arguments (as the
# shell reads them). A case says ok, fail or skip at least once; one that says none of them
# has failed.
for row in "${e2e_cases[@]}"; do
    current=${row%%|*}
    if (($#)); then
        wanted=0
        for part in "$@"; do [[ $current == *"$part"* ]] && wanted=1; done
        ((wanted)) || continue
    fi
    eval "call=(${row#*|})"
    said=$((passed + failures + skipped))
    "${call[@]}"
    ((passed + failures + skipped > said)) || fail "the case ended without a result"
    # No pane outlives its case.
    tmux_stop
done

echo "windows end-to-end: $passed passed, $failures failed"
((failures == 0))
