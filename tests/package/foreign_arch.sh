#!/usr/bin/env bash
# foreign_arch.sh ARCH: the package cross-built for ARCH (arm64, armhf) in CROSS_BUILD_DIR.
# Builds and lints it, then runs its binary under qemu-user in tmux beside the build
# machine's phonsort, on the same sample directories with the same keys: the start-up
# screen, every screen after, the rewritten BRIXEL.FON and the printed listing must be the
# same byte for byte, and both must exit with status 0. Exits 77 (skipped) where this
# machine cannot run ARCH binaries at all.
set -Eeuo pipefail
# Tools such as lpadmin and cupsd live in /usr/sbin, outside a normal user's PATH; and a
# command that fails says what it was before the script ends.
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

arch=${1:?usage: foreign_arch.sh ARCH}
cross_build=${CROSS_BUILD_DIR:?}
native=${PHONSORT_BINARY:?}
sample_tool=${SAMPLE_TOOL:?}
here=$(cd "$(dirname "$0")" && pwd)
case $arch in
    arm64) qemu_arch=aarch64 loader=/lib/ld-linux-aarch64.so.1 ;;
    armhf) qemu_arch=arm loader=/lib/ld-linux-armhf.so.3 ;;
    *) echo "FAIL: no foreign architecture $arch" >&2; exit 1 ;;
esac

fail() {
    echo "FAIL ($arch): $*" >&2
    exit 1
}
for tool in cmake dpkg-deb tmux lintian cmp; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh test installs it)"
done
[[ -f $cross_build/CMakeCache.txt && -x $cross_build/phonsort ]] ||
    fail "no cross build in $cross_build: run 'make package ARCH=$arch' (make test does)"

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-$arch.XXXXXX")
tmux_socket=$work/tmux.sock
source "$here/../shared/tmux.sh"
# The screens are compared cell by cell, colours and cursor too.
tmux_capture=cells
trap 'tmux_stop; rm -rf "$work"' EXIT

# --- the package ------------------------------------------------------------------------
if ! bash "$here/../../packaging/make_deb.sh" "$cross_build" "$work/out" >"$work/make_deb.log" 2>&1; then
    cat "$work/make_deb.log" >&2
    fail "packaging/make_deb.sh could not build the $arch package"
