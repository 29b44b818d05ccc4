#!/usr/bin/env bash
# make_deb.sh BUILD_DIR OUTPUT_DIR: the Debian package of a build (native or cross),
# OUTPUT_DIR/phonsort_VERSION_ARCH.deb, the same bytes from the same source wherever and
# whoever builds it. What `cmake --install` stages, the program stripped as Debian's
# dh_strip does (with the build's own strip, a cross build's for a cross build), the
# control fields of BUILD_DIR/packaging/control with the libraries dpkg-shlibdeps finds
# and the installed size, and the md5sums; every file owned by root, with the modes
# Debian wants and the time of the source (packaging/source_date_epoch.sh), packed by
# dpkg-deb, which dates the archive's members with SOURCE_DATE_EPOCH and sorts them.
set -Eeuo pipefail
PATH=$PATH:/usr/sbin:/sbin
build=$(cd "${1:?usage: make_deb.sh BUILD_DIR OUTPUT_DIR}" && pwd)
output=${2:?usage: make_deb.sh BUILD_DIR OUTPUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
fail() {
    echo "make_deb.sh: $*" >&2
    exit 1
}
# The same bytes whatever the caller's umask, language or time zone.
umask 022
export LC_ALL=C TZ=UTC

cache=$build/CMakeCache.txt
[[ -f $cache ]] || fail "$build is not a configured build folder (no CMakeCache.txt)"
cached() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }
version=$(cached CMAKE_PROJECT_VERSION) arch=$(cached PHONSORT_DEB_ARCH)
strip=$(cached CMAKE_STRIP) source_dir=$(cached CMAKE_HOME_DIRECTORY)
control=$build/packaging/control
[[ -n $version && -n $arch && -f $control ]] || fail "$build is not a build for a Debian architecture (no packaging/control)"
[[ -x $build/phonsort ]] || fail "$build/phonsort is not built"
[[ -n $strip ]] && command -v "$strip" >/dev/null || fail "the build found no strip program"
for tool in dpkg-deb dpkg-shlibdeps file md5sum; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh build installs it)"
done
SOURCE_DATE_EPOCH=$("$here/source_date_epoch.sh" "$source_dir")
export SOURCE_DATE_EPOCH

mkdir -p "$output"
work=$(mktemp -d "$build/deb-stage.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install $build failed"; }
program=$root/usr/bin/phonsort
[[ -f $program ]] || fail "the install staged no usr/bin/phonsort"
"$strip" --remove-section=.comment --remove-section=.note "$program" || fail "$strip $program failed"

# The libraries the program is linked with, as dpkg-shlibdeps names them (it wants a
# debian/control to stand in; DEB_HOST_ARCH makes it look among the target's libraries).
mkdir "$work/shlibdeps" "$work/shlibdeps/debian"
: >"$work/shlibdeps/debian/control"
shlibs=$(cd "$work/shlibdeps" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O -e "$program" 2>"$work/shlibdeps.log") ||
    { cat "$work/shlibdeps.log" >&2; fail "dpkg-shlibdeps failed on $program"; }
shlibs=$(sed -n 's/^shlibs:Depends=//p' <<<"$shlibs")

# Modes as Debian wants them, whatever the umask of whoever built the tree; then one time
# for every file, and the sums of the files in the order dpkg-deb packs them.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -perm /111 -exec chmod 0755 {} +
find "$root" -type f ! -perm /111 -exec chmod 0644 {} +
mkdir -m 0755 "$root/DEBIAN"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
# The installed size in KiB as dpkg-gencontrol counts it: each file rounded up, one for
# each folder or link.
installed_size=$(cd "$root" && find usr \( -type f -printf '%s\n' \) -o -printf '1024\n' |
    awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')
awk -v shlibs="$shlibs" -v size="$installed_size" '
    /^Depends:/ {
        declared = $0; sub(/^Depends: */, "", declared)
        depends = declared
        if (shlibs != "") depends = depends (depends != "" ? ", " : "") shlibs
        print "Installed-Size: " size
        if (depends != "") print "Depends: " depends
        next
    }
    { print }
' "$control" >"$root/DEBIAN/control"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

deb=phonsort_${version}_${arch}.deb
# One compressor thread: the output of xz's threaded mode differs from its plain one.
dpkg-deb --root-owner-group -Zxz -z9 --threads-max=1 --build "$root" "$work/$deb" >/dev/null ||
    fail "dpkg-deb could not build $deb"
mv -f "$work/$deb" "$output/$deb"
echo "$output/$deb"
