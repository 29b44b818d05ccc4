#!/usr/bin/env bash
# Builds the libFuzzer target with clang and runs it over a copy of the seed corpus for
# FUZZ_SECONDS seconds (60 by default). Fails when the fuzzer finds a crash, a sanitizer
# report or a broken invariant; what it found is kept in the build folder's fuzz-artifacts.
#   FUZZ_BUILD_DIR  where to build (default: build-fuzz beside BUILD_DIR, else a temporary folder)
set -Eeuo pipefail
# Tools such as lpadmin and cupsd live in /usr/sbin, outside a normal user's PATH; and a
# command that fails says what it was before the script ends.
PATH=$PATH:/usr/sbin:/sbin
trap 'echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (exit status $?)" >&2' ERR

source_dir=${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
seconds=${FUZZ_SECONDS:-60}
work=$(mktemp -d)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

if [[ -n ${FUZZ_BUILD_DIR:-} ]]; then
  build=$FUZZ_BUILD_DIR
elif [[ -n ${BUILD_DIR:-} ]]; then
  build=$(cd "$BUILD_DIR/.." && pwd)/build-fuzz
else
  build=$work/build
fi

for tool in clang clang++ cmake; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (scripts/install-deps.sh test)" >&2; exit 1; }
done

if ! CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DPHONSORT_FUZZ=ON -DPHONSORT_TESTS=OFF >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  exit 1
fi
if ! cmake --build "$build" --target fuzz_run -j "$(nproc)" >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi

artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
cp -r "$source_dir/tests/fuzz/corpus" "$work/corpus"

echo "fuzz: running for ${seconds}s over $(ls "$work/corpus" | wc -l) seed inputs"
status=0
"$build/tests/fuzz/fuzz_run" -max_total_time="$seconds" -max_len=12003 -timeout=30 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1 || status=$?

grep -E '^Done|stat::number_of_executed_units|stat::peak_rss_mb' "$work/fuzz.log" || true
grep -E '#[0-9]+[[:space:]]+(DONE|INITED)' "$work/fuzz.log" | tail -n 1 || true
if [[ $status -ne 0 ]]; then
  echo "fuzz: the fuzzer stopped with status $status; the end of its log:" >&2
  tail -n 60 "$work/fuzz.log" >&2
  echo "fuzz: inputs kept in $artifacts; replay one with: $build/tests/fuzz/fuzz_run <input>" >&2
  exit 1
fi
echo "fuzz: nothing found"
