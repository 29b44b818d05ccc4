#!/usr/bin/env bash
# The browser page's tests: its size and its being one file, the unit tests under node
# through CTest, then the page end to end in headless Chromium, and its byte-for-byte cases
# in Firefox ESR and WebKitGTK, against the Linux build.
#   run.sh WEB_BUILD LINUX_BUILD
set -euo pipefail
web_build=$(cd "${1:?web build}" && pwd)
linux_build=$(cd "${2:?linux build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

# A failure here does not keep the cases after it from running: each is named in the end.
failed=0
page=$web_build/phonsort.html
size=$(stat -c %s "$page")
echo "phonsort.html: $size bytes"
if (( size >= 1024 * 1024 )); then
    echo "run.sh: $page is $size bytes, over 1 MiB" >&2
    failed=1
fi
# Everything is inlined: no script, style, picture or program is loaded from elsewhere.
if grep -Eqi '<(script|link|img|iframe)[^>]*(src|href)=' "$page"; then
    echo "run.sh: $page loads something from elsewhere" >&2
    failed=1
fi

ctest --test-dir "$web_build" --output-on-failure ${PHONSORT_JUNIT:+--output-junit "$PHONSORT_JUNIT" --test-output-size-passed 4000000} || failed=1
# Debian's python3, which has Debian's selenium, whatever python3 comes first on the PATH;
# under xvfb-run, for WebKitGTK's MiniBrowser, which needs a display (Chromium and Firefox
# run headless).
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" /usr/bin/python3 "$here/e2e.py" "$web_build" "$linux_build" || failed=1
exit "$failed"
