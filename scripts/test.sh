#!/bin/sh
# Sets up a Debian 12 machine, builds Portpeek and runs every test once (all
# labels: unit, cli, program, install), as many at a time as there are
# processors. .ci/run adds the sanitizer build and the fuzz targets.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)} cmake --workflow --preset default
