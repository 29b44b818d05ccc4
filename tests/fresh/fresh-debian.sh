#!/usr/bin/env bash
# A newcomer's first hour, replayed on a fresh Debian 12: a debootstrap minbase root with
# git, make and sudo only, entered as a booted machine is (a mount and process namespace of
# its own with the root pivoted into it, its own /proc, /dev, terminals and /dev/shm, no
# LANG), and in it the users root, one with passwordless sudo and one without any sudo
# rights, each with a clone of this repository's committed HEAD in their home. They run
# what the README says, in this order:
#   1. the user without sudo: `make run` on the bare root, which asks for a password (Enter:
#      this user has none that sudo takes), then must print the command for root (and a
#      second one for make test as well, each --add-architecture once), and install nothing;
#   2. the sudo user: `make run`, which installs the build packages through sudo after one
#      line saying what, then phonsort: N, Y, a key; the end report and the listing are
#      checked;
#   3. the user without sudo: `make test` without a terminal, which must stop with the
#      command for root and the summary's last line; root runs that command;
#   4. the user without sudo: `make run` again (to the menu in a fresh build, timed), T, Y,
#      a key, checked as in 2;
#   5. make test, all three at once: the user without sudo without a terminal and LANG
#      unset, the sudo user in a terminal and LANG unset, root without a terminal and
#      LANG=C.UTF-8.
# At the end a table of the steps, their times and results. Not part of `make test`: it
# downloads Debian from the mirror this machine's apt uses, and then every test package
# into the root (about 900 MB).
#
#   sudo tests/fresh/fresh-debian.sh [--root DIR] [--keep] [--only-run] [--jobs N]
#     --root DIR   where the root is made (default /var/tmp/phonsort-fresh-debian); an
#                  existing root there is used as it is, without a new debootstrap
#     --keep       leave the root in place at the end (it is removed otherwise)
#     --only-run   steps 1 to 4 only
#     --jobs N     JOBS=N for the users' make commands, on a machine shared with others
#                  (the README's commands themselves take every processor)
# Needs root, debootstrap, unshare, nsenter and tmux on this machine. Each step's output is
# kept in DIR.log/.
set -euo pipefail
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

root=/var/tmp/phonsort-fresh-debian
keep=0 only_run=0 jobs=
while [[ $# -gt 0 ]]; do
    case $1 in
        --root) root=${2:?--root needs a folder}; shift 2 ;;
        --keep) keep=1; shift ;;
        --only-run) only_run=1; shift ;;
        --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
        *) echo "usage: $0 [--root DIR] [--keep] [--only-run] [--jobs N]" >&2; exit 2 ;;
    esac
done
if [[ $(id -u) -ne 0 ]]; then
    echo "fresh-debian.sh: debootstrap and the machine's namespaces need root; run: sudo $0 $*" >&2
    exit 2
fi
for tool in debootstrap tmux git unshare nsenter; do
    command -v "$tool" >/dev/null || { echo "fresh-debian.sh: $tool is missing; as root, run: apt-get install -y $tool" >&2; exit 2; }
done
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
root=$(realpath -m "$root")
logs=$root.log
mkdir -p "$logs"

# The mirror that apt uses here (deb822 sources first, then the one-line form).
mirror=$(grep -hs '^URIs:' /etc/apt/sources.list.d/debian.sources | awk '{print $2}' | grep -v security | head -n1 || true)
[[ -n $mirror ]] || mirror=$(grep -hs '^deb ' /etc/apt/sources.list | awk '{print $2}' | grep -v security | head -n1 || true)
[[ -n $mirror ]] || mirror=http://deb.debian.org/debian

sudo_user=phonsort-fresh-sudo
plain_user=phonsort-fresh-nosudo
tmux_socket=/tmp/phonsort-fresh-debian.$$.tmux
tmux_cmd() { tmux -S "$tmux_socket" -f /dev/null "$@"; }
machine=
finish() {
    local status=$?
    tmux_cmd kill-server 2>/dev/null || true
    rm -f "$tmux_socket"
    # The machine's first process ends it: every process in it, and its mounts.
    if [[ -n $machine ]]; then
        kill -KILL "$machine" 2>/dev/null || true
        while kill -0 "$machine" 2>/dev/null; do sleep 0.2; done
    fi
    if [[ $keep -eq 0 && $status -eq 0 ]]; then
        rm -rf --one-file-system "$root"
    elif [[ -d $root ]]; then
        echo "The root stays in $root (remove it with: rm -rf --one-file-system $root)"
    fi
    exit "$status"
}
trap finish EXIT

