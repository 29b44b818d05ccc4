# The Windows end-to-end runs' cases of the directory file (e2e.sh is their driver, the
# table in e2e_cases.sh names them): its lock, its journal, a run cut short, links, names
# and folders moved. Sourced by e2e.sh, whose words (start, wait_text, wait_exit, ok, fail,
# skip...) they use.
# shellcheck shell=bash disable=SC2154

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
