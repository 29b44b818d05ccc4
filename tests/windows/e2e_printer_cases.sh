# The Windows end-to-end runs' cases of the printer (e2e.sh is their driver, the table in
# e2e_cases.sh names them): listings, settings that are no printer or name one in the ways
# cmd spells them, and a printer that takes nothing. Sourced by e2e.sh, whose words (start,
# wait_text, wait_exit, ok, fail, skip...) they use.
# shellcheck shell=bash disable=SC2154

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