# The table: one row a step.
rows=()
# note STEP WHO TERMINAL LANG SECONDS RESULT
note() {
    rows+=("$(printf '| %-42s | %-22s | %-3s | %-9s | %7s | %s |' "$@")")
    echo "${rows[-1]}"
}
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

if [[ ! -x $root/usr/bin/make ]]; then
    echo "Making a Debian 12 minbase root in $root from $mirror"
    rm -rf --one-file-system "$root"
    started=$(date +%s.%N)
    if ! debootstrap --variant=minbase --include=git,make,sudo bookworm "$root" "$mirror" >"$logs/debootstrap.log" 2>&1; then
        echo "fresh-debian.sh: debootstrap failed; the end of its log:" >&2
        tail -n 30 "$logs/debootstrap.log" >&2
        exit 1
    fi
    note "debootstrap --variant=minbase" "-" "-" "-" "$(seconds_since "$started")" ok
fi
# The same suites as a fresh install: the release, its updates and the security archive.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
# As the installer leaves an installed system: its name, and /etc/hosts with localhost
# (which debootstrap does not write; a browser driver connects to "localhost").
echo phonsort-fresh >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tphonsort-fresh\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

# The machine: new mount, process, host-name and IPC namespaces; the root pivoted into
# place (not a chroot: inside it, as on a booted system, programs may make namespaces of
# their own, as Chromium's sandbox does), /proc of its own processes, the kernel's /dev
# with a terminal instance of its own, a tmpfs on /dev/shm; its first process reaps
# whatever is left to it.
rm -f "$root/run/fresh-machine-ready"
unshare --mount --pid --uts --ipc --fork --propagation private /bin/bash -c '
    set -e
    root=$1
    mount --bind "$root" "$root"
    cd "$root"
    mount -t proc proc proc
    mount -t sysfs sysfs sys
    mount -t devtmpfs devtmpfs dev
    mkdir -p dev/pts dev/shm
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts dev/pts
    mount --bind dev/pts/ptmx dev/ptmx
    mount -t tmpfs -o mode=1777 tmpfs dev/shm
    mount -t tmpfs -o mode=755 tmpfs run
    mkdir -p .old-root
    pivot_root . .old-root
    umount -l /.old-root
    rmdir /.old-root
    hostname phonsort-fresh
    touch /run/fresh-machine-ready
    exec /bin/bash -c "trap : TERM; while :; do sleep 3600 & wait; done"
' fresh-machine "$root" &
unshare_pid=$!
for _ in $(seq 100); do
    machine=$(pgrep -P "$unshare_pid" || true)
    [[ -z $machine ]] || nsenter --target "$machine" --mount test -e /run/fresh-machine-ready 2>/dev/null && break
    sleep 0.1
done
[[ -n $machine ]] || { echo "fresh-debian.sh: the machine did not start" >&2; exit 1; }

# in_machine COMMAND...: a command in the machine, in a clean environment, with no terminal.
in_machine() {
    nsenter --target "$machine" --mount --pid --uts --ipc --root --wd -- \
        /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin setsid -w "$@"
}
# login_command USER COMMAND: a login shell of USER in the machine running COMMAND (the
# PATH and environment a user gets on Debian: no LANG on a minimal system).
login_command() {
    printf 'nsenter --target %s --mount --pid --uts --ipc --root --wd -- /usr/bin/env -i TERM=xterm-256color PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/sbin/runuser -P -l %q -c %q' \
        "$machine" "$1" "$2"
}
home_of() { [[ $1 == root ]] && echo /root || echo "/home/$1"; }

for user in "$sudo_user" "$plain_user"; do
    in_machine id "$user" >/dev/null 2>&1 || in_machine useradd -m -s /bin/bash "$user"
done
echo "$sudo_user ALL=(ALL) NOPASSWD:ALL" >"$root/etc/sudoers.d/phonsort-fresh"
chmod 440 "$root/etc/sudoers.d/phonsort-fresh"
# What the README says first: the source, cloned, in each user's home.
for user in root "$sudo_user" "$plain_user"; do
    home=$(home_of "$user")
    rm -rf "$root$home/phonsort"
    git clone -q "$source_dir" "$root$home/phonsort"
    in_machine chown -R "$user:" "$home/phonsort"
