#!/usr/bin/env bash
# make test: installs what the tests need (scripts/install-deps.sh says first what), builds
# every build the suites run on, then runs every suite (scripts/run-tests.sh), each even
# when one before it failed. The last line printed is always "N passed, M failed", and the
# exit status follows it: 0 when nothing failed. A build that fails is a failed suite in
# the summary, and the suites that do not need it still run; packages that cannot be
# installed are one failure, after the command that installs them.
#   make-test.sh        (the folders from BUILD, ASAN_BUILD, WINDOWS_BUILD, WEB_BUILD,
#                        PORTABLE_BUILD, and JOBS, as the Makefile exports them)
# Everything the suites leave (temporary files, HOME for Chromium, Wine and PulseAudio) is
# in one scratch folder, removed at the end.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$source_dir" || exit 1
build=${BUILD:-build}
asan=${ASAN_BUILD:-build-asan}
windows=${WINDOWS_BUILD:-build-windows}
web=${WEB_BUILD:-build-web}
portable=${PORTABLE_BUILD:-build-portable}
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
make=(make --no-print-directory "JOBS=$jobs")
# Each build takes its own JOBS; the make that started this passes no job server here.
unset MAKEFLAGS MFLAGS MAKELEVEL

# finish STATUS: the exit. Run from make, whose own "Error" line would otherwise come after
# the summary, make itself is ended quietly (SIGPIPE, which shells do not report) with a
# non-zero status, so that the summary stays the last line. PHONSORT_TEST_KEEP_MAKE=1
# leaves make alone (its Error line then follows, and its status is 2).
finish() {
    if [[ $1 -ne 0 && -z ${PHONSORT_TEST_KEEP_MAKE:-} && -r /proc/$PPID/comm &&
        $(cat /proc/$PPID/comm) == make ]]; then
        kill -PIPE "$PPID" 2>/dev/null
    fi
    exit "$1"
}

# Packages first: the one line of what is installed comes from install-deps.sh.
if ! scripts/install-deps.sh test; then
    echo
    echo "=== Summary"
    echo "  The packages that the tests need are missing and could not be installed (see above);"
    echo "  nothing was built or run."
    echo "0 passed, 1 failed"
    finish 1
fi

failed=()
# step NAME COMMAND...: one build; a failure is noted for the summary.
step() {
    local name=$1
    shift
    "$@" || { echo "make test: the $name build failed" >&2; failed+=("$name"); }
}
configure_and_build() {  # configure_and_build DIR [CMAKE OPTIONS...] -- [BUILD OPTIONS...]
    local dir=$1 options=()
    shift
    while [[ $# -gt 0 && $1 != -- ]]; do options+=("$1"); shift; done
    shift
    cmake -S . -B "$dir" "${options[@]}" >/dev/null || return
    # make's own lines of entering and leaving folders left out; CMake's progress stays.
    if grep -q '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' "$dir/CMakeCache.txt"; then
        cmake --build "$dir" -j "$jobs" "$@" -- --no-print-directory
    else
        cmake --build "$dir" -j "$jobs" "$@"
    fi
}
step release configure_and_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo --
step asan configure_and_build "$asan" -DCMAKE_BUILD_TYPE=Debug -DPHONSORT_SANITIZE=ON --
step portable configure_and_build "$portable" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPHONSORT_PORTABLE_POSIX=ON -- --target unit_tests
for arch in arm64 armhf; do
    step "cross-$arch" "${make[@]}" cross-build "ARCH=$arch"
done
step windows "${make[@]}" windows "WINDOWS_BUILD=$windows"
step web "${make[@]}" web "WEB_BUILD=$web"

has() { [[ " ${failed[*]} " == *" $1 "* ]]; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-test.XXXXXX") || exit 1
# Tests that run as other users walk into their folders here.
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
status=0
PHONSORT_SCRATCH=$scratch PHONSORT_FAILED_BUILDS="${failed[*]}" scripts/run-tests.sh "$build" \
    "$(has asan || echo "$asan")" "$(has windows || echo "$windows")" \
    "$(has web || echo "$web")" "$(has portable || echo "$portable")" || status=$?
rm -rf "$scratch"
finish "$status"
