#!/usr/bin/env bash
# lint_package.sh DEB: lintian on a built package, with every tag shown (pedantic, info and
# experimental). Fails on any tag except the few kept below, each with its reason.
set -Eeuo pipefail
# Tools such as lpadmin and cupsd live in /usr/sbin, outside a normal user's PATH; and a
# command that fails says what it was before the script ends.
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

deb=${1:?usage: lint_package.sh DEB}
command -v lintian >/dev/null || { echo "FAIL: lintian is missing (scripts/install-deps.sh test installs it)" >&2; exit 1; }

# Tags a careful maintainer keeps, as "tag: reason".
declare -A kept=(
    [spelling-error-in-binary]="armhf: lintian's word check finds \"whE\" in the armhf program alone, in bytes that are no text of phonsort's (strings(1) shows no such word), and the amd64 and arm64 packages, built from the same texts, get no such tag"
    [binary-file-built-without-LFS-support]="armhf: the one open() without 64-bit offsets is in libstdc++'s std::random_device (linked in), opening /dev/urandom; phonsort's own code is built with _FILE_OFFSET_BITS=64"
)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
lintian --pedantic --display-info --display-experimental --fail-on error,warning "$deb" >"$log" 2>&1 || status=$?
output=$(grep -v '^running with root privileges is not recommended!$' "$log" || true)

echo "lintian $(basename "$deb"):"
[[ -z $output ]] && echo "  (no tags)" || sed 's/^/  /' <<<"$output"
[[ $status -eq 0 ]] || { echo "FAIL: lintian exited with status $status on $(basename "$deb")" >&2; exit 1; }

unexpected=0
while IFS= read -r line; do
    [[ -n $line ]] || continue
    if [[ $line =~ ^([EWIPXCO]):\ [^:]+:\ ([A-Za-z0-9+.-]+) ]]; then
        tag=${BASH_REMATCH[2]}
        if [[ ${BASH_REMATCH[1]} != [EW] && -n ${kept[$tag]:-} ]]; then
            echo "  kept $tag: ${kept[$tag]}"
            continue
        fi
    fi
    echo "FAIL: lintian: $line" >&2
    unexpected=1
done <<<"$output"
exit "$unexpected"