done
make_command() { echo "cd phonsort && ${jobs:+JOBS=$jobs }make $1"; }

# A pane in tmux, 80x25, running COMMAND as USER; its whole output also in LOG.
screen=
pane_start() {  # pane_start NAME USER COMMAND LOG
    tmux_cmd new-session -d -s "$1" -x 80 -y 25 \
        "$(login_command "$2" "$3"); echo \"step ended with status \$?\"; exec sleep 36000"
    tmux_cmd pipe-pane -t "$1" "cat >>'$4'"
}
pane_read() { screen=$(tmux_cmd capture-pane -p -J -t "$1" | sed 's/ *$//'); }
# pane_wait NAME TEXT SECONDS: until TEXT stands on the screen (0), or the step ended or the
# time ran out (1).
pane_wait() {
    local deadline=$((SECONDS + $3))
    while ((SECONDS < deadline)); do
        pane_read "$1"
        [[ $screen == *"$2"* ]] && return 0
        [[ $screen == *"step ended with status"* ]] && return 1
        sleep 0.2
    done
    return 1
}
pane_end() { tmux_cmd capture-pane -p -J -S - -t "$1" >"$logs/$1.screen" 2>/dev/null || true; tmux_cmd kill-session -t "$1" 2>/dev/null || true; }

status=0
failed() { status=1; echo "$1"; }

# sort_and_print NAME USER KEY: make run to the menu, the sort KEY, Y and a key; then the
# end report and the listing are checked. Notes the time to the menu and the result.
sort_and_print() {
    local name=$1 user=$2 key=$3 started result=ok
    started=$(date +%s.%N)
    pane_start "$name" "$user" "$(make_command run)" "$logs/$name.log"
    if ! pane_wait "$name" 'E(xit to DOS) ?' 3600; then
        pane_end "$name"
        note "$name: make run, to the menu" "$user" yes unset "$(seconds_since "$started")" "FAIL: no menu (see $logs/$name.screen)"
        status=1
        return
    fi
    note "$name: make run, to the menu" "$user" yes unset "$(seconds_since "$started")" ok
    tmux_cmd send-keys -t "$name" "$key"
    pane_wait "$name" 'Do you want hardcopy output ?' 60 || result="FAIL: no hardcopy question"
    tmux_cmd send-keys -t "$name" y
    [[ $result != ok ]] || pane_wait "$name" 'Place printer at top of form' 60 || result="FAIL: no printer prompt"
    tmux_cmd send-keys -t "$name" x
    [[ $result != ok ]] || pane_wait "$name" 'step ended with status' 120 || result="FAIL: make run did not end"
    pane_read "$name"
    local folder listing
    folder=$(grep -A1 'The sample folder is' <<<"$screen" | tail -n1 | sed 's/^ *//')
    listing=$root$folder/LISTING.PRN
    if [[ $result == ok ]]; then
        if [[ $screen != *"step ended with status 0"* ]]; then result="FAIL: make run's status is not 0"
        elif [[ $screen != *"BRIXEL.FON was sorted and rewritten in place."* ]]; then result="FAIL: the sort is not reported"
        elif [[ $screen != *"The listing was printed to the file"* || $screen != *"$folder/LISTING.PRN"* ]]; then result="FAIL: the listing is not reported"
        elif [[ ! -s $listing || $(tr -cd '\f' <"$listing" | wc -c) -lt 1 ]]; then result="FAIL: $folder/LISTING.PRN has no page"
        elif ! grep -qa 'Dialing Directory for BRIXEL .* PAGE 1 ' "$listing"; then result="FAIL: the listing has no first page heading"
        fi
    fi
    pane_end "$name"
    note "$name: N or T, Y, a key; report, listing" "$user" yes unset "-" "$result"
    [[ $result == ok ]] || status=1
}

