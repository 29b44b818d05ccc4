#!/usr/bin/env bash
# Lints the manual page with every checker at hand, and checks that it documents each
# environment variable the program reads and each message it shows.
set -Eeuo pipefail
# Tools such as lpadmin and cupsd live in /usr/sbin, outside a normal user's PATH; and a
# command that fails says what it was before the script ends.
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

source_dir=${SOURCE_DIR:?}
page=$source_dir/doc/phonsort.1
work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-manpage.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

[[ -f $page ]] || { echo "FAIL: no manual page at $page" >&2; exit 1; }
for tool in groff lexgrog man; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh test installs it)" >&2; exit 1; }
done

# groff with every warning: any output at all is a fault.
groff -ww -z -man "$page" >"$work/groff.out" 2>&1 || fail "groff exited with $?"
[[ ! -s $work/groff.out ]] || fail "groff -ww warns:"$'\n'"$(cat "$work/groff.out")"

# lexgrog must find the NAME line that whatis and apropos index.
lexgrog "$page" >"$work/lexgrog.out" 2>&1 || fail "lexgrog cannot parse the NAME section: $(cat "$work/lexgrog.out")"
grep -q '"phonsort - ' "$work/lexgrog.out" || fail "lexgrog found no whatis entry for phonsort: $(cat "$work/lexgrog.out")"

if command -v mandoc >/dev/null; then
    mandoc -T lint -W all "$page" >"$work/mandoc.out" 2>&1 || true
    [[ ! -s $work/mandoc.out ]] || fail "mandoc -T lint reports:"$'\n'"$(cat "$work/mandoc.out")"
else
    echo "note: mandoc is not installed; its lint was not run"
fi

# man itself renders it without a word on standard error, as a user would read it.
MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/man.err" || fail "man -l exited with $?"
[[ ! -s $work/man.err ]] || fail "man -l warns:"$'\n'"$(cat "$work/man.err")"

section() {
    awk -v name="$1" '/^[A-Z][A-Z ]*$/ { inside = ($0 == name); next } inside' "$work/page.txt"
}
for name in NAME SYNOPSIS DESCRIPTION KEYS FILES ENVIRONMENT DIAGNOSTICS "EXIT STATUS"; do
    grep -qx "$name" "$work/page.txt" || fail "no $name section"
done

# Every variable the program reads is described under ENVIRONMENT.
section ENVIRONMENT >"$work/environment.txt"
mapfile -t variables < <(grep -rhoE 'getenv\("[A-Z_0-9]+"\)|"(LC_[A-Z]+|LANG)"' "$source_dir/src" |
                         grep -oE '[A-Z_0-9]{3,}' | grep -v getenv | sort -u)
[[ ${#variables[@]} -gt 0 ]] || fail "found no environment variables in the sources"
for variable in "${variables[@]}"; do
    grep -qw -- "$variable" "$work/environment.txt" || fail "ENVIRONMENT does not describe $variable"
done

# The screen's messages stand under DIAGNOSTICS word for word, spacing included.
section DIAGNOSTICS >"$work/diagnostics.txt"
for message in "Trouble with BRIXEL.FON file.  Fix and rerun." "TURN YOUR PRINTER ON PLEASE!!!!" "*Break*" " in line "; do
    grep -qF -- "$message" "$work/diagnostics.txt" || fail "DIAGNOSTICS lacks \"$message\""
done
# From a file, not a pipe: grep -q ends at its first match, and with pipefail the awk still
# writing into the pipe would make a match look like a failure.
section FILES >"$work/files.txt"
for file in BRIXEL.FON BRIXEL.FON-journal; do
    grep -qE "^ {7}$file\$" "$work/files.txt" || fail "FILES has no entry for $file"
done

if [[ $failures -gt 0 ]]; then
    exit 1
fi
echo "manual page: groff, lexgrog$(command -v mandoc >/dev/null && echo ', mandoc') and man are clean; ${#variables[@]} variables and every message documented"
