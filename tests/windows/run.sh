#!/usr/bin/env bash
# The Windows program's tests under Wine: a private prefix made once for this run (no
# display, the audio driver set to PulseAudio, so that Wine prints no ALSA errors into
# the screen), the unit tests through CTest, then the end-to-end runs in tmux.
#   run.sh WINDOWS_BUILD LINUX_BUILD
set -Eeuo pipefail
# Tools such as lpadmin and cupsd live in /usr/sbin, outside a normal user's PATH; and a
# command that fails says what it was before the script ends.
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR
windows_build=$(cd "${1:?windows build}" && pwd)
linux_build=$(cd "${2:?linux build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

export WINEPREFIX=$windows_build/wine-prefix
export WINEDEBUG=-all
# A minimal login has no LANG: Wine then reads and passes non-ASCII names in ASCII.
export LANG=C.UTF-8
unset LC_ALL
unset DISPLAY WAYLAND_DISPLAY
# A server still running on the last run's prefix would outlive its folder.
[[ ! -d $WINEPREFIX ]] || wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
finish() { wineserver -k 2>/dev/null || true; }
trap finish EXIT
started=$(date +%s)
# Wine's service processes inherit whatever output they are started with: not ours.
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f </dev/null >/dev/null 2>&1
wineserver -w
# Kept warm for the runs that follow.
wineserver -p
echo "Wine prefix ready in $(( $(date +%s) - started )) s"

# The end-to-end runs come even when a unit test failed.
status=0
ctest --test-dir "$windows_build" --output-on-failure -j "$(nproc)" ${PHONSORT_JUNIT:+--output-junit "$PHONSORT_JUNIT" --test-output-size-passed 4000000} || status=$?
"$here/e2e.sh" "$windows_build" "$linux_build" || status=$?
exit "$status"
