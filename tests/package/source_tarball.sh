#!/usr/bin/env bash
# source_tarball.sh: the release's source tarball, made as make release makes it
# (packaging/release.sh source), is the commit and builds on its own. It holds one folder,
# phonsort-VERSION, with exactly the commit's files, and the commit's time for a build to
# date its files with. Unpacked in an empty folder, away from any git repository,
# `make run </dev/null` builds everything and starts phonsort on a sample directory
# (with no terminal it says it needs one, and leaves the directory as it was), the unit
# tests built there pass, and the Debian package made there is the clone's.
#   source_tarball.sh    (SOURCE_DIR in the environment, and BUILD_DIR, this clone's build, to
#                         compare the Debian packages; JOBS: how many compilers at once)
set -Eeuo pipefail
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

source_dir=$(cd "${SOURCE_DIR:?}" && pwd -P)
jobs=${JOBS:-$(nproc)}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
[[ $(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null) == "$source_dir" ]] ||
    { echo "skipped: $source_dir is not a git clone, so there is no commit to make a tarball of"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-tarball.XXXXXX")
trap 'rm -rf "$work"' EXIT
# git must not find a repository above the unpacked tree.
export GIT_CEILING_DIRECTORIES=$work
mkdir "$work/out" "$work/empty"
tarball=$(bash "$source_dir/packaging/release.sh" source "$work/out") || fail "packaging/release.sh source failed"
name=$(basename "$tarball" .tar.gz)
version=$(grep -m1 '^project' "$source_dir/CMakeLists.txt" | grep -o '[0-9][0-9.]*' | head -n1)
[[ $name == "phonsort-$version" ]] || fail "the tarball is $(basename "$tarball"), not phonsort-$version.tar.gz"
gzip -t "$tarball" || fail "$tarball is not gzip"
[[ $(od -An -tu1 -j 4 -N 4 "$tarball" | tr -s ' ') == " 0 0 0 0" ]] || fail "the tarball's gzip header carries a time"
(( ($(od -An -tu1 -j 3 -N 1 "$tarball") & 8) == 0 )) || fail "the tarball's gzip header carries a file name"

# Exactly the commit's files, in one folder.
members=$(tar -tzf "$tarball" | grep -v '/$' | LC_ALL=C sort)
committed=$(git -C "$source_dir" ls-tree -r --name-only HEAD | sed "s|^|$name/|" | LC_ALL=C sort)
[[ $members == "$committed" ]] ||
    fail "the tarball does not hold the commit's files:"$'\n'"$(diff <(echo "$committed") <(echo "$members") | head -20)"

tar -xzf "$tarball" -C "$work/empty"
tree=$work/empty/$name
[[ $(ls -A "$work/empty") == "$name" ]] || fail "the tarball unpacks into more than $name: $(ls -A "$work/empty")"
[[ ! -e $tree/.git ]] || fail "the tarball holds .git"
commit_time=$(git -C "$source_dir" log -1 --format=%ct)
[[ $(env -u SOURCE_DATE_EPOCH bash "$tree/packaging/source_date_epoch.sh" "$tree") == "$commit_time" ]] ||
    fail "a build from the tarball does not date its files with the commit's time ($commit_time): $(cat "$tree/packaging/source-date-epoch")"

# make run, with nothing on standard input.
status=0
(cd "$tree" && PHONSORT_SAMPLE_DIR=$work/sample make --no-print-directory run JOBS="$jobs" </dev/null) >"$work/run.log" 2>&1 || status=$?
[[ -x $tree/build/phonsort && -x $tree/build/make_sample_directory ]] ||
    { tail -n 40 "$work/run.log" >&2; fail "make run in the unpacked tarball built no phonsort (exit status $status)"; }
[[ $("$tree/build/phonsort" --version | head -n1) == "phonsort $version" ]] || fail "the program built from the tarball says: $("$tree/build/phonsort" --version)"
# Without a terminal phonsort says it needs one and ends; run-sample.sh passes its status on.
if [[ $status -ne 0 ]]; then
    grep -q '^phonsort: needs a terminal' "$work/run.log" ||
        { tail -n 40 "$work/run.log" >&2; fail "make run </dev/null failed (exit status $status), and not because there is no terminal"; }
fi
if grep -q 'BRIXEL.FON was sorted' "$work/run.log"; then fail "make run </dev/null sorted the sample directory"; fi
echo "make run </dev/null (exit status $status):"
sed 's/^/  | /' "$work/run.log" | grep -v -e '^  | \[ *[0-9]*%\]' -e 'Entering directory' -e 'Leaving directory' | tail -n 12

# The unit tests built from the tarball.
if ! ctest --test-dir "$tree/build" -L unit -j "$jobs" --output-on-failure </dev/null >"$work/unit.log" 2>&1; then
    grep -E 'tests passed|Failed|\*\*\*' "$work/unit.log" | tail -n 30 >&2
    fail "the unit tests built from the tarball fail"
fi
echo "unit tests from the tarball: $(grep -E 'tests passed' "$work/unit.log")"
# The Debian package made from the tarball's build is this clone's, byte for byte, when the
# clone's build is of the same commit.
build=${BUILD_DIR:-}
if [[ -n $build && -x $build/phonsort && -z $(git -C "$source_dir" status --porcelain --untracked-files=all) ]]; then
    mkdir "$work/from-tarball" "$work/from-clone"
    bash "$tree/packaging/make_deb.sh" "$tree/build" "$work/from-tarball" >/dev/null
    bash "$source_dir/packaging/make_deb.sh" "$build" "$work/from-clone" >/dev/null
    for deb in "$work"/from-clone/*.deb; do
        cmp -- "$deb" "$work/from-tarball/$(basename "$deb")" ||
            fail "$(basename "$deb") from the tarball is not the one from $build"
    done
    echo "the Debian package from the tarball's build is the same as $build's"
fi
echo "source tarball: $(basename "$tarball") ($(stat -c %s "$tarball") bytes) is the commit, and builds, runs and passes its unit tests on its own"
