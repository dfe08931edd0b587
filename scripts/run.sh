#!/bin/sh
# Sets up a Debian 12 machine, builds Portpeek (the window and the cardlnk
# tool) and starts the window on the driver library's built-in simulated
# cards. Both programs land in build/default/bin.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target portpeek cardlnk_cli
bin=build/default/bin
echo "Built $bin/portpeek and $bin/cardlnk; for a shell: export PATH=\"$PWD/$bin:\$PATH\""
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no display for the window; start it on a virtual one with: xvfb-run -a scripts/run.sh" >&2
    echo "run.sh: the tool needs none: $bin/cardlnk list" >&2
    exit 1
fi
exec "$bin/portpeek"
