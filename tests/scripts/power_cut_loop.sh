#!/usr/bin/env bash
# A power cut on a real kernel and a real file system: BRIXEL.FON on ext4 in a loop
# device, a sort killed (strace) at a chosen call, and the block device copied as it is.
# The copy holds what ext4 had handed to its disk, flushed or written back, and none of what
# still sat in the page cache: the disk a power cut would leave then. The kernel writes a
# file's pages back when it likes, so each cut is tried three ways: the disk copied at once,
# after the first page of the file was written back (a mixed file), and after all of it.
# Mounted anew (ext4 replays its own journal), the copy must hold the old or the new file,
# the next run must leave no journal, and a second run must sort it.
# Needs root (losetup, mount), mkfs.ext4, strace, tmux and python3; says "skipped" without them.
set -euo pipefail

binary=${PHONSORT_BINARY:?}
sample_tool=${SAMPLE_TOOL:?}

skip() {
    echo "skipped: $*"
    exit 0
}
[[ $(id -u) == 0 ]] || skip "a loop device and a mount need root"
for tool in losetup mkfs.ext4 mount strace tmux python3; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/power20-power-cut.XXXXXX")
tmux_socket=$work/tmux.sock
source "$(dirname "$0")/../shared/tmux.sh"
loops=()
mounts=()
cleanup() {
    tmux_stop
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        [[ -z ${mounts[i]} ]] || umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true
    done
    # Only the loop devices attached here and not yet detached: a number given back may be
    # another program's by now.
    for loop in "${loops[@]}"; do [[ -z $loop ]] || losetup -d "$loop" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    [[ -z ${screen:-} ]] || printf -- '--- screen\n%s\n' "$screen" >&2
    exit 1
}

# Attaches an image to a free loop device and mounts it at the given folder.
attach() {
    local image=$1 at=$2 loop
    loop=$(losetup -f --show "$image") || skip "no loop device can be attached here"
    loops+=("$loop")
    mkdir -p "$at"
    mount -t ext4 "$loop" "$at" || skip "an ext4 image cannot be mounted here"
    mounts+=("$at")
    attached=$loop
}
detach() {
    local at=$1 loop=$2
    local i
    umount "$at"
    for i in "${!mounts[@]}"; do [[ ${mounts[i]} != "$at" ]] || mounts[i]=; done
    losetup -d "$loop"
    for i in "${!loops[@]}"; do [[ ${loops[i]} != "$loop" ]] || loops[i]=; done
}

wait_for() {
    local session=$1 text=$2
    tmux_wait "$session" "$text" 10 "$work/$session.status" && return 0
    [[ -e $work/$session.status ]] && return 1
    fail "$session: waited 10 s for \"$text\""
}
# run_sort SESSION FOLDER [STRACE-INJECTION]: a sort by name in FOLDER, killed by strace
# where the injection says. Leaves the exit status in $work/SESSION.status.
run_sort() {
    local session=$1 folder=$2 inject=${3:-}
    local wrapper=
    [[ -z $inject ]] || wrapper="strace -qq -o /dev/null -e trace=${inject%%:*} -e inject=$inject"
    rm -f "$work/$session.status"
    tmux_start "$session" \
        "cd '$folder' && env TERM=xterm $wrapper '$binary'; echo \$? >'$work/$session.status'; sleep 30"
    if wait_for "$session" 'E(xit to DOS) ?'; then
        tmux_keys "$session" n
        if wait_for "$session" 'Do you want hardcopy output ?'; then
            tmux_keys "$session" n
        fi
    fi
    for _ in $(seq 200); do
        [[ -e $work/$session.status ]] && break
        sleep 0.05
    done
    [[ -e $work/$session.status ]] || fail "$session: the run did not end"
    tmux_screen "$session"
    tmux_cmd kill-session -t "$session"
}

# The old file and the sorted one, from a run on a plain folder.
mkdir "$work/reference"
"$sample_tool" --order reverse-name "$work/reference/BRIXEL.FON" >/dev/null
cp "$work/reference/BRIXEL.FON" "$work/old.fon"
run_sort reference "$work/reference"
[[ $(cat "$work/reference.status") == 0 ]] || fail "the reference sort failed"
cp "$work/reference/BRIXEL.FON" "$work/new.fon"
cmp -s "$work/old.fon" "$work/new.fon" && fail "the sample sorts to itself"

