#!/usr/bin/env bash
# reproducible.sh: makes the release twice and wants every file of the two the same, byte
# for byte. The first is `make release` in this clone, in its own build folders (which make
# test has just built, so only the packing is left); the second in a fresh clone of the same
# commit, in a folder of another name and length, later, with another umask, time zone and
# language, and, when run as root, as another user (nobody). On a difference it names the
# file and shows the first difference: diffoscope where it is installed, cmp and the bytes
# around it otherwise.
#   reproducible.sh    (SOURCE_DIR, and BUILD_DIR for the first release's native build, in
#                       the environment; JOBS: how many compilers at once)
# Exits 77 (skipped) when the clone has changes not committed: a release is a commit.
set -Eeuo pipefail
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

source_dir=$(cd "${SOURCE_DIR:?}" && pwd -P)
build=${BUILD_DIR:-$source_dir/build}
jobs=${JOBS:-$(nproc)}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for tool in git make cmp od setpriv; do
    command -v "$tool" >/dev/null || fail "$tool is missing"
done
[[ $(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null) == "$source_dir" ]] ||
    { echo "skipped: $source_dir is not a git clone (a release is made from a commit)"; exit 77; }
if [[ -n $(git -C "$source_dir" status --porcelain --untracked-files=all) ]]; then
    echo "skipped: the clone has changes not committed (a release is made from a commit)"
    exit 77
fi
commit=$(git -C "$source_dir" rev-parse HEAD)

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# --- the first: this clone -----------------------------------------------------------------
echo "first release: $source_dir ($(id -un))"
if ! make -C "$source_dir" --no-print-directory release BUILD="$build" DIST="$work/first" JOBS="$jobs" \
        </dev/null >"$work/first.log" 2>&1; then
    tail -n 40 "$work/first.log" >&2
    fail "make release failed in $source_dir"
fi

# --- the second: a fresh clone elsewhere, by someone else -------------------------------------
# A folder name of another length than the first's, however long that is.
second=$work/a-second-clone-in-a-folder-of-another-name/phonsort
while [[ ${#second} -eq ${#source_dir} ]]; do second+=-; done
mkdir -p "$(dirname "$second")" "$work/home"
git clone -q --no-local --no-checkout "$source_dir" "$second"
git -C "$second" checkout -q --detach "$commit"
as=()
who=$(id -un)
if [[ $(id -u) -eq 0 ]]; then
    # nobody needs everything installed already (the first release has seen to it), and
    # a way to the folder.
    chown -R 65534:65534 "$work/a-second-clone-in-a-folder-of-another-name" "$work/home"
    if setpriv --reuid=65534 --regid=65534 --clear-groups test -w "$second/.git"; then
        as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        who=nobody
    else
        echo "note: nobody cannot reach $work (TMPDIR), so the second release is made by $who too"
    fi
fi
echo "second release: $second ($who, umask 0027, TZ=Pacific/Kiritimati, LANG=de_DE.UTF-8)"
if ! (cd "$second" && "${as[@]}" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" TZ=Pacific/Kiritimati LANG=de_DE.UTF-8 \
        bash -c 'umask 0027 && exec make --no-print-directory release JOBS="$1"' release "$jobs") \
        </dev/null >"$work/second.log" 2>&1; then
    tail -n 40 "$work/second.log" >&2
    fail "make release failed in the fresh clone $second"
fi

# --- the two, file by file ---------------------------------------------------------------------
first_files=$(cd "$work/first" && ls -A)
second_files=$(cd "$second/dist" && ls -A)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
expected=$(printf '%s\n' SHA256SUMS "phonsort-$version-win64.zip" "phonsort-$version.html" "phonsort-$version.tar.gz" \
    "phonsort_${version}_amd64.deb" "phonsort_${version}_arm64.deb" "phonsort_${version}_armhf.deb" | LC_ALL=C sort)
[[ $(LC_ALL=C sort <<<"$first_files") == "$expected" ]] ||
    fail "the first release holds"$'\n'"$first_files"$'\n'"instead of"$'\n'"$expected"
[[ $(LC_ALL=C sort <<<"$second_files") == "$expected" ]] ||
    fail "the second release holds"$'\n'"$second_files"$'\n'"instead of"$'\n'"$expected"

# first_difference A B: what differs first between two files.
first_difference() {
    if command -v diffoscope >/dev/null; then
        diffoscope --no-progress --text - "$1" "$2" 2>&1 | head -n 60 || true
        return
    fi
    local report offset
    report=$(cmp -- "$1" "$2" 2>&1 || true)
    echo "  $report"
    offset=$(sed -nE 's/.* differ: (char|byte) ([0-9]+),.*/\2/p' <<<"$report")
    [[ -n $offset ]] || return 0
    offset=$((offset > 16 ? offset - 17 : 0))
    echo "  first:  $(od -An -c -j "$offset" -N 48 -- "$1" | tr -s ' \n' ' ')"
    echo "  second: $(od -An -c -j "$offset" -N 48 -- "$2" | tr -s ' \n' ' ')"
}

differ=()
while IFS= read -r name; do
    if cmp -s -- "$work/first/$name" "$second/dist/$name"; then
        echo "same: $name ($(stat -c %s "$work/first/$name") bytes)"
    else
        echo "DIFFERS: $name"
        first_difference "$work/first/$name" "$second/dist/$name"
        differ+=("$name")
    fi
done < <(grep -vx SHA256SUMS <<<"$expected"; echo SHA256SUMS)
[[ ${#differ[@]} -eq 0 ]] || fail "not the same in the two releases: ${differ[*]}"
(cd "$work/first" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not check out"
# A release is a commit: a file git does not know of stops it; and it replaces only a
# folder that holds a release.
echo 'int stray;' >"$second/src/stray.cpp"
if bash "$second/packaging/release.sh" check >"$work/stray.log" 2>&1 || ! grep -q 'src/stray.cpp' "$work/stray.log"; then
    fail "make release took a clone with a file not committed: $(cat "$work/stray.log")"
fi
rm "$second/src/stray.cpp"
mkdir "$work/not-a-release"
echo keep >"$work/not-a-release/notes.txt"
if (cd "$second" && bash packaging/release.sh "$work/not-a-release" build build-windows build-web build-arm64 build-armhf) \
        >"$work/replace.log" 2>&1; then
    fail "make release replaced a folder that holds more than a release"
fi
[[ $(cat "$work/not-a-release/notes.txt") == keep && $(ls -A "$work/not-a-release") == notes.txt ]] ||
    fail "make release touched a folder that holds more than a release: $(ls -A "$work/not-a-release")"
[[ -z $(find "$work" -maxdepth 1 -name '.release.*') ]] || fail "a refused release left its staging folder"

echo "reproducible: the release of $commit is the same, byte for byte, from $source_dir ($(id -un)) and from $second ($who)"
