#!/bin/sh
# Runs a Windows program under Wine for CTest. Wine's own service processes inherit the
# output and outlive the program; CTest would wait for them, so the output goes through a
# file that is shown once the program has ended.
: "${WINEPREFIX:?set WINEPREFIX to a private Wine prefix (tests/windows/run.sh makes one)}"
out=$(mktemp "${TMPDIR:-/tmp}/phonsort-wine.XXXXXX") || exit 1
wine "$@" >"$out" 2>&1 </dev/null
status=$?
cat "$out"
rm -f "$out"
exit $status
