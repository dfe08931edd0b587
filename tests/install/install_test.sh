#!/bin/bash
# Checks what an installation provides: the files under their standard paths,
# valid desktop and AppStream metadata, a driver library that C programs can
# build against with pkg-config, and a program that starts from where it was
# installed. Usage: install_test.sh CASE BUILD-DIR SOURCE-DIR XCLOSE
set -u
case_name=$1 build=$2 source=$3 xclose=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
unset CARDLNK_CONFIG CARDLNK_BACKEND LD_LIBRARY_PATH

# The program starts from the given root without any environment variable.
starts_from() {
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
        "$source/tests/program/program_test.sh" start-close "$1/usr/bin/portpeek" "$xclose" ||
        fail "installed program did not start and close cleanly"
}

case "$case_name" in
files)
    DESTDIR=$work/root cmake --install "$build" >/dev/null || fail "cmake --install failed"
    root=$work/root
    libdir=$(dirname "$(find "$root" -name libcardlnk.so.1 | head -n1)")
    [ -n "$libdir" ] || fail "no libcardlnk.so.1 installed"
    for f in usr/bin/portpeek usr/include/cardlnk.h \
        usr/share/applications/org.portpeek.Portpeek.desktop \
        usr/share/metainfo/org.portpeek.Portpeek.metainfo.xml \
        usr/share/icons/hicolor/32x32/apps/org.portpeek.Portpeek.png \
        usr/share/icons/hicolor/scalable/apps/org.portpeek.Portpeek.svg \
        usr/share/man/man1/portpeek.1 usr/share/man/man5/cardlnk.conf.5; do
        [ -e "$root/$f" ] || fail "missing $f"
    done
    [ -L "$libdir/libcardlnk.so" ] || fail "no development symlink"
    [ -f "$libdir/pkgconfig/cardlnk.pc" ] || fail "no pkg-config file"
    identify -format '%wx%h' "$root/usr/share/icons/hicolor/32x32/apps/org.portpeek.Portpeek.png" |
        grep -qx 32x32 || fail "icon is not 32 x 32"

    desktop-file-validate "$root/usr/share/applications/org.portpeek.Portpeek.desktop" ||
        fail "desktop entry invalid"
    appstreamcli validate --no-net "$root/usr/share/metainfo/org.portpeek.Portpeek.metainfo.xml" ||
        fail "AppStream metadata invalid"
    for page in "$root/usr/share/man/man1/portpeek.1" "$root/usr/share/man/man5/cardlnk.conf.5"; do
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "manual page $page: $warnings"
    done

    # Exactly the four functions are exported.
    exported=$(nm -D --defined-only "$libdir/libcardlnk.so.1" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
    [ "$exported" = "GetNumCards QueryCardInfo RelInPortB RelOutPortB " ] || fail "exports: $exported"
    readelf -d "$libdir/libcardlnk.so.1" | grep -q 'SONAME.*\[libcardlnk.so.1\]' || fail "wrong SONAME"

    # A C program builds against the library with pkg-config and runs.
    flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --define-variable=prefix="$root/usr" \
        --cflags --libs cardlnk) || fail "pkg-config does not know cardlnk"
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$source/tests/install/consumer.c" $flags \
        -o "$work/consumer" || fail "C program does not build against the library"
    LD_LIBRARY_PATH=$libdir "$work/consumer" || fail "C program failed"

    starts_from "$root"
    ;;
package)
    (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null) ||
        fail "cpack failed"
    deb=$(find "$work/pkg" -maxdepth 1 -name '*.deb' | head -n1)
    [ -n "$deb" ] || fail "no .deb built"
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    for dep in libqt6widgets6 libinih1 libc6; do
        grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep"
    done
    dpkg-deb -x "$deb" "$work/root" || fail "cannot unpack the package"
    starts_from "$work/root"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS: $case_name"
