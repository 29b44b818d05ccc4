#!/usr/bin/env bash
# Runs every test: the full suite on the release build, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer and on the POSIX host with its portable
# fallbacks only, and the Windows program's tests under Wine.
set -euo pipefail
build=${1:-build}
asan=${2:-build-asan}
windows=${3:-}
portable=${4:-}
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs"
ctest --test-dir "$asan" --output-on-failure -j "$jobs" -L unit
if [[ -n $portable ]]; then
    ctest --test-dir "$portable" --output-on-failure -j "$jobs" -L portable
fi
if [[ -n $windows ]]; then
    tests/windows/run.sh "$windows" "$build"
fi
