#!/usr/bin/env bash
# `make run` as a newcomer meets it: scripts/run-sample.sh in a real terminal. After
# phonsort has cleared the screen, the terminal must still say where the sample folder is,
# whether BRIXEL.FON was sorted, and where the listing went; the listing must be there.
set -Eeuo pipefail
# Tools such as lpadmin and cupsd live in /usr/sbin, outside a normal user's PATH; and a
# command that fails says what it was before the script ends.
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

source_dir=${SOURCE_DIR:?}
build=${BUILD_DIR:?}
command -v tmux >/dev/null || { echo "FAIL: tmux is missing (scripts/install-deps.sh test installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-run-sample.XXXXXX")
tmux_socket=$work/tmux.sock
source "$source_dir/tests/shared/tmux.sh"
trap 'tmux_stop; rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    [[ -z ${screen:-} ]] || printf -- '--- screen\n%s\n' "$screen" >&2
    exit 1
}

# The screen read as one line without blanks, so that a folder name wrapped at the pane's
# edge (a long TMPDIR) reads whole; holds TEXT (its blanks left out too)?
shown_flat() { local text=$1; [[ $(tr -d ' \n' <<<"$screen") == *"${text// /}"* ]]; }
wait_for() { tmux_wait "$session" "$1" 30 || fail "$session: waited 30 s for \"$1\""; }

# Starts run-sample.sh in its own pane; $1 names the session, the rest is the environment.
session=
start() {
    session=$1
    shift
    mkdir -p "$work/$session"
    tmux_start "$session" \
        "env -u PHONSORT_LPT1 $* PHONSORT_SAMPLE_DIR='$work/$session/sample' PS1='run-sample\$ ' bash --norc --noprofile -i"
    wait_for 'run-sample$'
    tmux_keys "$session" "clear; '$source_dir/scripts/run-sample.sh' '$build'; echo \"status=\$?\"" Enter
    wait_for 'E(xit to DOS) ?'
}

sample=$work/sorted/sample
start sorted
tmux_keys sorted n
wait_for 'Do you want hardcopy output ?'
tmux_keys sorted y
wait_for 'Place printer at top of form'
tmux_keys sorted x
wait_for 'status=0'
shown_flat "The sample folder is $sample BRIXEL.FON" || fail "the folder is not named after the run"
[[ $screen == *"BRIXEL.FON was sorted and rewritten in place."* ]] || fail "the sort is not reported"
shown_flat "The listing was printed to the file $sample/LISTING.PRN (" || fail "the listing is not reported"
[[ -s $sample/LISTING.PRN ]] || fail "no listing in $sample/LISTING.PRN"
grep -q $'\f' "$sample/LISTING.PRN" || fail "the listing has no page end"
[[ $(find "$sample" -mindepth 1 | sort) == "$sample/BRIXEL.FON"$'\n'"$sample/LISTING.PRN" ]] ||
    fail "the sample folder holds more than the directory and the listing: $(ls -A "$sample")"

# Leaving at the menu: nothing sorted, nothing printed, and the run still says where.
sample=$work/left/sample
start left
tmux_keys left e
wait_for 'status=0'
shown_flat "The sample folder is $sample BRIXEL.FON" || fail "the folder is not named after leaving"
[[ $screen == *"BRIXEL.FON is as it was"* ]] || fail "leaving is reported as a change"
[[ $screen == *"No listing was printed"* ]] || fail "leaving is reported as a listing"
[[ ! -e $sample/LISTING.PRN ]] || fail "leaving made a listing"

# A printer the user chose is kept, and the break key (Ctrl+C, SIGINT to the whole
# foreground group) does not end the script before its report.
sample=$work/chosen/sample
start chosen "PHONSORT_LPT1='$work/chosen/mine.prn'"
tmux_keys chosen C-c
tmux_keys chosen t
wait_for 'Do you want hardcopy output ?'
tmux_keys chosen y
wait_for 'Place printer at top of form'
tmux_keys chosen x
wait_for 'status=0'
shown_flat "The listing was printed to the file $work/chosen/mine.prn (" || fail "the chosen printer file is not reported"
[[ -s $work/chosen/mine.prn && ! -e $sample/LISTING.PRN ]] || fail "the listing did not go to the chosen file"

# Without a terminal phonsort refuses to start; an empty PHONSORT_LPT1 and a folder name
# with blanks and quotes must still give the report, not a shell error.
odd="$work/odd folder 'x'"
status=0
PHONSORT_LPT1= PHONSORT_SAMPLE_DIR=$odd "$source_dir/scripts/run-sample.sh" "$build" </dev/null >"$work/odd.out" 2>&1 || status=$?
[[ $status -eq 1 ]] || fail "without a terminal the script ended with $status: $(cat "$work/odd.out")"
grep -qxF "    $odd" "$work/odd.out" && grep -q "BRIXEL.FON is as it was" "$work/odd.out" &&
    grep -q "went to PHONSORT_LPT1=\.$" "$work/odd.out" || fail "no report without a terminal: $(cat "$work/odd.out")"
! grep -q realpath "$work/odd.out" || fail "the script failed on an empty PHONSORT_LPT1: $(cat "$work/odd.out")"

echo "run-sample: the folder, the sort and the listing are reported after the screen is cleared"
