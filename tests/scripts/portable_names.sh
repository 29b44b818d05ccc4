#!/usr/bin/env bash
# The portable host's check bites: every name src/host/posix/portable/linux_only_names.h
# poisons fails to compile when a source uses it, and the header itself compiles cleanly
# (after the system headers it includes) with the build's warnings as errors.
set -Eeuo pipefail
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

source_dir=${SOURCE_DIR:?}
header=$source_dir/src/host/posix/portable/linux_only_names.h
compiler=$(command -v c++ || command -v g++) || { echo "FAIL: no C++ compiler" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-portable-names.XXXXXX")
trap 'rm -rf "$work"' EXIT
flags=(-std=c++20 -O2 -D_FORTIFY_SOURCE=2 -Wall -Wextra -Wpedantic -Werror -include "$header")

echo 'int main() { return 0; }' >"$work/clean.cpp"
"$compiler" "${flags[@]}" -c "$work/clean.cpp" -o "$work/clean.o" ||
    { echo "FAIL: the header does not compile cleanly on its own" >&2; exit 1; }

mapfile -t names < <(sed -n 's/^#pragma GCC poison //p' "$header" | tr ' ' '\n' | sed '/^$/d')
((${#names[@]} > 100)) || { echo "FAIL: only ${#names[@]} names poisoned" >&2; exit 1; }
{
    for name in "${names[@]}"; do
        echo "int use_$name() { return sizeof(&$name); }"
    done
} >"$work/uses.cpp"
"$compiler" "${flags[@]}" -fmax-errors=0 -c "$work/uses.cpp" -o "$work/uses.o" 2>"$work/errors" && {
    echo "FAIL: a use of every poisoned name compiled" >&2
    exit 1
}
missed=()
for name in "${names[@]}"; do
    grep -q "poisoned \"$name\"" "$work/errors" || missed+=("$name")
done
((${#missed[@]} == 0)) || { echo "FAIL: not caught: ${missed[*]}" >&2; exit 1; }
echo "ok: ${#names[@]} names only Linux or glibc has fail to compile in the portable host"
