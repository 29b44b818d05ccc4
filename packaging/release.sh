#!/usr/bin/env bash
# What `make release` gives a user to download, from the builds it has just made:
#   release.sh check
#       refuses a clone with changes not committed: a release is a commit, and its source
#       tarball is that commit's.
#   release.sh source OUTPUT_DIR
#       writes the source tarball alone, OUTPUT_DIR/phonsort-VERSION.tar.gz.
#   release.sh DIST NATIVE_BUILD WINDOWS_BUILD WEB_BUILD CROSS_BUILD...
#       fills DIST with phonsort_VERSION_ARCH.deb for the build machine's architecture and
#       each cross build's, phonsort-VERSION-win64.zip, phonsort-VERSION.html (the browser
#       page), phonsort-VERSION.tar.gz (git archive of the commit) and SHA256SUMS over
#       them, and nothing else.
# Every file is the same, byte for byte, from any clone of the same commit, whatever its
# folder, its user, the time or the umask: the builds map their folders away
# (CMakeLists.txt), and every archive is packed with the commit's time
# (packaging/source_date_epoch.sh), root as owner and its members sorted. Built from an
# unpacked source tarball (no git), it makes all but the tarball, which then is the one the
# user already has: `sha256sum -c --ignore-missing` checks the rest against a release.
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
source_dir=$(cd "$here/.." && pwd -P)
fail() {
    echo "release: $*" >&2
    exit 1
}
umask 022
export LC_ALL=C TZ=UTC

# A clone is a folder with its own .git; its owner may be another user (a release is
# built from it anyway).
is_clone() { [[ -e $source_dir/.git ]]; }
git_here() { git -c safe.directory="$source_dir" -C "$source_dir" "$@"; }
check_committed() {
    is_clone || return 0
    local changes
    changes=$(git_here status --porcelain --untracked-files=all) || fail "git status failed in $source_dir"
    [[ -z $changes ]] || fail "the clone has changes not committed; a release is made from a commit:"$'\n'"$changes"
}

SOURCE_DATE_EPOCH=$("$here/source_date_epoch.sh" "$source_dir")
export SOURCE_DATE_EPOCH
version=$(grep -m1 '^project' "$source_dir/CMakeLists.txt" | grep -o '[0-9][0-9.]*' | head -n1)
[[ -n $version ]] || fail "no project version in $source_dir/CMakeLists.txt"
tarball=phonsort-$version.tar.gz
# source_tarball FOLDER: the commit as git archive gives it, in a folder named after the
# version, with packaging/source-date-epoch filled in; gzip without name or time.
source_tarball() {
    git_here archive --format=tar --prefix="phonsort-$version/" HEAD | gzip -9 -n >"$1/$tarball.new"
    mv -f "$1/$tarball.new" "$1/$tarball"
}

case ${1:-} in
    check)
        check_committed
        exit 0 ;;
    source)
        [[ $# -eq 2 && -d $2 ]] || fail "usage: release.sh source OUTPUT_DIR (a folder)"
        is_clone || fail "$source_dir is not a git clone: no source tarball"
        source_tarball "$2"
        echo "$2/$tarball"
        exit 0 ;;
esac
[[ $# -ge 5 ]] || fail "usage: release.sh check | release.sh source OUTPUT_DIR | release.sh DIST NATIVE_BUILD WINDOWS_BUILD WEB_BUILD CROSS_BUILD..."
dist=$1 native=$2 windows=$3 web=$4
shift 4
cross=("$@")
check_committed

[[ $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$native/CMakeCache.txt" 2>/dev/null) == "$version" ]] ||
    fail "$native is not a build of phonsort $version"
cached() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
# A release has the packages for the PC and for the two ARM boards: the native build must
# be the PC's, and the cross builds the boards'.
archs=$(for build in "$native" "${cross[@]}"; do cached "$build" PHONSORT_DEB_ARCH; done | LC_ALL=C sort | tr '\n' ' ')
[[ $archs == "amd64 arm64 armhf " ]] ||
    fail "the builds are for $archs; a release is made on amd64, with cross builds for arm64 and armhf"

# The release is put together beside DIST and takes its place at the end; an old DIST is
# removed only if it holds nothing but what a release holds.
dist_parent=$(dirname "$dist")
mkdir -p "$dist_parent"
stage=$(mktemp -d "$dist_parent/.release.XXXXXX")
trap 'rm -rf "$stage"' EXIT
if [[ -e $dist ]]; then
    [[ -d $dist ]] || fail "$dist is not a folder"
    strange=$(find "$dist" -mindepth 1 ! \( -type f \( -name 'phonsort[-_]*' -o -name SHA256SUMS \) \) -print -quit)
    [[ -z $strange ]] || fail "$dist holds $strange, which no release holds: not replacing it"
fi

files=()
if is_clone; then
    source_tarball "$stage"
    files+=("$tarball")
else
    echo "release: $source_dir is not a git clone (an unpacked source tarball?): no $tarball"
fi

for build in "$native" "${cross[@]}"; do
    deb=$("$here/make_deb.sh" "$build" "$stage")
    files+=("$(basename "$deb")")
done

zip=phonsort-$version-win64.zip
[[ -f $windows/phonsort.exe ]] || fail "$windows/phonsort.exe is not built"
STRIP_PROGRAM=$(cached "$windows" CMAKE_STRIP) GROFF_PROGRAM=$(command -v groff) PYTHON_PROGRAM=/usr/bin/python3 \
    bash "$here/windows/make_zip.sh" "$windows/phonsort.exe" "$source_dir" "$version" "$stage/$zip"
files+=("$zip")

page=phonsort-$version.html
[[ -f $web/phonsort.html ]] || fail "$web/phonsort.html is not built"
cp "$web/phonsort.html" "$stage/$page"
files+=("$page")

chmod 0644 "$stage"/*
(cd "$stage" && printf '%s\n' "${files[@]}" | sort | xargs -d '\n' sha256sum --) >"$stage/SHA256SUMS"
rm -rf "$dist"
mv "$stage" "$dist"
trap - EXIT
chmod 0755 "$dist"
echo
echo "The release of phonsort $version (commit time $(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC')) is in $(cd "$dist" && pwd):"
(cd "$dist" && ls -l -- *)
