#!/usr/bin/env bash
# Beeps through a real sound server: a private PulseAudio with a null sink, whose monitor is
# recorded while phonsort beeps at the menu (Ctrl+G echoes code 7, which beeps). The tone
# must be 800 Hz and 0.22 s long, a second one must stop short at the break key, and no bell
# may ring. With no sound server to reach, the same beep must ring the terminal's bell once.
set -Eeuo pipefail
# Tools such as lpadmin and cupsd live in /usr/sbin, outside a normal user's PATH; and a
# command that fails says what it was before the script ends.
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

binary=${PHONSORT_BINARY:?}
# shellcheck source=../shared/tone_measure.sh
source "$(dirname "${BASH_SOURCE[0]}")/../shared/tone_measure.sh"
expected_hz=800.25       # 1193180 / 1491
expected_seconds=0.2197  # 4 * 65536 / 1193180
hz_tolerance=5
seconds_tolerance=0.01

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

have_sound_tools() { command -v pulseaudio && command -v pacat && command -v parecord && command -v sox; } >/dev/null
if ! have_sound_tools; then
    "${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}/scripts/install-deps.sh" --no-prompt sound >&2 || true
    have_sound_tools || fail "pulseaudio, pulseaudio-utils and sox are needed and could not be installed"
fi
command -v tmux >/dev/null || fail "tmux is needed"
command -v script >/dev/null || fail "script (bsdutils) is needed"

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-sound.XXXXXX")
chmod 700 "$work"
mkdir -p "$work"/{home,run,config,state,folder}
tmux_socket=$work/tmux.sock
source "${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}/tests/shared/tmux.sh"
finish() {
    local status=$?
    tmux_stop
    tone_stop_all
    if [[ $status -ne 0 && -s $work/pulse.log ]]; then
        echo "--- pulseaudio log (last lines)" >&2
        tail -n 30 "$work/pulse.log" >&2
    fi
    rm -rf "$work"
}
trap finish EXIT

if [[ -n ${SAMPLE_TOOL:-} && -x $SAMPLE_TOOL ]]; then
    "$SAMPLE_TOOL" "$work/folder/BRIXEL.FON" >/dev/null
fi

# Runs phonsort in a fresh terminal with the given environment, its output also kept byte
# for byte by script. Once the menu shows, each step is a key for tmux or a pause in seconds.
run_at_menu() {
    local name=$1 steps=$2
    shift 2
    local launcher=$work/$name.sh
    {
        echo '#!/bin/sh'
        printf 'cd %q || exit 101\n' "$work/folder"
        printf 'env %s script -q -f -e -c %q %q\n' "$(printf '%q ' "$@")" "$binary" "$work/$name.out"
        printf 'echo $? >%q && mv %q %q\n' "$work/$name.partial" "$work/$name.partial" "$work/$name.status"
    } >"$launcher"
    chmod +x "$launcher"
    tmux_start "$name" "$launcher"
    tmux_wait_at "$name" 9 1 SELECT: 10 || { echo "$screen" >&2; fail "$name: the menu prompt never appeared on row 9"; }
    local step
    for step in $steps; do
        if [[ $step =~ ^[0-9.]+$ ]]; then
            sleep "$step"
        else
            tmux_keys "$name" "$step"
        fi
    done
    # The launcher keeps the exit status itself: a busy tmux server can miss its child's end.
    local i
    for ((i = 0; i < 100; i++)); do
        [[ -e $work/$name.status ]] && break
        sleep 0.1
    done
    ((i < 100)) || { tmux_screen "$name"; echo "$screen" >&2; fail "$name: phonsort did not end after \"e\""; }
    tmux_stop
    local status
    status=$(<"$work/$name.status")
    [[ $status == 0 ]] || fail "$name: phonsort ended with status $status"
}

bells_in() { tr -cd '\007' <"$1" | wc -c; }

# No sound server and no ALSA device: the terminal's bell rings instead.
: >"$work/no-devices.conf"
run_at_menu bell "C-g 1 e" PULSE_SERVER="unix:$work/nowhere.sock" ALSA_CONFIG_PATH="$work/no-devices.conf"
bells=$(bells_in "$work/bell.out")
echo "without a sound server: $bells bell(s)"
[[ $bells -eq 1 ]] || fail "without a sound server one bell must ring, $bells did"

# A private sound server, its sink's monitor recorded.
tone_server_start "$work" || fail "no private sound server"
server=$PULSE_SERVER
tone_record_start "$work/tone.wav" || fail "no recording of the sink"

# A whole tone, then one cut short by the break key (which the menu then echoes as code 3).
run_at_menu tone "C-g 1 C-g 0.05 C-c 1 e" PULSE_SERVER="$server"
sleep 0.5
tone_record_stop
bells=$(bells_in "$work/tone.out")
[[ $bells -eq 0 ]] || fail "with a sound server no bell may ring, $bells did"

tone_measure "$work/tone.wav"
stretches=$tone_stretches hz=$tone_hz seconds=$tone_seconds cut_seconds=$tone_cut_seconds
[[ -n $stretches ]] || fail "nothing was heard on the sink"
echo "heard (first frame, frames, Hz):"$'\n'"$stretches"
[[ $(wc -l <<<"$stretches") -le 2 ]] || fail "at most two tones expected"
echo "with a sound server: $hz Hz for $seconds s; the tone cut by the break key lasted $cut_seconds s"
tone_within "$hz" "$expected_hz" "$hz_tolerance" ||
    fail "the tone is $hz Hz, not $expected_hz Hz"
tone_within "$seconds" "$expected_seconds" "$seconds_tolerance" ||
    fail "the tone lasts $seconds s, not $expected_seconds s"
awk -v s="$cut_seconds" 'BEGIN { exit !(s < 0.15) }' || fail "the break key did not silence the tone ($cut_seconds s heard)"
echo "sound tone: passed"
