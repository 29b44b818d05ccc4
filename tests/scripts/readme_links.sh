#!/usr/bin/env bash
# Every relative link and picture in README.md and doc/*.md must exist: links to files or
# folders of the tree (relative to the page that links), pictures as real PNG files, and
# #anchors as headings of the page they point into.
set -Eeuo pipefail
# Tools such as lpadmin and cupsd live in /usr/sbin, outside a normal user's PATH; and a
# command that fails says what it was before the script ends.
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

source_dir=${SOURCE_DIR:?}
[[ -f $source_dir/README.md ]] || { echo "FAIL: no README.md in $source_dir" >&2; exit 1; }
pages=("$source_dir/README.md" "$source_dir"/doc/*.md)

# prose PAGE: the page without its code: code blocks and inline code hold commands, not links.
prose_of() { awk '/^[ \t]*```/ { fence = !fence; next } !fence' "$1" | sed -E 's/`[^`]*`//g'; }
# anchors_of PAGE: GitHub's anchors: each heading in lower case, punctuation dropped, blanks
# as dashes (inline code counts as its text).
anchors_of() {
    awk '/^[ \t]*```/ { fence = !fence; next } !fence' "$1" | { grep -E '^#{1,6} ' || true; } |
        sed -E 's/^#+ +//' | tr '[:upper:]' '[:lower:]' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

checked=0
pictures=0
readme_pictures=0
for page in "${pages[@]}"; do
    name=${page#"$source_dir"/}
    folder=$(dirname "$page")
    prose=$(prose_of "$page")
    # Markdown links and pictures, HTML pictures, and reference definitions, as "kind target".
    targets=$(
        set +o pipefail
        grep -oE '!?\[[^]]*\]\([^)]+\)' <<<"$prose" |
            sed -E 's/^(!?)\[[^]]*\]\(<?([^ )>]+)>?( +"[^"]*")?\)$/\1 \2/; s/^! /picture /; s/^ /link /'
        grep -oE '<img [^>]*src="[^"]+"' <<<"$prose" | sed -E 's/.*src="([^"]+)"/picture \1/'
        grep -E '^ *\[[^]]+\]: *[^ ]+' <<<"$prose" | sed -E 's/^ *\[[^]]+\]: *([^ ]+).*/link \1/'
        true
    )
    while read -r kind target; do
        [[ -n $kind ]] || continue
        [[ $target =~ ^[a-z][a-z0-9+.-]*: ]] && continue   # a URL: nothing in the tree to check
        checked=$((checked + 1))
        path=${target%%#*}
        fragment=
        [[ $target != *#* ]] || fragment=${target#*#}
        if [[ -z $path ]]; then
            full=$page
        else
            full=$folder/$path
        fi
        if [[ ! -e $full ]]; then
            fail "$name: $kind $target: $full does not exist"
            continue
        fi
        if [[ -n $fragment ]]; then
            if [[ $full != *.md ]]; then
                fail "$name: link $target: an anchor into a file that is not a page"
            elif ! anchors_of "$full" | grep -qxF -- "$fragment"; then
                fail "$name: link $target: no such heading in ${full#"$source_dir"/}"
            fi
        fi
        if [[ $kind == picture ]]; then
            pictures=$((pictures + 1))
            [[ $name != README.md ]] || readme_pictures=$((readme_pictures + 1))
            if [[ $path != *.png ]] || [[ $(head -c 8 "$full" | od -An -tx1 | tr -d ' \n') != 89504e470d0a1a0a ]]; then
                fail "$name: picture $target is not a PNG file"
            elif [[ $(stat -c %s "$full") -lt 1024 ]]; then
                fail "$name: picture $target is too small to show anything"
            fi
        fi
    done <<<"$targets"
done

[[ $readme_pictures -gt 0 ]] || fail "README.md shows no picture"
[[ $failures -eq 0 ]] || exit 1
echo "README.md and doc/*.md (${#pages[@]} pages): $checked relative links and pictures checked ($pictures pictures)"