# Where the sort is cut (strace injections, counted per system call): half-way through the
# records first (the cut a program without a journal fails on, whatever else it calls), then
# before the journal's write, before its flush, before the folder's flush, at the first
# record, before the file's flush, at the journal's removal (the commit) and at the folder's
# flush after it.
cuts=(
    "pwrite64:signal=SIGKILL:when=101"
    "pwrite64:signal=SIGKILL:when=1"
    "fsync:signal=SIGKILL:when=1"
    "fsync:signal=SIGKILL:when=2"
    "pwrite64:signal=SIGKILL:when=2"
    "fsync:signal=SIGKILL:when=3"
    "unlinkat:signal=SIGKILL:when=1"
    "fsync:signal=SIGKILL:when=4"
)
# write_back HOW FILE: what the kernel may have written back of the file's dirty pages by
# the time the power goes: nothing ("at-once"), its first page ("part") or all of it ("all").
write_back() {
    case $1 in
    at-once) ;;
    part)
        python3 -c '
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
fd = os.open(sys.argv[1], os.O_RDONLY)
# SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
if libc.sync_file_range(fd, 0, 4096, 7) != 0:
    sys.exit("sync_file_range: " + os.strerror(ctypes.get_errno()))
' "$2"
        ;;
    all) sync -d "$2" ;;
    esac
}

truncate -s 32M "$work/disk.img"
mkfs.ext4 -q -F "$work/disk.img"
attach "$work/disk.img" "$work/disk"
disk_loop=$attached
tried=0
mixed=0
for cut in "${cuts[@]}"; do
  for how in at-once part all; do
    folder=$work/disk/cut-$tried
    mkdir "$folder"
    cp "$work/old.fon" "$folder/BRIXEL.FON"
    # The old file has long been on the disk.
    sync -f "$folder/BRIXEL.FON"
    sync "$folder"
    run_sort cut "$folder" "$cut"
    [[ $(cat "$work/cut.status") == 137 ]] || fail "$cut: the sort was not killed ($(cat "$work/cut.status"))"
    [[ ! -e $folder/BRIXEL.FON ]] || write_back "$how" "$folder/BRIXEL.FON"
    # The power goes: the disk as it is now, while the page cache still holds the rest.
    dd if="$disk_loop" of="$work/after.img" bs=1M iflag=direct status=none
    attach "$work/after.img" "$work/after"
    after_loop=$attached
    after=$work/after/cut-$tried
    found=missing
    if [[ -e $after/BRIXEL.FON ]]; then
        found=mixed
        cmp -s "$after/BRIXEL.FON" "$work/old.fon" && found=old
        cmp -s "$after/BRIXEL.FON" "$work/new.fon" && found=new
    fi
    journal=none
    [[ ! -e $after/BRIXEL.FON-journal ]] || journal="$(stat -c %s "$after/BRIXEL.FON-journal") bytes"
    echo "cut at $cut, written back: $how: the disk held the $found file, journal: $journal"
    [[ $found != mixed ]] || mixed=$((mixed + 1))
    [[ $found == old || $found == new || $journal != none ]] || fail "$cut ($how): a $found file and no journal to mend it"
    run_sort next "$after"
    [[ $(cat "$work/next.status") == 0 ]] || fail "$cut ($how): the next run failed"
    [[ ! -e $after/BRIXEL.FON-journal ]] || fail "$cut ($how): a journal left after the next run"
    [[ $screen != *"Trouble with BRIXEL.FON file."* ]] || fail "$cut ($how): the next run showed the file message"
    cmp -s "$after/BRIXEL.FON" "$work/new.fon" || fail "$cut ($how): the next run did not sort the file"
    detach "$work/after" "$after_loop"
    tried=$((tried + 1))
  done
done
# Without a disk holding a mixed file, a program with no journal would pass as well.
[[ $mixed -gt 0 ]] || fail "no cut left a mixed file on the disk: the check cannot tell a journal from none"
echo "ok: $tried power cuts on ext4 in a loop device (each cut copied at once, after part and after all of the file was written back), each mended by the next run"
