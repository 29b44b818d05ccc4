# The tone measurement the sound tests share (sourced, not run): a private PulseAudio whose
# null sink's monitor is recorded while the program beeps, and the sounding stretches of
# that recording, each with its length and its frequency.
#   tone_server_start DIR; tone_record_start WAV; ... beep ...; tone_record_stop;
#   tone_measure WAV; tone_within VALUE WANT TOLERANCE; tone_stop_all

tone_rate=48000
tone_sink=phonsort_test
tone_pulse_pid='' tone_silence_pid='' tone_recorder_pid=''

tone_stop_pid() {
    local pid=$1 signal=${2:-TERM}
    [[ -n $pid ]] || return 0
    kill "-$signal" "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Starts the server with its homes, socket (DIR/pulse.sock) and log (DIR/pulse.log) in DIR,
# and exports PULSE_SERVER to reach it. Its null sink is asked to leave out rewinds: those
# take back data already played on a real card, but the monitor recording would lose the
# tone's opening. Gives 1, saying why on the error stream, when the server does not answer.
tone_server_start() {
    local dir=$1 i
    mkdir -p "$dir"/{home,run,config,state}
    env HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" \
        XDG_STATE_HOME="$dir/state" PULSE_RUNTIME_PATH="$dir/run/pulse" PULSE_STATE_PATH="$dir/state" \
        pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 --use-pid-file=false \
        --realtime=no --high-priority=no --log-target=stderr \
        -L "module-null-sink sink_name=$tone_sink rate=$tone_rate channels=1 norewinds=1" \
        -L "module-native-protocol-unix socket=$dir/pulse.sock auth-anonymous=1" \
        </dev/null >"$dir/pulse.log" 2>&1 &
    tone_pulse_pid=$!
    export PULSE_SERVER=unix:$dir/pulse.sock
    for ((i = 0; i < 100; i++)); do
        pactl info >/dev/null 2>&1 && return 0
        kill -0 "$tone_pulse_pid" 2>/dev/null || { echo "pulseaudio did not start" >&2; return 1; }
        sleep 0.1
    done
    echo "pulseaudio did not answer on $PULSE_SERVER" >&2
    return 1
}

# Records the sink's monitor into WAV (the tools' logs beside it). An idle null sink runs
# with long latency and its monitor lags by seconds; a silent stream keeps it busy, and the
# recording must be flowing before the program beeps. Gives 1 when the monitor delivers nothing.
tone_record_start() {
    local wav=$1 i
    pacat --playback --device="$tone_sink" --format=s16le --rate=$tone_rate --channels=1 --latency-msec=20 \
        /dev/zero </dev/null >"$wav.pacat.log" 2>&1 &
    tone_silence_pid=$!
    parecord --device="$tone_sink.monitor" --format=s16le --rate=$tone_rate --channels=1 --latency-msec=20 \
        --file-format=wav "$wav" </dev/null >"$wav.parecord.log" 2>&1 &
    tone_recorder_pid=$!
    for ((i = 0; i < 100; i++)); do
        [[ $(stat -c %s "$wav" 2>/dev/null || echo 0) -gt $((tone_rate / 5)) ]] && return 0
        sleep 0.05
    done
    echo "the sink's monitor delivers nothing" >&2
    return 1
}

# Ends the recording, so that its file is complete.
tone_record_stop() {
    tone_stop_pid "$tone_recorder_pid" INT
    tone_recorder_pid=
}

# Ends the recording, the silent stream and the server, whichever are running.
tone_stop_all() {
    tone_record_stop
    tone_stop_pid "$tone_silence_pid"
    tone_silence_pid=
    tone_stop_pid "$tone_pulse_pid"
    tone_pulse_pid=
}

# Each sounding stretch of the recording WAV, a line each: its first frame, its length in
# frames, and the frequency from its sign changes (a square wave's are exact where sox's
# estimate is not). Sets tone_stretches to those lines, and from the first two stretches
# tone_hz, tone_seconds (the first) and tone_cut_seconds (the second, 0 without one).
tone_measure() {
    local wav=$1 frames cut_frames
    sox "$wav" -t raw -e signed-integer -b 16 -c 1 -r $tone_rate "$wav.raw"
    tone_stretches=$(od -An -v -td2 -w2 "$wav.raw" | awk -v rate=$tone_rate '
        function report() {
            if (start) printf "%d %d %.2f\n", start, last - start + 1,
                (changes > 1 ? (changes - 1) / 2 / ((last_change - first_change) / rate) : 0)
            start = 0; changes = 0
        }
        {
            v = $1 + 0
            if (v > -1000 && v < 1000) next
            if (start && NR - last > rate / 1000) report()
            if (!start) { start = NR; positive = v > 0 }
            else if ((v > 0) != positive) {
                positive = v > 0
                if (++changes == 1) first_change = NR
                last_change = NR
            }
            last = NR
        }
        END { report() }')
    { read -r _ frames tone_hz; read -r _ cut_frames _ || cut_frames=0; } <<<"$tone_stretches"
    tone_seconds=$(awk -v f="${frames:-0}" -v r=$tone_rate 'BEGIN { printf "%.4f", f / r }')
    tone_cut_seconds=$(awk -v f="${cut_frames:-0}" -v r=$tone_rate 'BEGIN { printf "%.4f", f / r }')
}

# Whether VALUE lies within TOLERANCE of WANT.
tone_within() {
    awk -v v="$1" -v want="$2" -v tol="$3" 'BEGIN { d = v - want; exit !(d < tol && d > -tol) }'
}
