#!/bin/sh
# Sets up a Debian 12 machine, builds Portpeek and runs every test.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset default
