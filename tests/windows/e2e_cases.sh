# The cases of the Windows end-to-end runs (e2e.sh is their driver): the screen, the
# sorts, the console, the tone and the switches here, one function or one call each, and
# the table at the end that names every case in the order they run (the printer's cases
# are in e2e_printer_cases.sh, the directory file's in e2e_file_cases.sh). Sourced by
# e2e.sh, whose words (start, wait_text, wait_exit, ok, fail, skip...) they use.
# shellcheck shell=bash disable=SC2154

# --- The start-up screen: the Linux program's text, bright white on blue throughout.
case_startup_screen_and_menu_echo() {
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
}

# --- Sorts by name and by telephone: the file byte for byte as the Linux program leaves it.
sort_case() {
    local name=$1 key=$2
    shift 2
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

# --- Names in any language: a folder, a printer path and a spooler's destination in
# Latin-1, Greek and beyond the first plane reach the files and the reason lines whole,
# on the console and, as UTF-8, in a file.
case_names_in_any_language() {
    wide_name='café-Ωμέγα-😀'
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
}

# --- No CPU while the menu waits for a key.
case_cpu_at_menu() {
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
}

# --- A console shared with cmd keeps its size: smaller than 80x24 it gets the notice. (Under
# Wine a program started from a Unix terminal owns its console, which it sizes to 80x25.)
case_small_shared_console() {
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
}

# --- Keys wait while the console is too small, as on Linux: a sort key typed then sorts
# nothing unseen; once the console is large enough the screen shows whole, then the key acts.
# (Wine's console does not follow its terminal's size: a program sharing it makes it larger.)
case_keys_wait_small() {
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
}

# --- A console shared with cmd closes on no key of the program's: after a message the run
# ends by itself, as it does in any shell.
case_shared_console_no_key() {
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
}

# --- Without a console: one clear line on the error stream, and no screen.
case_no_console() {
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
}

# --- The tone through Wine's PulseAudio driver into a private server's null sink: 800 Hz
# for 0.2197 s, and a second one cut short by the break key. (Ctrl+G echoes code 7, which beeps.)
case_tone() {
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
        skip "pulseaudio, pulseaudio-utils and sox are needed"
    fi
}

# --- The help switches a Windows user tries, in any case: each prints the help, as --help does.
case_help_switches() {
    local switch out=$work/help.out
    (cd "$work" && timeout 60 wine "$exe" --help </dev/null >"$work/help.expected" 2>/dev/null)
    grep -q '^Usage: phonsort' "$work/help.expected" || { fail "--help printed no usage"; return 0; }
    for switch in /? /h /H /help /HELP /Help -? -h -H --help --HELP --Help; do
        (cd "$work" && timeout 60 wine "$exe" "$switch" </dev/null >"$out" 2>"$work/help.err")
        local status=$?
        if [[ $status != 0 || -s $work/help.err ]] || ! cmp -s "$out" "$work/help.expected"; then
            fail "$switch (status $status): $(head -c 200 "$work/help.err")"
            return 0
        fi
    done
    # Anything else is still a mistake.
    (cd "$work" && timeout 60 wine "$exe" /x </dev/null >"$out" 2>"$work/help.err")
    [[ $? == 2 ]] || { fail "/x is not a usage error"; return 0; }
    ok
}

# --- *Break* in a console of the program's own: the window waits for a key before it closes.
case_break_waits_for_closing_key() {
    strace_works || { skip "strace cannot trace here"; return 0; }
    local win
    win=$(folder break-own)
    "$sample" --order reverse-name "$win/BRIXEL.FON" >/dev/null
    # The rewrite held for 3 s at its 50th write, so that the break surely comes before the
    # beep of the hardcopy question, which it then ends with *Break*.
    wrapper=(strace -f -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:delay_enter=3000000:when=50)
    start_sort w "$win" windows
    local started=$?
    wrapper=()
    ((started == 0)) || return 0
    tmux_wait w 'Printing entry' 20 || { capture w >&2; fail "the rewrite did not start"; return 0; }
    keys w C-c
    tmux_wait w '*Break*' 20 || { capture w >&2; fail "no *Break*"; return 0; }
    waits_for_closing_key w || return 0
    wait_exit w && [[ $exit_code == 0 ]] && ((closing_key)) && ok
}

# --- A print server that takes connections and never answers (Wine's spooler asks CUPS):
# the program starts as ever, the look at the printer ends at the spooler's 5 s with its
# reason, the break key during it ends the wait at once and the run as a break does, and
# so does the terminal's hang-up.
silent_server() {
    perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0,
        Listen => 50, ReuseAddr => 1) or die; open(my $f, ">", "$ARGV[0].partial") or die;
        print $f $s->sockport; close $f; rename("$ARGV[0].partial", $ARGV[0]); my @held;
        while (1) { push @held, $s->accept }' "$1" &
}
# wait_joined NAME TEXT SECONDS: until the pane, its lines joined, holds TEXT; blanks are
# left out of both, as a blank at a line's end is lost where the console breaks the line.
wait_joined() {
    local i
    for ((i = 0; i < $3 * 20; i++)); do
        capture_joined "$1" | tr -d ' ' | grep -qF -- "${2// /}" && return 0
        sleep 0.05
    done
    return 1
}
case_silent_print_server() {
    local interrupt=$1 win server_pid i started took pid
    win=$(folder "silent-server-$interrupt")
    "$sample" --seed 5 --entries 30 --empty 0 "$win/BRIXEL.FON" >/dev/null
    rm -f "$work/silent.port"
    silent_server "$work/silent.port"; server_pid=$!
    for ((i = 0; i < 50; i++)); do [[ -s $work/silent.port ]] && break; sleep 0.1; done
    start w "$win" windows "PHONSORT_LPT1=spool:Office" "CUPS_SERVER=127.0.0.1:$(cat "$work/silent.port")"
    if wait_text w 9 "$menu_prompt" && keys w n && wait_text w 17 "$hardcopy" && keys w y &&
        wait_text w 18 "$printer_prompt"; then
        started=$(date +%s%N)
        keys w Enter
        if [[ $interrupt == hangup ]]; then
            sleep 2
            pid=$(windows_pid w)
            started=$(date +%s%N)
            tmux_cmd kill-session -t w   # the pane's terminal hangs up
            ended_after_hangup "$pid" && took=$((($(date +%s%N) - started) / 1000000)) &&
                echo "silent print server, hangup: ended after $took ms" && ok
            kill "$server_pid" 2>/dev/null
            return 0
        elif [[ $interrupt == break ]]; then
            sleep 2
            ! capture w | grep -qxF '*Break*' || fail "a break before the break key"
            [[ ! -e $work/w.status ]] || fail "the run ended before the break key"
            started=$(date +%s%N)
            keys w C-c
            wait_joined w 'phonsort: printer Office: the request to the print spooler was abandoned by the break key' 5 &&
                took=$((($(date +%s%N) - started) / 1000000))
        else
            wait_joined w 'phonsort: printer Office: the print spooler did not answer in 5 s' 15 &&
                took=$((($(date +%s%N) - started) / 1000000))
        fi
        if [[ -z ${took:-} ]]; then
            capture w >&2
            fail "no reason line"
        else
            echo "silent print server, $interrupt: the reason after $took ms"
            # The wait's own bound, with a tmux poll's and Wine's slack.
            if [[ $interrupt == break ]] && ((took > 1500)); then fail "the break took $took ms"
            elif [[ $interrupt != break ]] && ((took < 4500 || took > 8000)); then fail "the wait took $took ms"
            elif [[ $interrupt == break ]] && ! capture w | grep -qxF '*Break*'; then fail "no *Break*"
            elif wait_exit w 10 && [[ $exit_code == 0 ]]; then ok
            else fail "exit status ${exit_code:-none}"
            fi
        fi
    fi
    tmux_cmd kill-session -t w
    kill "$server_pid" 2>/dev/null
}

