#!/bin/sh
# Installs what Portpeek needs to build, run and test on Debian 12, from
# Debian's own packages. Runs apt-get as root (through sudo when needed).
set -eu
packages="
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libinih-dev libpci-dev pci.ids
    libcli11-dev nlohmann-json3-dev bash-completion
    libtomlplusplus-dev libpugixml-dev
    libgtest-dev libbenchmark-dev
    libx11-dev xvfb xauth xdotool imagemagick fonts-dejavu-core
    desktop-file-utils appstream dpkg-dev file man-db lintian valgrind python3 qt6-qpa-plugins
    openssh-server openssh-client
    pybind11-dev python3-dev python3-pytest
    qemu-system-x86 busybox-static cpio socat
"
as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}
export DEBIAN_FRONTEND=noninteractive
missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing="$missing $package"
done
[ -n "$missing" ] || exit 0 # everything is there already
as_root apt-get update -q
# shellcheck disable=SC2086
as_root apt-get install -y -q --no-install-recommends $missing
