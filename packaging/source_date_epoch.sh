#!/usr/bin/env bash
# source_date_epoch.sh SOURCE_DIR: prints the time that every file of a release carries, in
# seconds since 1970: SOURCE_DATE_EPOCH when it is set, else the time of the commit that
# SOURCE_DIR is (git archive writes it into packaging/source-date-epoch of a source
# tarball; in a clone the file reads as its placeholder, and git knows the time).
set -euo pipefail
source_dir=$(cd "${1:?usage: source_date_epoch.sh SOURCE_DIR}" && pwd -P)
number='^[0-9]+$'
if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then
    [[ $SOURCE_DATE_EPOCH =~ $number ]] || { echo "source_date_epoch.sh: SOURCE_DATE_EPOCH is not a number: $SOURCE_DATE_EPOCH" >&2; exit 1; }
    echo "$SOURCE_DATE_EPOCH"
    exit 0
fi
stamp=$(tr -d '[:space:]' <"$source_dir/packaging/source-date-epoch" 2>/dev/null || true)
if [[ $stamp =~ $number ]]; then
    echo "$stamp"
    exit 0
fi
# Only the folder's own repository counts, not one it happens to be unpacked in; its owner
# may be another user.
if [[ -e $source_dir/.git ]]; then
    git -c safe.directory="$source_dir" -C "$source_dir" log -1 --format=%ct
    exit 0
fi
echo "source_date_epoch.sh: $source_dir is neither a git clone nor an unpacked source tarball; set SOURCE_DATE_EPOCH" >&2
exit 1