# 1. The user without sudo, on the bare root.
name=1-run-nosudo-bare
started=$(date +%s.%N)
pane_start "$name" "$plain_user" "$(make_command run)" "$logs/$name.log"
# sudo is there, but this user may not use it: no password to give, so Enter, once.
pane_wait "$name" 'password for' 600 && tmux_cmd send-keys -t "$name" Enter
pane_wait "$name" 'step ended with status' 3600 || true
pane_read "$name"
pane_end "$name"
result=ok
run_command=$(sed -n 's/.*install-deps.sh: as root, run:  //p' "$logs/$name.screen" | head -n1)
all_command=$(grep -A1 'for make test as well' "$logs/$name.screen" | tail -n1 | sed 's/^install-deps.sh: *//')
if [[ $screen != *"step ended with status 2"* && $screen != *"step ended with status 1"* ]]; then result="FAIL: make run did not stop"
elif [[ -z $run_command || -z $all_command || $all_command != *"apt-get install"* ]]; then result="FAIL: not the two commands for root"
elif [[ $(grep -o 'add-architecture arm64' <<<"$all_command" | wc -l) -ne 1 || $(grep -o 'add-architecture armhf' <<<"$all_command" | wc -l) -ne 1 ]]; then result="FAIL: an architecture not added once: $all_command"
elif [[ $screen != *"nothing was installed"* ]]; then result="FAIL: it does not say that nothing was installed"
elif in_machine dpkg-query -W cmake >/dev/null 2>&1; then result="FAIL: something was installed"
fi
note "$name: make run, told the command" "$plain_user" yes unset "$(seconds_since "$started")" "$result"
[[ $result == ok ]] || status=1

# 2. The sudo user: make run installs through sudo, after its line.
sort_and_print 2-run-sudo "$sudo_user" n
grep -q 'install-deps.sh: make run installs [0-9]* packages' "$logs/2-run-sudo.log" ||
    { note "2-run-sudo: the line before installing" "$sudo_user" yes unset - "FAIL: no such line"; status=1; }

# last_line LOG: the last line make test printed. runuser, which stands for the user's login
# here, names the signal that make test ends make with ("Broken pipe") after it, and a
# pane's log ends with the pane's own line: neither is make test's.
last_line() {
    tr -d '\r' <"$1" | sed -E 's/\x1b\[[0-9;?]*[A-Za-z]//g' | grep -v '^$' |
        grep -vx 'Broken pipe' | grep -v '^step ended with status' | tail -n1
}

# 3. The user without sudo: make test stops with the command for root; root runs it.
name=3-test-nosudo-stop
started=$(date +%s.%N)
code=0
in_machine /usr/sbin/runuser -l "$plain_user" -c "$(make_command test)" </dev/null >"$logs/$name.log" 2>&1 || code=$?
result=ok
test_command=$(sed -n 's/.*install-deps.sh: as root, run:  //p' "$logs/$name.log" | head -n1)
if [[ $code -eq 0 ]]; then result="FAIL: make test went on without its packages"
elif [[ $(last_line "$logs/$name.log") != "0 passed, 1 failed" ]]; then result="FAIL: the last line is not the summary's: $(last_line "$logs/$name.log")"
elif [[ -z $test_command ]]; then result="FAIL: no command for root"
fi
note "$name: make test, told the command" "$plain_user" no unset "$(seconds_since "$started")" "$result (exit $code)"
[[ $result == ok ]] || status=1
if [[ -n $test_command ]]; then
    started=$(date +%s.%N)
    code=0
    in_machine /bin/bash -c "export DEBIAN_FRONTEND=noninteractive; $test_command" </dev/null >"$logs/3-root-command.log" 2>&1 || code=$?
    note "3-root-command: the printed command, as root" root no unset "$(seconds_since "$started")" \
        "$([[ $code -eq 0 ]] && echo ok || echo FAIL) (exit $code; $(in_machine dpkg-query -W -f='${Status}\n' 2>/dev/null | grep -c ' installed$') packages in all)"
    [[ $code -eq 0 ]] || status=1
fi

# 4. The user without sudo again: make run from a fresh build, to the menu.
sort_and_print 4-run-nosudo "$plain_user" t

