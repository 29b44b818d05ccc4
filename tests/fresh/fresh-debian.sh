#!/usr/bin/env bash
# A newcomer's first hour, replayed on a fresh Debian 12: a debootstrap minbase root with
# git, make and sudo only, a clone of this repository (its committed HEAD) in the home of
# two normal users, one with passwordless sudo and one without any sudo rights. Each runs
# `make run` up to phonsort's menu (driven in tmux, as a person would) and `make test`,
# and the script reports how long each step took. Not part of `make test`: it downloads
# Debian from the mirror this machine's apt uses, and `make test` then installs every test
# package into the root (a few GB, most of an hour on a slow line).
#
#   sudo tests/fresh/fresh-debian.sh [--root DIR] [--keep] [--only-run]
#     --root DIR   where the root is made (default /var/tmp/phonsort-fresh-debian); an
#                  existing root there is used as it is, without a new debootstrap
#     --keep       leave the root in place at the end (it is removed otherwise)
#     --only-run   the users' `make run` only, no `make test`
# Needs root, debootstrap and tmux on this machine. The run's output is kept in
# DIR.log/ (one file a step).
set -euo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

root=/var/tmp/phonsort-fresh-debian
keep=0 only_run=0
while [[ $# -gt 0 ]]; do
    case $1 in
        --root) root=${2:?--root needs a folder}; shift 2 ;;
        --keep) keep=1; shift ;;
        --only-run) only_run=1; shift ;;
        *) echo "usage: $0 [--root DIR] [--keep] [--only-run]" >&2; exit 2 ;;
    esac
done
if [[ $(id -u) -ne 0 ]]; then
    echo "fresh-debian.sh: debootstrap and chroot need root; run: sudo $0 $*" >&2
    exit 2
fi
for tool in debootstrap tmux git; do
    command -v "$tool" >/dev/null || { echo "fresh-debian.sh: $tool is missing; as root, run: apt-get install -y $tool" >&2; exit 2; }
done
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
logs=$root.log
mkdir -p "$logs"

# The mirror that apt uses here (deb822 sources first, then the one-line form).
mirror=$(grep -hs '^URIs:' /etc/apt/sources.list.d/debian.sources | awk '{print $2}' | grep -v security | head -n1 || true)
[[ -n $mirror ]] || mirror=$(grep -hs '^deb ' /etc/apt/sources.list | awk '{print $2}' | grep -v security | head -n1 || true)
[[ -n $mirror ]] || mirror=http://deb.debian.org/debian

users=(phonsort-fresh-sudo phonsort-fresh-nosudo)
tmux_socket=/tmp/phonsort-fresh-debian.$$.tmux
mounted=()
finish() {
    local status=$?
    tmux -S "$tmux_socket" kill-server 2>/dev/null || true
    rm -f "$tmux_socket"
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -l "${mounted[i]}" 2>/dev/null || echo "fresh-debian.sh: could not unmount ${mounted[i]}" >&2
    done
    if [[ $keep -eq 0 && $status -eq 0 ]]; then
        rm -rf --one-file-system "$root"
    elif [[ -d $root ]]; then
        echo "The root stays in $root (remove it with: rm -rf --one-file-system $root)"
    fi
    exit "$status"
}
trap finish EXIT

timings=()
# timed NAME COMMAND...: runs the command with its output in the step's log, and notes the time.
timed() {
    local name=$1 started status=0
    shift
    started=$(date +%s.%N)
    "$@" >"$logs/$name.log" 2>&1 || status=$?
    local took
    took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    timings+=("$(printf '%-34s %8s s   exit %s' "$name" "$took" "$status")")
    echo "${timings[-1]}   (log: $logs/$name.log)"
    return "$status"
}

if [[ ! -x $root/usr/bin/make ]]; then
    echo "Making a Debian 12 minbase root in $root from $mirror"
    rm -rf --one-file-system "$root"
    if ! timed debootstrap debootstrap --variant=minbase --include=git,make,sudo bookworm "$root" "$mirror"; then
        echo "fresh-debian.sh: debootstrap failed; the end of its log:" >&2
        tail -n 30 "$logs/debootstrap.log" >&2
        exit 1
    fi
    # The same suites as a fresh install: the release, its updates and the security archive.
    cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
# As an installed system has it: its own name resolves (sudo looks it up).
grep -qw "$(hostname)" "$root/etc/hosts" 2>/dev/null || echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts"

