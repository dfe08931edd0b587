#!/bin/sh
# Sets up a Debian 12 machine, builds Portpeek and runs every test, then
# builds it again with the sanitizers and runs them all once more.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset default
# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --workflow --preset sanitize
