#!/usr/bin/env bash
# Runs every test suite, each one even when one before it failed: the full suite on the
# release build, the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer
# and on the POSIX host with its portable fallbacks only, the Windows program's tests under Wine and the browser page's (under node and in headless
# Chromium). Then one summary: each suite's passed, failed
# and skipped counts, the skipped tests grouped by reason, and the closing line
# "N passed, M failed". Exits non-zero when anything failed.
#   run-tests.sh BUILD ASAN_BUILD [WINDOWS_BUILD [WEB_BUILD [PORTABLE_BUILD]]]
# PHONSORT_FAILED_BUILDS (set by make test) names builds that failed before the tests: each
# counts as a failed suite. With CI=true, a skipped test fails the run unless
# tests/ci_allowed_skips.txt lists it with the reason it may be skipped on the CI machine.
set -uo pipefail
PATH=$PATH:/usr/sbin:/sbin
build=${1:-build}
asan=${2-build-asan}
windows=${3:-}
web=${4:-}
portable=${5:-}
jobs=${JOBS:-$(nproc)}
[[ ${CI:-} != true ]] || export PHONSORT_LONG_TESTS=${PHONSORT_LONG_TESTS:-1}  # CI: the fault, crash and power-cut matrices in full
source_dir=$(cd "$(dirname "$0")/.." && pwd)
allowed_list=$source_dir/tests/ci_allowed_skips.txt
# One scratch folder for everything: make test's (PHONSORT_SCRATCH), or one of its own.
if [[ -n ${PHONSORT_SCRATCH:-} ]]; then
    work=$PHONSORT_SCRATCH
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/phonsort-tests.XXXXXX")
    chmod 755 "$work"
    trap 'rm -rf "$work"' EXIT
fi

# in_suite_folder KEY COMMAND...: runs a suite's command with folders of its own under
# $work/KEY: its temporary files (TMPDIR, shared by every user as /tmp is, since some tests
# run as others) and its HOME, where Chromium, Wine and PulseAudio keep their settings.
# XDG_RUNTIME_DIR is its own too, so that a sound client started without a server of the
# suite's own makes no folder of its own in /tmp.
in_suite_folder() {
    local key=$1 folder=$work/$1
    shift
    mkdir -p "$folder/tmp" "$folder/home" "$folder/run"
    chmod 1777 "$folder/tmp"
    chmod 700 "$folder/run"
    TMPDIR=$folder/tmp HOME=$folder/home XDG_RUNTIME_DIR=$folder/run XDG_CONFIG_HOME=$folder/home/.config \
        XDG_CACHE_HOME=$folder/home/.cache XDG_DATA_HOME=$folder/home/.local/share \
        XDG_STATE_HOME=$folder/home/.local/state "$@"
}

# One line a test in $work/results: SUITE <tab> TEST <tab> passed|failed|skipped <tab> REASON.
results=$work/results
: >"$results"
suites=()