# What a real machine has mounted: /proc, /sys, the terminals, and a tmpfs on /dev/shm
# (POSIX semaphores and shared memory, which faketime needs, live there).
bind_mount() {  # bind_mount TYPE SOURCE TARGET [OPTIONS]
    [[ -e $root$3 ]] || mkdir -p "$root$3"
    if [[ $1 == bind ]]; then
        mount --bind "$2" "$root$3"
    else
        mount -t "$1" ${4:+-o "$4"} "$2" "$root$3"
    fi
    mounted+=("$root$3")
}
bind_mount proc proc /proc
bind_mount sysfs sys /sys
bind_mount tmpfs tmpfs /dev/shm mode=1777
# Terminals of its own: a devpts instance that anyone may open pseudo-terminals in, as
# on a booted system (/dev/ptmx, the device debootstrap made, opens the one at dev/pts).
bind_mount devpts devpts /dev/pts newinstance,ptmxmode=0666,mode=0620,gid=5
[[ -c $root/dev/ptmx ]] || { rm -f "$root/dev/ptmx"; ln -s pts/ptmx "$root/dev/ptmx"; }
for node in null zero full random urandom tty; do
    [[ -c $root/dev/$node ]] || { rm -f "$root/dev/$node"; touch "$root/dev/$node"; bind_mount bind "/dev/$node" "/dev/$node"; }
done
[[ -e $root/dev/fd ]] || ln -s /proc/self/fd "$root/dev/fd"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# as USER COMMAND: a login shell of USER in the root (the PATH a normal user gets on Debian).
as() { in_root /usr/sbin/runuser -l "$1" -c "$2"; }

for user in "${users[@]}"; do
    if ! in_root id "$user" >/dev/null 2>&1; then
        in_root useradd -m -s /bin/bash "$user"
    fi
    in_root rm -rf "/home/$user/phonsort"
    git clone -q "$source_dir" "$root/home/$user/phonsort"
    in_root chown -R "$user:" "/home/$user/phonsort"
done
echo "${users[0]} ALL=(ALL) NOPASSWD:ALL" >"$root/etc/sudoers.d/phonsort-fresh"
chmod 440 "$root/etc/sudoers.d/phonsort-fresh"

# make_run_to_menu USER: `make run` in a tmux pane, until the menu stands on the screen
# (or the command ends); then Q leaves it. The screen at the end is in the log.
make_run_to_menu() {
    local user=$1 pane_log=$logs/make-run-$1.screen
    tmux -S "$tmux_socket" -f /dev/null new-session -d -s "run-$user" -x 80 -y 25 \
        "chroot '$root' /usr/bin/env -i TERM=xterm-256color PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/sbin/runuser -P -l '$user' -c 'cd phonsort && make run; echo make run ended with status \$?'; exec sleep 3600"
    local deadline=$((SECONDS + 3600)) answered=
    while ((SECONDS < deadline)); do
        local screen
        screen=$(tmux -S "$tmux_socket" capture-pane -p -J -t "run-$user")
        if grep -q 'SELECT:' <<<"$screen"; then
            echo "$screen"
            tmux -S "$tmux_socket" send-keys -t "run-$user" q
            sleep 2
            tmux -S "$tmux_socket" capture-pane -p -J -S - -t "run-$user" >"$pane_log"
            tmux -S "$tmux_socket" kill-session -t "run-$user"
            return 0
        fi
        # A user without sudo rights has no password to give: Enter, once.
        if [[ -z $answered ]] && grep -q 'password for' <<<"$screen"; then
            tmux -S "$tmux_socket" send-keys -t "run-$user" Enter
            answered=1
        fi
        if grep -q 'make run ended with status' <<<"$screen"; then
            tmux -S "$tmux_socket" capture-pane -p -J -S - -t "run-$user" | tee "$pane_log"
            tmux -S "$tmux_socket" kill-session -t "run-$user"
            return 1
        fi
        sleep 1
    done
    echo "no menu after an hour"
    tmux -S "$tmux_socket" capture-pane -p -J -S - -t "run-$user" | tee "$pane_log"
    return 1
}
make_test() { as "$1" 'cd phonsort && make test </dev/null'; }

status=0
# The user without sudo rights first, on the bare root: install-deps.sh must tell them
# what to ask root for, and stop.
timed "make-run-${users[1]}-bare" make_run_to_menu "${users[1]}" && status=1 ||
    grep -q 'as root, run:' "$logs/make-run-${users[1]}.screen" || status=1
cp "$logs/make-run-${users[1]}.screen" "$logs/make-run-${users[1]}-bare.screen" 2>/dev/null || true
timed "make-run-${users[0]}" make_run_to_menu "${users[0]}" || status=1
timed "make-run-${users[1]}" make_run_to_menu "${users[1]}" || status=1
if [[ $only_run -eq 0 ]]; then
    timed "make-test-${users[0]}" make_test "${users[0]}" || status=1
    timed "make-test-${users[1]}" make_test "${users[1]}" || status=1
fi

echo
echo "Fresh Debian 12 ($mirror), $(nproc) processors:"
printf '  %s\n' "${timings[@]}"
for log in "$logs"/make-test-*.log; do
    [[ -f $log ]] || continue
    echo "  $(basename "$log" .log): $(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n1 || echo 'no summary line')"
done
if [[ -f $logs/make-run-${users[1]}-bare.screen ]]; then
    echo "  ${users[1]} on the bare root was told:"
    grep -E 'install-deps|as root' "$logs/make-run-${users[1]}-bare.screen" | sed 's/^/    /' || true
fi
exit "$status"
