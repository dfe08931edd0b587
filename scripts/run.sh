#!/bin/sh
# Sets up a Debian 12 machine, builds Portpeek and starts it on the driver
# library's built-in simulated cards.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target portpeek
exec build/default/bin/portpeek