fi
debs=("$work"/out/phonsort_*_"$arch".deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one phonsort_*_$arch.deb, found: $(ls "$work/out")"
deb=${debs[0]}
[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "Architecture is $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* && $depends == *libtinfo6* && $depends == *libacl1* ]] || fail "Depends lacks libc6, libtinfo6 or libacl1: $depends"
bash "$here/lint_package.sh" "$deb" || fail "lintian does not accept $(basename "$deb")"
dpkg-deb -x "$deb" "$work/root"
foreign=$work/root/usr/bin/phonsort
file -b "$foreign" | grep -q "$([[ $arch == arm64 ]] && echo 'ARM aarch64' || echo 'ARM, EABI5')" ||
    fail "the packaged binary is not an $arch program: $(file -b "$foreign")"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, Depends: $depends"

# --- can this machine run it? -------------------------------------------------------------
runner=()
how=
if "$foreign" --version >/dev/null 2>&1; then
    how="binfmt (the kernel hands it to qemu-user)"
else
    qemu=$(command -v "qemu-$qemu_arch-static" || command -v "qemu-$qemu_arch" || true)
    if [[ -z $qemu ]]; then
        echo "skipped: need qemu-user-static to run $arch programs (no binfmt handler, no qemu-$qemu_arch-static): scripts/install-deps.sh test installs it"
        exit 77
    fi
    if [[ ! -e $loader ]]; then
        echo "skipped: need the $arch C library ($loader, libc6:$arch) for qemu-user: scripts/install-deps.sh cross-$arch installs it"
        exit 77
    fi
    runner=("$qemu")
    how="$qemu (no binfmt handler is registered here)"
fi
version=$("${runner[@]}" "$foreign" --version 2>&1) || fail "the $arch binary does not start: $version"
[[ $version == "$("$native" --version)" ]] || fail "--version differs: $version"
echo "running $arch binaries through $how"

# --- the same runs, native and foreign -------------------------------------------------------
sample=$work/sample.fon
"$sample_tool" "$sample"

# Starts one program ($2..) in its own 80x25 pane as session $1, in folder $work/$1.
start() {
    local name=$1
    shift
    mkdir -p "$work/$name"
    cp "$sample" "$work/$name/BRIXEL.FON"
    {
        echo "cd '$work/$name' || exit 97"
        echo "trap : INT QUIT"
        printf 'env -i TERM="$TERM" LANG=C.UTF-8 HOME=%q PATH=/usr/bin:/bin PHONSORT_LPT1=%q' \
            "$work/$name" "$work/$name/printer.prn"
        printf ' %q' "$@"
        echo
        echo "echo \$? > '$work/$name.status'"
        echo "exec sleep 300"
    } >"$work/$name.sh"
    tmux_start "$name" "exec /bin/sh '$work/$name.sh'"
}

# Waits until session $1 shows $2; leaves the screen, with its colours and the cursor, in $screen.
wait_for() {
    tmux_wait "$1" "$2" 60 && return 0
    printf -- '--- screen of %s\n%s\n' "$1" "$screen" >&2
    fail "$1: waited 60 s for \"$2\""
}
wait_exit() {
    for _ in $(seq 600); do
        [[ -s $work/$1.status ]] && { cat "$work/$1.status"; return 0; }
        sleep 0.1
    done
    fail "$1: did not exit within 60 s"
}

# Runs the keys of one scenario on both programs: after each "key:awaited text" step both
# screens (cells, colours, cursor) must be the same.
scenario() {
    local name=$1
    shift
    start "$name-native" "$native"
    start "$name-$arch" "${runner[@]}" "$foreign"
    local step=0 native_screen
    for side in native "$arch"; do
        wait_for "$name-$side" 'E(xit to DOS) ?'
        [[ $side == native ]] && native_screen=$screen
    done
    [[ $screen == "$native_screen" ]] || fail "$name: the start-up screens differ"$'\n'"$(diff <(echo "$native_screen") <(echo "$screen") | head -20)"
    for move in "$@"; do
        step=$((step + 1))
        local key=${move%%:*} awaited=${move#*:}
        for side in native "$arch"; do
            tmux_keys "$name-$side" "$key"
            if [[ -n $awaited ]]; then
                wait_for "$name-$side" "$awaited"
            else
                [[ $(wait_exit "$name-$side") == 0 ]] || fail "$name: $side exited with status $(cat "$work/$name-$side.status")"
                tmux_screen "$name-$side"
            fi
            [[ $side == native ]] && native_screen=$screen
        done
        [[ $screen == "$native_screen" ]] || fail "$name: the screens differ after key $step ($key)"$'\n'"$(diff <(echo "$native_screen") <(echo "$screen") | head -20)"
    done
    cmp "$work/$name-native/BRIXEL.FON" "$work/$name-$arch/BRIXEL.FON" || fail "$name: BRIXEL.FON differs"
    if [[ -e $work/$name-native/printer.prn || -e $work/$name-$arch/printer.prn ]]; then
        cmp "$work/$name-native/printer.prn" "$work/$name-$arch/printer.prn" || return 1
    fi
    tmux_cmd kill-session -t "$name-native"
    tmux_cmd kill-session -t "$name-$arch"
}

# By name, with the listing on a file printer. The listing is dated: should the day change
# between the two runs, the pair is run once more.
day=$(date +%F)
sorted=name
if ! scenario name n:'Do you want hardcopy output ?' y:'Place printer at top of form' x:; then
    [[ $(date +%F) != "$day" ]] || fail "name: the printed listings differ"
    tmux_stop
    sorted=again
    scenario again n:'Do you want hardcopy output ?' y:'Place printer at top of form' x: || fail "again: the printed listings differ"
fi
! cmp -s "$sample" "$work/$sorted-$arch/BRIXEL.FON" || fail "the sort by name did not change the sample"
[[ -s $work/$sorted-$arch/printer.prn ]] || fail "no listing was printed"
# By telephone number, no listing; and leaving at the menu, which leaves the file alone.
scenario telephone t:'Do you want hardcopy output ?' x: || fail "telephone: a listing appeared"
[[ ! -e $work/telephone-native/printer.prn ]] || fail "telephone: a listing was printed"
scenario leave e: || fail "leave: a listing appeared"
cmp -s "$sample" "$work/leave-$arch/BRIXEL.FON" || fail "leaving at the menu changed BRIXEL.FON"

echo "$arch: start-up screen, sorts by name and telephone number, listing and exit are the same as on $(dpkg --print-architecture)"
