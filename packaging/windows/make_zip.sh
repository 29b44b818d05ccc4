#!/usr/bin/env bash
# Packs the zip for Windows users: phonsort.exe (stripped), LICENSE.txt, README.txt and
# MANUAL.txt, the three texts in UTF-8 with a byte order mark and CR LF line ends, in one
# folder named after the version.
#   make_zip.sh PHONSORT_EXE SOURCE_DIR VERSION OUTPUT_ZIP    (STRIP_PROGRAM, PYTHON_PROGRAM
#   and GROFF_PROGRAM may name the tools)
set -euo pipefail
exe=${1:?phonsort.exe} source_dir=${2:?source folder} version=${3:?version} output=${4:?zip}
strip=${STRIP_PROGRAM:-x86_64-w64-mingw32-strip} python=${PYTHON_PROGRAM:-python3} groff=${GROFF_PROGRAM:-groff}
folder=phonsort-$version-win64

stage=$(mktemp -d "$(dirname "$output")/zip-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$folder"

# windows_text SOURCE TARGET: a UTF-8 text with LF line ends as Windows text. A source that
# is not UTF-8, already has a CR or a byte order mark, or lacks its last line end is an error.
windows_text() {
    local source=$1 target=$2
    iconv -f UTF-8 -t UTF-8 "$source" >/dev/null || { echo "make_zip: $source is not UTF-8" >&2; exit 1; }
    if grep -q $'\r' "$source" || [[ $(head -c 3 "$source" | od -An -tx1 | tr -d ' ') == efbbbf ]]; then
        echo "make_zip: $source already has CR or a byte order mark" >&2; exit 1
    fi
    [[ -s $source && $(tail -c 1 "$source" | od -An -tx1 | tr -d ' ') == 0a ]] ||
        { echo "make_zip: $source is empty or does not end with a line end" >&2; exit 1; }
    { printf '\xef\xbb\xbf'; sed 's/$/\r/' "$source"; } >"$target"
}

# The time of the source (packaging/source_date_epoch.sh) for the zip's entries and for the
# header of phonsort.exe, where strip writes the time it runs at otherwise.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]] && epoch=$(bash "$(dirname "$0")/../source_date_epoch.sh" "$source_dir" 2>/dev/null); then
    export SOURCE_DATE_EPOCH=$epoch
fi
cp "$exe" "$stage/$folder/phonsort.exe"
"$strip" "$stage/$folder/phonsort.exe"
windows_text "$source_dir/LICENSE" "$stage/$folder/LICENSE.txt"
sed "s/@VERSION@/$version/g" "$source_dir/packaging/windows/README.txt" >"$stage/README.txt"
windows_text "$stage/README.txt" "$stage/$folder/README.txt"
# The manual page's Windows text, flush left, unhyphenated (a path is copied as it is
# printed), with no bold or underline by backspacing; any warning of groff is an error.
"$groff" -ww -man -Tutf8 -P-cbou -rHY=0 -rwindows=1 "$source_dir/doc/phonsort.1" >"$stage/MANUAL.txt" 2>"$stage/groff.err"
if [[ -s $stage/groff.err ]]; then cat "$stage/groff.err" >&2; exit 1; fi
# A text file is no page of a manual: groff's running title (PHONSORT(1) ... PHONSORT(1))
# and its footer go, each checked to be what it is; no blank line comes twice, none at
# the ends.
title=$(grep -m1 -v '^$' "$stage/MANUAL.txt")
footer=$(grep -v '^$' "$stage/MANUAL.txt" | tail -n 1)
[[ $title == 'PHONSORT(1) '*' PHONSORT(1)' && $footer == "phonsort $version "*' PHONSORT(1)' ]] ||
    { echo "make_zip: groff's title or footer is not where it was: $title / $footer" >&2; exit 1; }
grep -vxF -e "$title" -e "$footer" "$stage/MANUAL.txt" | cat -s | sed '1{/^$/d}; ${/^$/d}' >"$stage/MANUAL.squeezed"
windows_text "$stage/MANUAL.squeezed" "$stage/$folder/MANUAL.txt"

# Entries as Windows makes them (FAT attributes, no Unix modes), in name order; the same
# bytes from the same files, times from SOURCE_DATE_EPOCH if set.
rm -f "$stage/out.zip"
"$python" "$(dirname "${BASH_SOURCE[0]}")/pack_zip.py" "$stage" "$folder" "$stage/out.zip"
mv -f "$stage/out.zip" "$output"
