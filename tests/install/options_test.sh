#!/bin/bash
# A packager's build: with PORTPEEK_BENCHMARKS and PORTPEEK_XVFB_TESTS off,
# the project configures without looking for Google Benchmark, xvfb-run or
# X11, and registers no test that runs under Xvfb.
# Usage: options_test.sh SOURCE-DIR CMAKE
set -u
source=$1 cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Google Benchmark is made unfindable: configuring fails if anything asks for it.
"$cmake" -S "$source" -B "$work/build" -DPORTPEEK_BENCHMARKS=OFF -DPORTPEEK_XVFB_TESTS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON --trace-expand --trace-redirect="$work/trace" >"$work/log" 2>&1 || {
    cat "$work/log"
    fail "configuring with the benchmarks and the Xvfb tests off failed"
}
grep -E 'find_package\((benchmark|X11)|find_program\([^)]*(xvfb-run|Xvfb)' "$work/trace" &&
    fail "configuring looked for what the options leave out"
(cd "$work/build" && ctest -N) >"$work/tests" || fail "ctest -N failed"
grep -E 'program_|xvfb' "$work/tests" && fail "tests that need Xvfb are registered"
grep -rlE 'xvfb-run|xvfb_run|Xvfb' "$work/build" --include=CTestTestfile.cmake && fail "a test runs Xvfb"
grep -q install_files "$work/tests" || fail "the install tests are missing"
echo "PASS: configured without Google Benchmark and Xvfb"
