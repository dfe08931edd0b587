#!/bin/sh
# Sets up a Debian 12 machine, builds Portpeek (the window, the cardlnk
# tool and the Python module) and starts the window on the driver library's
# built-in simulated cards. Both programs land in build/default/bin, the
# module in build/default/lib/python3/dist-packages.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target portpeek cardlnk_cli cardlnk_python
bin=build/default/bin
echo "Built $bin/portpeek and $bin/cardlnk; for a shell: export PATH=\"$PWD/$bin:\$PATH\""
echo "Python: PYTHONPATH=$PWD/build/default/lib/python3/dist-packages python3 -c 'import cardlnk'"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no display for the window; start it on a virtual one with: xvfb-run -a scripts/run.sh" >&2
    echo "run.sh: the tool needs none: $bin/cardlnk list" >&2
    exit 1
fi
exec "$bin/portpeek"