# 5. make test: three at once.
# What the temporary folders and the homes hold (the clones left out).
home_and_temporary_files() {
    (cd "$root" && find tmp var/tmp root home/* -mindepth 1 -maxdepth 1 2>/dev/null | grep -Ev '^(root|home/[^/]+)/phonsort$' | sort)
}
if [[ $only_run -eq 0 ]]; then
    # A booted Debian has /tmp/.X11-unix from systemd-tmpfiles (x11.conf); the browser suite's
    # xvfb-run makes it where it is missing, which is no leftover of make test's.
    install -d -m 1777 "$root/tmp/.X11-unix"
    before_tests=$(home_and_temporary_files)
    declare -A test_started=()
    plain_log=$logs/5-test-nosudo-notty.log root_log=$logs/5-test-root-notty.log sudo_log=$logs/5-test-sudo-tty.log
    test_started[nosudo]=$(date +%s.%N)
    # Each in the background notes its exit status and when it ended.
    (code=0; in_machine /usr/sbin/runuser -l "$plain_user" -c "$(make_command test)" </dev/null >"$plain_log" 2>&1 || code=$?
     echo "$code $(date +%s.%N)" >"$plain_log.status") &
    plain_pid=$!
    test_started[root]=$(date +%s.%N)
    (code=0; in_machine /usr/sbin/runuser -l root -c "export LANG=C.UTF-8; $(make_command test)" </dev/null >"$root_log" 2>&1 || code=$?
     echo "$code $(date +%s.%N)" >"$root_log.status") &
    root_pid=$!
    test_started[sudo]=$(date +%s.%N)
    pane_start 5-test-sudo-tty "$sudo_user" "$(make_command test)" "$sudo_log"
    pane_wait 5-test-sudo-tty 'step ended with status' 14400 || true
    pane_read 5-test-sudo-tty
    sudo_status=$(sed -n 's/.*step ended with status \([0-9]*\).*/\1/p' <<<"$screen" | tail -n1)
    sudo_took=$(seconds_since "${test_started[sudo]}")
    pane_end 5-test-sudo-tty
    wait "$plain_pid" || true
    wait "$root_pid" || true
    # status_and_time LOG KEY: "STATUS SECONDS" of a make test run in the background.
    status_and_time() {
        local code ended
        read -r code ended <"$1.status" 2>/dev/null || { echo "? ?"; return; }
        echo "$code $(awk -v a="${test_started[$2]}" -v b="$ended" 'BEGIN { printf "%.1f", b - a }')"
    }
    read -r plain_status plain_took < <(status_and_time "$plain_log" nosudo)
    read -r root_status root_took < <(status_and_time "$root_log" root)
    # test_result LOG STATUS: the summary's last line, and whether the status follows it.
    test_result() {
        local last
        last=$(last_line "$1")
        if [[ $2 == "?" ]]; then
            echo "FAIL: no exit status: $last"
        elif [[ $last =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
            if [[ ${BASH_REMATCH[2]} -eq 0 && $2 -eq 0 ]]; then echo "ok: $last"
            elif [[ ${BASH_REMATCH[2]} -ne 0 && $2 -ne 0 ]]; then echo "FAIL: $last (exit $2)"
            else echo "FAIL: $last, but exit $2"; fi
        else
            echo "FAIL: the last line is not the summary's: $last (exit $2)"
        fi
    }
    for row in "nosudo|$plain_user|no|unset|$plain_took|$plain_log|$plain_status" \
               "sudo|$sudo_user|yes|unset|$sudo_took|$sudo_log|${sudo_status:-?}" \
               "root|root|no|C.UTF-8|$root_took|$root_log|$root_status"; do
        IFS='|' read -r key who tty lang took log code <<<"$row"
        result=$(test_result "$log" "$code")
        note "5-test-$key: make test" "$who" "$tty" "$lang" "$took" "$result"
        [[ $result == ok* ]] || status=1
    done
    # Nothing left behind: in /tmp, /var/tmp or the homes, what was not there before.
    leftovers=$(comm -13 <(echo "$before_tests") <(home_and_temporary_files) | paste -sd' ')
    note "5-leftovers: after every make test" - - - - "$([[ -z $leftovers ]] && echo ok || echo "FAIL: $leftovers")"
    [[ -z $leftovers ]] || status=1
fi

echo
echo "Fresh Debian 12 ($mirror), $(nproc) processors${jobs:+, JOBS=$jobs}; logs in $logs:"
printf '| %-42s | %-22s | %-3s | %-9s | %7s | %s |\n' step user tty LANG seconds result
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..44})" "$(printf -- '-%.0s' {1..24})" ----- ----------- --------- --------
printf '%s\n' "${rows[@]}"
for log in "$logs"/5-test-*.log; do
    [[ -f $log ]] || continue
    echo
    echo "$(basename "$log" .log): the summary"
    tr -d '\r' <"$log" | sed -n '/^=== Summary/,$p' | sed 's/^/    /'
done
exit "$status"