# The cases, in the order they run: NAME|FUNCTION ARGUMENTS...
e2e_cases=(
    'start-up screen|case_startup_screen_and_menu_echo'
    'sort reverse by n|sort_case reverse n --order reverse-name'
    'sort reverse by t|sort_case reverse t --order reverse-name'
    'sort seed7 by n|sort_case seed7 n --seed 7 --entries 60 --empty 20'
    'sort seed7 by t|sort_case seed7 t --seed 7 --entries 60 --empty 20'
    'sort full by n|sort_case full n --seed 11 --entries 200 --empty 0'
    'listing to path|listing_case path'
    'listing to lpt1|listing_case lpt1'
    'listing to missing|listing_case missing'
    'printer "none " (the blank cmd keeps before &)|printer_word --batch "set PHONSORT_LPT1=none & @EXE@" "$no_port_by_none"'
    'printer "none " in a batch line|printer_word --batch "set PHONSORT_LPT1=none " "$no_port_by_none"'
    'printer NONE|printer_word NONE "$no_port_by_none"'
    'printer None|printer_word None "$no_port_by_none"'
    'printer " none" (a leading blank)|printer_word " none" "$no_port_by_none"'
    'printer "\"none\"" (in quotes)|printer_word "\"none\"" "$no_port_by_none"'
    'printer "spool " (a trailing blank)|printer_word "spool " "$no_default_printer"'
    'printer SPOOL|printer_word SPOOL "$no_default_printer"'
    'printer path with a trailing blank|printer_path_in_folder "" "\\listing.txt " listing.txt'
    'printer path with a leading blank|printer_path_in_folder " " "\\listing.txt" listing.txt'
    'printer path with trailing dots and blanks|printer_path_in_folder "" "\\listing.txt. ." listing.txt'
    'printer path in quotes (set PHONSORT_LPT1="...")|printer_batch_in_folder "set PHONSORT_LPT1=\"" "\\My Files\\listing.txt\"" "My Files/listing.txt"'
    'printer path in quoted set (set "PHONSORT_LPT1=...")|printer_batch_in_folder "set \"PHONSORT_LPT1=" "\\My Files\\listing.txt\"" "My Files/listing.txt"'
    'printer "lpt1 "|printer_lpt1_spelled "lpt1 "'
    'printer NUL discards with a line|printer_nul NUL'
    'printer "nul " discards with a line|printer_nul "nul "'
    'printer settings that are no printer|case_not_printers'
    'break key during a blocked printer write|case_break_during_blocked_write'
    'terminal closed during a blocked printer write|case_hangup_during_blocked_write'
    'no printer setting and no printer|case_no_printer_setting'
    'a silent print server: the spooler waited for 5 s|case_silent_print_server deadline'
    'a silent print server: the break key ends the wait|case_silent_print_server break'
    'a silent print server: the terminal closed ends the run|case_silent_print_server hangup'
    'write-protected file|case_write_protected'
    'file held by another phonsort|case_file_held'
    "the lock's holder named while another phonsort looks|case_lock_holder_looked_at"
    'file held by the linux program, refused to the windows program|cross_lock_case linux windows'
    'file held by the windows program, refused to the linux program|cross_lock_case windows linux'
    'journal with two names|case_journal_two_names'
    'break key during the sort|interrupted_sorts break break_key_cut 0 0.05 0.2'
    'kill during the rewrite, then a run|interrupted_sorts kill kill_cut 0.1 0.3 0.6'
    'terminal closed during the rewrite, then a run|interrupted_sorts hangup hangup_cut 0.1 0.4'
    'journals across systems|case_journals_across_systems'
    'through a symbolic link, killed in the rewrite, mended on the real name|case_link_killed_mended'
    "the journal's folder moved during the rewrite|case_folder_moved"
    'links that lead to no file|case_links_to_no_file'
    'a file with two names is refused|case_two_names'
    'the journal through a linked folder is no printer|case_journal_through_linked_folder'
    'names in any language|case_names_in_any_language'
    'help switches in any case|case_help_switches'
    '*Break* in a console of its own waits for the closing key|case_break_waits_for_closing_key'
    'brixel.fon sorted in place|case_small_letters_sorted_in_place'
    'brixel.fon killed on windows, mended on linux|case_small_letters_killed_mended_on_linux'
    'two names in other capitals refused|case_two_names_in_other_capitals'
    'CPU at the menu|case_cpu_at_menu'
    'small shared console|case_small_shared_console'
    'keys wait while the console is too small|case_keys_wait_small'
    'shared console: no wait for a closing key|case_shared_console_no_key'
    'no console|case_no_console'
    'tone|case_tone'
)
