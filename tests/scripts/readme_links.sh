#!/usr/bin/env bash
# Every relative link and picture in README.md must exist: links to files or folders of the
# tree, pictures as real PNG files, and #anchors as headings of the README itself.
set -Eeuo pipefail
# Tools such as lpadmin and cupsd live in /usr/sbin, outside a normal user's PATH; and a
# command that fails says what it was before the script ends.
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

source_dir=${SOURCE_DIR:?}
readme=$source_dir/README.md
[[ -f $readme ]] || { echo "FAIL: no README.md in $source_dir" >&2; exit 1; }

# The prose: code blocks and inline code hold commands, not links.
body=$(awk '/^[ \t]*```/ { fence = !fence; next } !fence' "$readme")
prose=$(sed -E 's/`[^`]*`//g' <<<"$body")

# GitHub's anchors: the heading in lower case, punctuation dropped, blanks as dashes.
mapfile -t anchors < <({ grep -E '^#{1,6} ' <<<"$body" || true; } | sed -E 's/^#+ +//' |
                       tr '[:upper:]' '[:lower:]' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g')

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Markdown links and pictures, HTML pictures, and reference definitions, as "kind target".
targets=$(
    set +o pipefail
    grep -oE '!?\[[^]]*\]\([^)]+\)' <<<"$prose" |
        sed -E 's/^(!?)\[[^]]*\]\(<?([^ )>]+)>?( +"[^"]*")?\)$/\1 \2/; s/^! /picture /; s/^ /link /'
    grep -oE '<img [^>]*src="[^"]+"' <<<"$prose" | sed -E 's/.*src="([^"]+)"/picture \1/'
    grep -E '^ *\[[^]]+\]: *[^ ]+' <<<"$prose" | sed -E 's/^ *\[[^]]+\]: *([^ ]+).*/link \1/'
    true
)

checked=0
pictures=0
while read -r kind target; do
    [[ -n $kind ]] || continue
    [[ $target =~ ^[a-z][a-z0-9+.-]*: ]] && continue   # a URL: nothing in the tree to check
    checked=$((checked + 1))
    path=${target%%#*}
    if [[ -z $path ]]; then
        fragment=${target#\#}
        printf '%s\n' "${anchors[@]}" | grep -qxF -- "$fragment" || fail "link to #$fragment: no such heading"
        continue
    fi
    full=$source_dir/$path
    if [[ ! -e $full ]]; then
        fail "$kind $target: $full does not exist"
        continue
    fi
    if [[ $kind == picture ]]; then
        pictures=$((pictures + 1))
        if [[ $path != *.png ]] || [[ $(head -c 8 "$full" | od -An -tx1 | tr -d ' \n') != 89504e470d0a1a0a ]]; then
            fail "picture $target is not a PNG file"
        elif [[ $(stat -c %s "$full") -lt 1024 ]]; then
            fail "picture $target is too small to show anything"
        fi
    fi
done <<<"$targets"

[[ $pictures -gt 0 ]] || fail "README.md shows no picture"
[[ $failures -eq 0 ]] || exit 1
echo "README.md: $checked relative links and pictures checked ($pictures pictures)"
