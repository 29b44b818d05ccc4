#!/usr/bin/env bash
# Runs every test: the full suite on the release build, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows program's tests under Wine
# and the browser page's in headless Chromium.
set -euo pipefail
build=${1:-build}
asan=${2:-build-asan}
windows=${3:-}
web=${4:-}
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs"
ctest --test-dir "$asan" --output-on-failure -j "$jobs" -L unit
if [[ -n $windows ]]; then
    tests/windows/run.sh "$windows" "$build"
fi
if [[ -n $web ]]; then
    tests/web/run.sh "$web" "$build"
fi
