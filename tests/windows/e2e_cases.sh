# The cases of the Windows end-to-end runs (e2e.sh is their driver): one function or one
# call each, and the table at the end that names them in the order they run. Sourced by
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

# --- Listings: to a path and to LPT1 through dosdevices, against the Linux listing.
listing_case() {
    local how=$1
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

# --- Printer settings that are no printer: the console by its names and by a name Windows
# takes for it (the handle tells), the directory file by other names (a path through the parent
# folder, a symbolic link: a hard link would stop the run, a file of two names is not
# rewritten) and a stream of it, its journal.
# Each gets the printer message and, once the screen is given back, the reason on the error
# stream; nothing is written to the screen or the file, and no journal is made. All at once.
case_not_printers() {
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
}

# --- A printer that takes nothing (a pipe with 4 KiB of room that nobody reads, behind LPT1):
# the break key gives the blocked write up at once and the run ends as the Linux program's
# does; closing the terminal during the blocked write ends the program too.
hold_pipe() { perl -e 'open(my $f, "+<", $ARGV[0]) or die; fcntl($f, 1031, 4096) or die; sleep 120' "$1" & }

case_break_during_blocked_write() {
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
    kill "$win_holder" "$lin_holder" 2>/dev/null
    rm -f "$WINEPREFIX/dosdevices/lpt1"
}

case_hangup_during_blocked_write() {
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
    kill "$hangup_holder" 2>/dev/null
    rm -f "$WINEPREFIX/dosdevices/lpt1"
}

# --- PHONSORT_LPT1 unset and no printer installed (Wine's prefix has none): no printer,
# the run as the Linux program's with no printer at all.
case_no_printer_setting() {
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
}

# --- The file message for a write-protected file and for one a running phonsort holds.
case_write_protected() {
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
        skip "need ${protect[*]} to make the file read-only, which fails here: $protect_error"
    fi
}

case_file_held() {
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
}

# --- Another phonsort looking at who holds the lock just as a run takes it holds, for a moment,
# the bytes the run tells its process id by: the run waits for them, and the next run that
# finds the file held still names the holder.
case_lock_holder_looked_at() {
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
}

# --- Under Wine the Linux and the Windows program lock each other out too: each, finding
# the file held by the other, gets the file message and leaves the file as the other made it.
cross_lock_case() {
    local holder=$1 refused=$2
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

# --- A journal with a second name is not trusted, as on Linux: the file message, the reason
# after the screen, and the file and the journal as they were.
case_journal_two_names() {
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
}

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
# next_run_sorts FOLDER KIND: the next sort there plays back whatever journal was left,
# saying so in a line, and makes the sorted file, the journal gone.
next_run_sorts() {
    local folder=$1 kind=$2
    allowed_line="BRIXEL.FON-journal was played back"
    sort_run w "$folder" "$kind" || { allowed_line=; return 1; }
    allowed_line=
    cmp -s "$folder/BRIXEL.FON" "$work/new.fon" || { fail "the next sort did not make the sorted file"; return 1; }
    [[ ! -e $folder/BRIXEL.FON-journal ]] || { fail "the journal is still there after the next run"; return 1; }
}

# reference_files: the old file and the Linux program's sorted one, made once, for the
# cases that cut a sort short.
reference_files() {
    [[ -e $work/new.fon ]] && return 0
    local saved=$current
    current="reference sort"
    reference=$(folder reference)
    "$sample" --order reverse-name "$reference/BRIXEL.FON" >/dev/null
    cp "$reference/BRIXEL.FON" "$work/old.fon"
    sort_run l "$reference" linux || { current=$saved; return 1; }
    cp "$reference/BRIXEL.FON" "$work/new.fon"
    tmux_cmd kill-session -t l
    current=$saved
}

# interrupted_sorts PREFIX CHECK DELAY...: for each delay, a sort of the old file in the
# folder PREFIX-DELAY, cut into after that delay by CHECK FOLDER, which then checks what
# is left. Ok when every one passes.
interrupted_sorts() {
    local prefix=$1 check=$2 delay win
    shift 2
    reference_files || return 0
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

# --- A journal left by a run killed in the rewrite (strace kills it at a write) is byte for
# byte the other system's, and the other system plays it back before it sorts.
cross_case() {
    local killed=$1 next=$2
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

case_journals_across_systems() {
    reference_files || return 0
    if command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null; then
        current="killed on linux in the rewrite, played back on windows"
        cross_case linux windows
        current="killed on windows in the rewrite, played back on linux"
        cross_case windows linux
        current="the journals of both systems"
        same_files "$work/journal-from-linux" "$work/journal-from-windows" && ok
    else
        skip "strace cannot trace here"
    fi
}

# --- Through a symbolic link: the journal lies beside the file it leads to, as on Linux. A
# run through the link killed in the rewrite is mended by the next run on the real name.
case_link_killed_mended() {
    reference_files || return 0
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
        skip "strace cannot trace here"
    fi
}

# --- The folder held through the run, moved all the same by a program that ignores its share
# mode (a Linux one), with another folder of the same name put in its place while strace holds
# the rewrite: the journal is not removed through the old path, so the run says so and puts the
# old entries back. The moved folder then holds the old file and its journal, the new one is
# untouched, and the next run in the moved folder sorts.
case_folder_moved() {
    reference_files || return 0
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
        skip "strace cannot trace here"
    fi
}

# --- A link that leads nowhere makes no file there, and one that leads to a folder opens
# nothing: the file message and the reason, and the link as it was.
case_links_to_no_file() {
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
}

# --- A file with two names (a hard link) is not rewritten through either: the file message,
# the reason after the screen, the file as it was.
case_two_names() {
    reference_files || return 0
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
}

# --- A printer path naming the journal beside the file a link leads to, through a linked
# folder: refused, and no journal is made.
case_journal_through_linked_folder() {
    reference_files || return 0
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

# --- Printer settings as cmd gives them: a word in any case and with blanks around it, a
# value in quotes, a path with a blank after it. Each reaches the printer it names, and no
# file is made under the spelling.
# spelled_run SETTING|--batch LINE: a listing run in a fresh folder, with PHONSORT_LPT1 set
# to SETTING, or set by a batch file's LINE; the folder in $spelled.
spelled=
spelled_run() {
    spelled=$(folder "spelled-$((passed + failures))")
    "$sample" --seed 5 --entries 12 --empty 3 "$spelled/BRIXEL.FON" >/dev/null
    mkdir "$spelled/My Files"
    if [[ $1 == --batch ]]; then
        batch_line=$2
        print_run w "$spelled" windows-batch
    else
        print_run w "$spelled" windows "PHONSORT_LPT1=$1"
    fi
}
# only_the_directory_file: nothing else was made in the run's folder.
only_the_directory_file() {
    local made
    made=$(cd "$spelled" && find . -type f ! -name BRIXEL.FON)
    [[ -z $made ]] || { fail "a file was made: $(tr '\n' ' ' <<<"$made")"; return 1; }
}
# printer_word SETTING|--batch LINE REASON: the run ends with the printer message and the
# reason that word gives, and makes no file.
printer_word() {
    local reason=${*: -1}
    spelled_run "${@:1:$#-1}" || return 0
    capture w | sed -n 20p | grep -qF "$printer_trouble" || { capture w >&2; fail "no printer message"; return 0; }
    capture_joined w | grep -qF -- "$reason" || { capture w >&2; fail "no reason \"$reason\""; return 0; }
    only_the_directory_file && ok
}
# printer_path SETTING|--batch LINE FILE: the listing reaches FILE (a path below the run's
# folder), and no other file is made.
printer_path() {
    local file=${*: -1}
    spelled_run "${@:1:$#-1}" || return 0
    ! capture w | grep -qF "$printer_trouble" || { capture w >&2; fail "the printer message"; return 0; }
    [[ -s $spelled/$file ]] || { ls -AR "$spelled" >&2; fail "no listing in $file"; return 0; }
    [[ $(find "$spelled" -type f | wc -l) == 2 ]] || { ls -AR "$spelled" >&2; fail "another file was made"; return 0; }
    ok
}
# The run's folder as Windows names it, for a path in a setting.
spelled_folder() { local path=$work/spelled-$((passed + failures)); echo "Z:${path//\//\\}"; }
# printer_path_in_folder SETTING_BEFORE SETTING_AFTER FILE: printer_path with the run's
# folder between the two parts of the setting.
printer_path_in_folder() {
    printer_path "$1$(spelled_folder)$2" "$3"
}
printer_batch_in_folder() {
    printer_path --batch "$1$(spelled_folder)$2" "$3"
}
# Wine's LPT1 led to a file by dosdevices: "lpt1 " reaches it as LPT1 does.
printer_lpt1_spelled() {
    local setting=$1 printed=$work/lpt1-spelled.out
    : >"$printed"
    ln -sfn "$printed" "$WINEPREFIX/dosdevices/lpt1"
    spelled_run "$setting"
    local ran=$?
    rm -f "$WINEPREFIX/dosdevices/lpt1"
    ((ran == 0)) || return 0
    [[ -s $printed ]] || { capture w >&2; fail "nothing reached LPT1"; return 0; }
    only_the_directory_file && ok
}
# NUL takes the listing and keeps none: a line after the run says so, and a console of the
# program's own waits for it to be read.
printer_nul() {
    spelled_run "$1" || return 0
    ((closing_key)) || { fail "no closing key after the line"; return 0; }
    capture_joined w | grep -qF "phonsort: printer $(echo "$1" | sed 's/ *$//'): the listing was discarded" ||
        { capture w >&2; fail "no line saying the listing was discarded"; return 0; }
    only_the_directory_file && ok
}
no_port_by_none='phonsort: no first printer port: PHONSORT_LPT1 is "none"'
no_default_printer='phonsort: the default printer: there is none'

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

# --- A directory in any case under Wine, on a disk that keeps case: brixel.fon is sorted in
# place with a line saying so, a journal left by a Windows run killed on it is
# brixel.fon-journal and the Linux program mends it, and two names in other capitals are
# refused.
case_small_letters_sorted_in_place() {
    reference_files || return 0
    local win
    win=$(folder small-letters)
    cp "$work/old.fon" "$win/brixel.fon"
    start_sort w "$win" windows || return 0
    wait_text w 17 "$hardcopy" || return 0
    keys w n
    wait_exit w || return 0
    ((closing_key)) || { fail "no closing key after the line"; return 0; }
    capture_joined w | grep -qF 'phonsort: BRIXEL.FON was found as brixel.fon, the same name in other capitals' ||
        { capture w >&2; fail "no line naming brixel.fon"; return 0; }
    same_files "$win/brixel.fon" "$work/new.fon" || return 0
    [[ $(ls -A "$win") == brixel.fon ]] || { fail "another file was made: $(ls -A "$win" | tr '\n' ' ')"; return 0; }
    ok
}
case_small_letters_killed_mended_on_linux() {
    strace_works || { skip "strace cannot trace here"; return 0; }
    reference_files || return 0
    local win
    win=$(folder small-letters-killed)
    cp "$work/old.fon" "$win/brixel.fon"
    wrapper=(strace -f -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=SIGKILL:when=60)
    start_sort w "$win" windows
    local started=$?
    wrapper=()
    ((started == 0)) || return 0
    wait_exit w || return 0
    [[ $exit_code == 137 ]] || { fail "not killed (status $exit_code)"; return 0; }
    [[ -e $win/brixel.fon-journal && ! -e $win/BRIXEL.FON-journal ]] ||
        { ls -A "$win" >&2; fail "the journal is not brixel.fon-journal"; return 0; }
    tmux_cmd kill-session -t w
    sort_run l "$win" linux || return 0
    same_files "$win/brixel.fon" "$work/new.fon" || return 0
    [[ $(ls -A "$win") == brixel.fon ]] || { fail "left: $(ls -A "$win" | tr '\n' ' ')"; return 0; }
    ok
}
case_two_names_in_other_capitals() {
    local win
    win=$(folder two-capitals)
    "$sample" --seed 3 "$win/brixel.fon" >/dev/null
    "$sample" --seed 4 "$win/Brixel.Fon" >/dev/null
    cp "$win/brixel.fon" "$work/two-capitals.small"
    start_sort w "$win" windows || return 0
    wait_text w 20 "$file_trouble" || return 0
    wait_exit w || return 0
    capture_joined w | grep -qF 'and 2 names there differ from it only in capitals: Brixel.Fon and brixel.fon' ||
        { capture w >&2; fail "the reason does not name both"; return 0; }
    same_files "$win/brixel.fon" "$work/two-capitals.small" && [[ ! -e $win/BRIXEL.FON ]] && ok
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
