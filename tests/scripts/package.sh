#!/usr/bin/env bash
# Builds the Debian package from the build directory, checks what it declares and holds,
# unpacks it into a scratch root (the system is not touched) and runs the installed
# phonsort in a real terminal on a sample directory through to the hardcopy question.
set -euo pipefail

build=${BUILD_DIR:?}
sample_tool=${SAMPLE_TOOL:?}

for tool in cpack dpkg-deb dpkg-shlibdeps file tmux man; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL: $tool is missing (scripts/install-deps.sh test installs it)" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-package.XXXXXX")
tmux_socket=$work/tmux.sock
tmux_cmd() { tmux -S "$tmux_socket" -f /dev/null "$@"; }
finish() {
    tmux_cmd kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# --- the package ------------------------------------------------------------------------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"
if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack could not build the package"
fi
debs=("$work"/out/phonsort_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one phonsort_*.deb, found: ${debs[*]}"
deb=${debs[0]}
[[ $(basename "$deb") == phonsort_"$version"_*.deb ]] || fail "package file $(basename "$deb") lacks version $version"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == phonsort ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', the project's is $version"
[[ $(field Section) == utils ]] || fail "Section is '$(field Section)'"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"

depends=$(field Depends)
for needed in libc6 libtinfo6; do
    [[ ",$depends," =~ [,\ ]$needed[\ ,\(] ]] || fail "Depends lacks $needed: $depends"
done
# Sound and spooler libraries are loaded only when present; declaring them would force them on.
if grep -Eiq 'pulse|asound|cups' <<<"$depends"; then
    fail "Depends declares a library that is only loaded at run time: $depends"
fi

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected=$'./usr/bin/phonsort\n./usr/share/man/man1/phonsort.1.gz'
[[ $contents == "$expected" ]] || fail "package holds other files than the program and its page:"$'\n'"$contents"

root=$work/root
dpkg-deb -x "$deb" "$root"
installed=$root/usr/bin/phonsort
page=$root/usr/share/man/man1/phonsort.1.gz
[[ -x $installed ]] || fail "the installed program is not executable"

# --- the installed program without a terminal --------------------------------------------
folder=$work/directory
mkdir -p "$folder"
"$sample_tool" "$folder/BRIXEL.FON"
cp "$folder/BRIXEL.FON" "$work/before.fon"
status=0
(cd "$folder" && "$installed" </dev/null >"$work/notty.out" 2>"$work/notty.err") || status=$?
[[ $status -ne 0 ]] || fail "started without a terminal, phonsort exited with status 0"
[[ $(wc -l <"$work/notty.err") -eq 1 ]] && grep -q terminal "$work/notty.err" ||
    fail "started without a terminal, standard error was: $(cat "$work/notty.err")"
cmp -s "$folder/BRIXEL.FON" "$work/before.fon" || fail "started without a terminal, BRIXEL.FON changed"

# --- the installed program in a terminal -------------------------------------------------
screen=
wait_for() {
    local text=$1
    for _ in $(seq 300); do
        screen=$(tmux_cmd capture-pane -p -t package)
        [[ $screen == *"$text"* ]] && return 0
        sleep 0.1
    done
    echo "--- screen" >&2
    echo "$screen" >&2
    fail "waited 30 s for \"$text\""
}

tmux_cmd new-session -d -x 80 -y 25 -s package \
    "env PS1='package-test\$ ' PHONSORT_LPT1=none bash --norc --noprofile -i"
wait_for 'package-test$'
tmux_cmd send-keys -t package "cd '$folder' && '$installed'; echo \"status=\$?\"" Enter
wait_for 'E(xit to DOS) ?'
tmux_cmd send-keys -t package n
wait_for 'Do you want hardcopy output ?'
tmux_cmd send-keys -t package x
wait_for 'status='

# The run ends on a cleared screen with the cursor on row 2, where the shell goes on.
mapfile -t rows < <(tmux_cmd capture-pane -p -t package)
[[ -z ${rows[0]// /} ]] || fail "row 1 is not blank after the run: '${rows[0]}'"
[[ ${rows[1]} == status=0 ]] || fail "row 2 should read status=0: '${rows[1]}'"
[[ ${rows[2]} == 'package-test$'* ]] || fail "the shell prompt did not come back on row 3: '${rows[2]}'"

size=$(stat -c %s "$folder/BRIXEL.FON")
[[ $size -eq 9600 ]] || fail "BRIXEL.FON is $size bytes after the sort"
! cmp -s "$folder/BRIXEL.FON" "$work/before.fon" || fail "BRIXEL.FON was not rewritten"
[[ ! -e $folder/BRIXEL.FON-journal ]] || fail "the rollback journal was left behind"

# --- the installed manual page ------------------------------------------------------------
MANWIDTH=80 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.err" || fail "man -l failed: $(cat "$work/man.err")"
[[ ! -s $work/man.err ]] || fail "man -l warned: $(cat "$work/man.err")"
grep -q 'phonsort - sort and print' "$work/man.txt" || fail "the installed page has no NAME line"
grep -q 'BRIXEL.FON-journal' "$work/man.txt" || fail "the installed page does not render its FILES"

echo "package: $(basename "$deb") ($depends) installs, runs and renders its manual page"
