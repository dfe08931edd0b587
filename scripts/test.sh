#!/bin/sh
# Sets up a Debian 12 machine, builds Portpeek and runs every test, then
# builds it again with the sanitizers and runs them all once more, then runs
# the fuzz targets for a short, bounded time.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset default
# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --workflow --preset sanitize
# The libFuzzer targets, built with clang, each run for a bounded time.
cmake --workflow --preset fuzz
