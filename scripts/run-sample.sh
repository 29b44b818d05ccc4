#!/usr/bin/env bash
# Makes a scratch folder with a sample BRIXEL.FON and starts phonsort there.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
dir=${PHONSORT_SAMPLE_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/phonsort-sample.XXXXXX")}
mkdir -p "$dir"
"$build/make_sample_directory" "$dir/BRIXEL.FON"
echo "Sample directory: $dir"
cd "$dir"
exec "$build/phonsort"
