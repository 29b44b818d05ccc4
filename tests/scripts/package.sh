#!/usr/bin/env bash
# Builds the Debian package from the build directory, checks what it declares and holds,
# lints it, unpacks it into a scratch root (the system is not touched) and runs the
# installed phonsort: its command line without a terminal, a usage error in a terminal,
# and a real run on a sample directory through to the hardcopy question.
set -Eeuo pipefail
# Tools such as lpadmin and cupsd live in /usr/sbin, outside a normal user's PATH; and a
# command that fails says what it was before the script ends.
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

build=${BUILD_DIR:?}
sample_tool=${SAMPLE_TOOL:?}

for tool in cmake dpkg-deb dpkg-shlibdeps file tmux man lintian readelf; do
    if ! command -v "$tool" >/dev/null; then
        echo "FAIL: $tool is missing (scripts/install-deps.sh test installs it)" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-package.XXXXXX")
tmux_socket=$work/tmux.sock
source "$(dirname "$0")/../shared/tmux.sh"
# The prompt is waited for with the blank after it.
tmux_capture=raw
finish() {
    tmux_stop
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
if ! bash "$SOURCE_DIR/packaging/make_deb.sh" "$build" "$work/out" >"$work/make_deb.log" 2>&1; then
    cat "$work/make_deb.log" >&2
    fail "packaging/make_deb.sh could not build the package"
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
for needed in libc6 libtinfo6 libacl1; do
    [[ ",$depends," =~ [,\ ]$needed[\ ,\(] ]] || fail "Depends lacks $needed: $depends"
done
# Sound and spooler libraries are loaded only when present; declaring them would force them on.
if grep -Eiq 'pulse|asound|cups' <<<"$depends"; then
    fail "Depends declares a library that is only loaded at run time: $depends"
fi

[[ $(field Priority) == optional ]] || fail "Priority is '$(field Priority)'"
[[ $(field Architecture) == "$(sed -n 's/^PHONSORT_DEB_ARCH:[A-Z]*=//p' "$build/CMakeCache.txt")" ]] ||
    fail "Architecture is '$(field Architecture)', the build's is another"
# The long description: more than a line, every line within 80 columns.
description=$(field Description)
[[ $(wc -l <<<"$description") -ge 3 ]] || fail "the Description has no long description"
awk 'length > 80 { exit 1 }' <<<"$description" || fail "a Description line is longer than 80 columns"

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected='./usr/bin/phonsort
./usr/share/doc/phonsort/README.md.gz
./usr/share/doc/phonsort/changelog.gz
./usr/share/doc/phonsort/copyright
./usr/share/man/man1/phonsort.1.gz'
[[ $contents == "$expected" ]] || fail "package holds other files than the program, its page and its documentation:"$'\n'"$contents"

root=$work/root
dpkg-deb -x "$deb" "$root"
installed=$root/usr/bin/phonsort
page=$root/usr/share/man/man1/phonsort.1.gz
docs=$root/usr/share/doc/phonsort
[[ -x $installed ]] || fail "the installed program is not executable"

# --- what lintian and a careful maintainer check --------------------------------------------
bash "$(dirname "$0")/../package/lint_package.sh" "$deb" || fail "lintian does not accept $(basename "$deb")"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$docs/copyright" ||
    fail "the copyright file is not machine-readable"
grep -qx 'License: Expat' "$docs/copyright" && grep -q 'MIT licence' "$docs/copyright" ||
    fail "the copyright file does not name the MIT (Expat) licence"
# The licence text is the LICENSE file's, word for word.
diff <(sed -n '/^Permission is hereby granted/,$p' "$SOURCE_DIR/LICENSE") \
     <(sed -n '/^ Permission is hereby granted/,$p' "$docs/copyright" | sed 's/^ //; s/^\.$//') >/dev/null ||
    fail "the copyright file's licence text is not the LICENSE file's"
# Whole outputs, not pipes into grep -q or head: with pipefail, a writer cut off by an early
# match would fail the check.
grep -q "^phonsort ($version) " <<<"$(gzip -dc "$docs/changelog.gz" | sed -n 1p)" ||
    fail "changelog.gz does not begin with version $version: $(gzip -dc "$docs/changelog.gz" | head -1)"
cmp -s <(gzip -dc "$docs/README.md.gz") "$SOURCE_DIR/README.md" || fail "README.md.gz is not the README"
sections=$(readelf -SW "$installed")
for section in .symtab .debug_info .comment; do
    ! grep -qF " $section " <<<"$sections" || fail "the installed binary still has $section"
done
grep -q GNU_RELRO <<<"$(readelf -lW "$installed")" || fail "the binary has no read-only relocations"
grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$(readelf -dW "$installed")" || fail "the binary is not bound at once (bindnow)"
grep -q 'DYN (Position-Independent Executable' <<<"$(readelf -hW "$installed")" || fail "the binary is not PIE"
symbols=$(readelf -sW --dyn-syms "$installed")
grep -q '__stack_chk_fail' <<<"$symbols" || fail "the binary has no stack protector"
grep -Eq '__[a-z0-9_]+_chk@' <<<"$symbols" || fail "the binary uses no fortified functions"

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

# --help and --version need no terminal and touch nothing; a wrong argument is one line.
(cd "$folder" && "$installed" --help </dev/null >"$work/help.out" 2>"$work/help.err") ||
    fail "--help without a terminal exited with $?"
[[ ! -s $work/help.err ]] && head -1 "$work/help.out" | grep -q '^Usage: phonsort' ||
    fail "--help printed: $(cat "$work/help.out" "$work/help.err")"
(cd "$folder" && "$installed" --version </dev/null >"$work/version.out" 2>&1) || fail "--version exited with $?"
[[ $(head -1 "$work/version.out") == "phonsort $version" ]] || fail "--version printed: $(cat "$work/version.out")"
grep -q 'MIT licence' "$work/version.out" || fail "--version does not name the licence"
status=0
(cd "$folder" && "$installed" --colour </dev/null >"$work/usage.out" 2>"$work/usage.err") || status=$?
[[ $status -eq 2 && ! -s $work/usage.out && $(wc -l <"$work/usage.err") -eq 1 ]] ||
    fail "a wrong option gave status $status: $(cat "$work/usage.out" "$work/usage.err")"
grep -q -- "'--colour'.*--help" "$work/usage.err" || fail "the usage error does not name the option: $(cat "$work/usage.err")"
cmp -s "$folder/BRIXEL.FON" "$work/before.fon" || fail "the command line changed BRIXEL.FON"
[[ $(ls -A "$folder") == BRIXEL.FON ]] || fail "the command line left files behind: $(ls -A "$folder")"

# --- the installed program in a terminal -------------------------------------------------
wait_for() {
    local text=$1
    tmux_wait package "$text" 30 && return 0
    echo "--- screen" >&2
    echo "$screen" >&2
    fail "waited 30 s for \"$text\""
}

tmux_start package \
    "env PS1='package-test\$ ' PHONSORT_LPT1=none bash --norc --noprofile -i"
wait_for 'package-test$'
# In a terminal, a wrong argument leaves the screen as it was but for its one line: no
# switch to the program's screen, no colours, no clearing.
tmux_keys package "cd '$folder' && '$installed' BRIXEL.FON; echo \"usage=\$?\"" Enter
wait_for 'usage='
wait_for 'package-test$ '
mapfile -t rows < <(tmux_cmd capture-pane -p -J -t package | sed 's/ *$//')
[[ ${rows[1]} == "phonsort: unexpected argument 'BRIXEL.FON'; try 'phonsort --help'" && ${rows[2]} == usage=2 ]] ||
    fail "a wrong argument in a terminal showed: $(printf '%s|' "${rows[@]:0:4}")"
tmux_cmd capture-pane -p -e -t package | grep -q $'\e\[[0-9;]*m' && fail "a wrong argument changed the terminal's colours"
cmp -s "$folder/BRIXEL.FON" "$work/before.fon" || fail "a wrong argument changed BRIXEL.FON"
tmux_keys package "clear" Enter
sleep 0.2
tmux_keys package "'$installed'; echo \"status=\$?\"" Enter
wait_for 'E(xit to DOS) ?'
tmux_keys package n
wait_for 'Do you want hardcopy output ?'
tmux_keys package x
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

echo "package: $(basename "$deb") ($depends, $(stat -c %s "$deb") bytes) passes lintian, installs, runs and renders its manual page"