# junit_results SUITE FILE: the tests of a CTest JUnit report. A test that is a whole
# GoogleTest program (the Windows unit tests under Wine) counts as the tests it ran.
junit_results() {
    awk -v suite="$1" '
        function unescape(s) {
            gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
            gsub(/&apos;/, "\047", s); gsub(/&#10;/, " ", s); gsub(/&amp;/, "\\&", s)
            return s
        }
        function emit(name, result, reason) { printf "%s\t%s\t%s\t%s\n", suite, name, result, reason }
        function flush() {
            if (name == "") return
            if (inner_count > 1) {
                for (t in inner_result) emit(t, inner_result[t], inner_reason[t])
                if (result == "failed" && inner_failed == 0) emit(name, "failed", "")
            } else {
                if (result == "skipped" && reason == "") reason = "no reason given"
                emit(name, result, reason)
            }
            name = ""
        }
        /<testcase name="/ {
            flush()
            match($0, /name="[^"]*"/); name = unescape(substr($0, RSTART + 6, RLENGTH - 7))
            sub(/  # GetParam\(\) = .*/, "", name)
            match($0, /status="[^"]*"/); status = substr($0, RSTART + 8, RLENGTH - 9)
            result = status == "run" ? "passed" : "failed"
            reason = ""; want_reason = 0; current = ""
            inner_count = 0; inner_failed = 0
            delete inner_result; delete inner_reason
            next
        }
        name == "" { next }
        /<skipped/ { result = "skipped" }
        /<failure/ { result = "failed" }
        {
            line = $0
            sub(/^[ \t]*<system-out>/, "", line)
            sub(/\r$/, "", line)
            line = unescape(line)
        }
        # GoogleTest: "file:line: Skipped", then the message on the next line.
        want_reason { if (line != "") { reason = line; if (current != "") inner_reason[current] = line }; want_reason = 0 }
        line ~ /: Skipped$/ { want_reason = 1 }
        # A script: "skipped: REASON" (and exit status 77).
        line ~ /^skipped: / && reason == "" { reason = substr(line, 10) }
        line ~ /^\[ RUN      \] / { current = substr(line, 14); inner_count++; inner_result[current] = "passed" }
        line ~ /^\[  FAILED  \] [^ ]+ \(/ { t = substr(line, 14); sub(/ \(.*/, "", t); inner_result[t] = "failed"; inner_failed++ }
        line ~ /^\[  SKIPPED \] [^ ]+ \(/ { t = substr(line, 14); sub(/ \(.*/, "", t); inner_result[t] = "skipped" }
        END { flush() }
    ' "$2" >>"$results"
}

# ctest_suite NAME BUILD [CTEST OPTIONS...]
ctest_suite() {
    local name=$1 dir=$2
    shift 2
    suites+=("$name")
    echo
    echo "=== $name"
    if [[ ! -f $dir/CTestTestfile.cmake ]]; then
        echo "no tests in $dir (was it built?)"
        printf '%s\t%s\t%s\t%s\n' "$name" "(the suite)" failed "" >>"$results"
        return
    fi
    local junit=$work/${#suites[@]}.xml
    # The whole output of every test in the report (CTest keeps 1 kB of a passed test's by
    # default), for the skip reasons and the counts of a test that is a whole program.
    in_suite_folder "${#suites[@]}" \
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" --output-junit "$junit" \
        --test-output-size-passed 4000000 --test-output-size-failed 4000000 "$@" </dev/null
    if [[ -s $junit ]]; then
        junit_results "$name" "$junit"
    else
        printf '%s\t%s\t%s\t%s\n' "$name" "(the suite)" failed "" >>"$results"
    fi
}

for failed_build in ${PHONSORT_FAILED_BUILDS:-}; do
    suites+=("build $failed_build")
    printf '%s\t%s\t%s\t%s\n' "build $failed_build" "the $failed_build build" failed "" >>"$results"
done

ctest_suite "release build: unit, end-to-end and script tests" "$build"
[[ -z $asan ]] || ctest_suite "unit tests under ASan and UBSan" "$asan" -L unit
[[ -z $portable ]] || ctest_suite "unit tests of the portable POSIX host" "$portable" -L portable

# script_suite NAME KEY SCRIPT BUILD: runs a suite's own script, which runs its CTest part with
# a JUnit report at $PHONSORT_JUNIT, and leaves its output in $work/KEY.log for the caller to
# read the script's own cases from. Sets status to the script's exit status.
script_suite() {
    local name=$1 key=$2 script=$3 dir=$4
    suites+=("$name")
    echo
    echo "=== $name"
    status=0
    PHONSORT_JUNIT=$work/$key.xml in_suite_folder "$key" "$script" "$dir" "$build" </dev/null 2>&1 | tee "$work/$key.log" || status=${PIPESTATUS[0]}
    [[ ! -s $work/$key.xml ]] || junit_results "$name" "$work/$key.xml"
}

# A suite whose script failed without any failed test to show for it fails as a whole.
failed_as_a_whole() {
    local name=$1 script=$2
    if [[ $status -ne 0 && -z $(awk -F'\t' -v s="$name" '$1 == s && $3 == "failed"' "$results") ]]; then
        printf '%s\t%s\t%s\t%s\n' "$name" "$script (exit status $status)" failed "" >>"$results"
    fi
}

if [[ -n $windows ]]; then
    # The Wine prefix and the Windows unit tests (through CTest), then the end-to-end runs,
    # whose script prints "ok:"/"FAIL:" a case and "skipped: CASE (REASON)".
    name="Windows program under Wine"
    script_suite "$name" windows tests/windows/run.sh "$windows"
    log=$work/windows.log
    # Each case by its name, from the lines after CTest's (whose failed tests' output may
    # hold such lines too): "ok: CASE", "FAIL: CASE: WHY" (a case that fails anywhere has
    # failed), "skipped: CASE (REASON)".
    from=$(grep -n '^Total Test time' "$log" | tail -n1 | cut -d: -f1)
    tail -n +"$((${from:-0} + 1))" "$log" | awk -v suite="$name" '
        function emit(c, r, why) { printf "%s\t%s\t%s\t%s\n", suite, "windows end-to-end: " c, r, why }
        /^ok: / { c = substr($0, 5); if (!(c in result)) order[++n] = c; if (result[c] != "failed") result[c] = "passed"; next }
        /^FAIL: / {
            c = substr($0, 7); sub(/: .*/, "", c)
            if (!(c in result)) order[++n] = c
            result[c] = "failed"; next
        }
        /^skipped: .* \(.*\)$/ {
            line = substr($0, 10); c = line; sub(/ \(.*$/, "", c)
            why = line; sub(/^[^(]* \(/, "", why); sub(/\)$/, "", why)
            if (!(c in result)) { order[++n] = c; result[c] = "skipped"; reason[c] = why }
            next
        }
        END { for (i = 1; i <= n; i++) emit(order[i], result[order[i]], reason[order[i]]) }
    ' >>"$results"
    failed_as_a_whole "$name" tests/windows/run.sh
fi

if [[ -n $web ]]; then
    # The page's unit tests under node (through CTest), then Python's unittest in headless
    # Chromium, which says "... ok", "... FAIL", "... ERROR" or "... skipped 'REASON'" a test.
    name="browser page: node and headless Chromium"
    script_suite "$name" web tests/web/run.sh "$web"
    sed -nE 's/^(test_[A-Za-z0-9_]+) \(.*\) \.\.\. (ok|FAIL|ERROR|skipped .*)$/\1\t\2/p' "$work/web.log" | while IFS=$'\t' read -r case outcome; do
        case $outcome in
            ok) printf '%s\t%s\t%s\t%s\n' "$name" "$case" passed "" ;;
            skipped*) why=${outcome#skipped }; printf '%s\t%s\t%s\t%s\n' "$name" "$case" skipped "${why//\'/}" ;;
            *) printf '%s\t%s\t%s\t%s\n' "$name" "$case" failed "" ;;
        esac
    done >>"$results"
    failed_as_a_whole "$name" tests/web/run.sh
fi

# In CI, a skip is a failure unless the list names the test (a shell pattern) and says why.
ci_unlisted=0
if [[ ${CI:-} == true ]]; then
    patterns=()
    if [[ -f $allowed_list ]]; then
        while IFS= read -r entry; do
            [[ $entry =~ ^[[:space:]]*(#|$) ]] && continue
            pattern=${entry%%[[:space:]]*}
            why=${entry#"$pattern"}
            if [[ -z ${why//[[:space:]]/} ]]; then
                echo "tests/ci_allowed_skips.txt: \"$pattern\" gives no reason; it allows nothing" >&2
                continue
            fi
            patterns+=("$pattern")
        done <"$allowed_list"
    fi
    while IFS=$'\t' read -r suite test result why; do
        [[ $result == skipped ]] || continue
        listed=0
        for pattern in "${patterns[@]}"; do
            # shellcheck disable=SC2053
            [[ $test == $pattern ]] && { listed=1; break; }
        done
        if [[ $listed -eq 0 ]]; then
            printf '%s\t%s\t%s\t%s\n' "$suite" "$test" failed "skipped in CI, and not in tests/ci_allowed_skips.txt: $why" >>"$work/ci"
            ci_unlisted=$((ci_unlisted + 1))
        fi
    done <"$results"
fi

echo
echo "=== Summary"
total_passed=0 total_failed=0
for suite in "${suites[@]}"; do
    read -r p f s < <(awk -F'\t' -v s="$suite" '$1 == s { n[$3]++ } END { printf "%d %d %d\n", n["passed"], n["failed"], n["skipped"] }' "$results")
    printf '  %-52s %5d passed %4d failed %4d skipped\n' "$suite" "$p" "$f" "$s"
    total_passed=$((total_passed + p)) total_failed=$((total_failed + f))
done
failed_tests=$(awk -F'\t' '$3 == "failed" { printf "    %s: %s\n", $1, $2 }' "$results")
if [[ -n $failed_tests ]]; then
    echo "Failed:"
    echo "$failed_tests"
fi
if awk -F'\t' '$3 == "skipped" { found = 1 } END { exit !found }' "$results"; then
    echo "Skipped, by reason:"
    awk -F'\t' '$3 == "skipped" { n[$4]++; if (n[$4] <= 4) names[$4] = names[$4] (n[$4] > 1 ? ", " : "") $2 }
        END { for (r in n) printf "  %d %s\n      (%s%s)\n", n[r], r, names[r], (n[r] > 4 ? ", ..." : "") }' "$results"
fi
if [[ $ci_unlisted -gt 0 ]]; then
    echo "CI: $ci_unlisted skipped test(s) not in tests/ci_allowed_skips.txt count as failed:"
    awk -F'\t' '{ printf "    %s: %s\n", $1, $2 }' "$work/ci"
    total_failed=$((total_failed + ci_unlisted))
fi
echo "$total_passed passed, $total_failed failed"
[[ $total_failed -eq 0 ]]
