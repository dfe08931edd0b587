#!/bin/bash
# Checks what an installation provides and the Debian packages made from it.
# Usage: install_test.sh CASE BUILD-DIR SOURCE-DIR [XCLOSE]
#   files    install with the configured prefix into a staging folder: files
#            under their standard paths, valid desktop and AppStream metadata,
#            a driver library that C programs build against with pkg-config,
#            a program that starts from where it was installed
#   cpack    build the packages into BUILD-DIR/tests/packages
#   package  the packages built by cpack: the set, each one's contents,
#            control data and dependencies, then all unpacked into a fresh
#            root and started from there
#   lintian  lintian on every package: no error and no warning
# The install folders come from the environment (INSTALL_PREFIX,
# INSTALL_BINDIR, INSTALL_LIBDIR, INSTALL_INCLUDEDIR, INSTALL_DATADIR,
# INSTALL_MANDIR, as configured); without XCLOSE (a build without the Xvfb
# tests) the program is not started.
set -u
case_name=$1 build=$2 source=$3 xclose=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
unset CARDLNK_CONFIG CARDLNK_BACKEND LD_LIBRARY_PATH
packages=$build/tests/packages
# The packages' version: the Debian changelog's top entry.
version=$(sed -n '1s/^portpeek (\([^)]*\)).*/\1/p' "$source/data/debian/changelog")

# The program starts from the given bin folder without any environment variable.
starts_from() {
    if [ -z "$xclose" ]; then
        echo "not started: the Xvfb tests are off"
        return
    fi
    "$source/tests/program/xvfb_run.sh" Xvfb "-screen 0 1024x768x24 -nolisten tcp" \
        "$source/tests/program/program_test.sh" start-close "$1/portpeek" "$xclose" ||
        fail "installed program did not start and close cleanly"
}

# The command-line tool runs from the given bin folder on the built-in cards.
tool_runs_from() {
    "$1/cardlnk" --version || fail "installed cardlnk --version failed"
    [ "$("$1/cardlnk" read 0 0x10 2)" = "24 01" ] || fail "installed cardlnk does not read"
    "$1/cardlnk" list | grep -q '^\[0\] DID:5EED0024 ' || fail "installed cardlnk does not list"
}

# The Python module imports from the given folder and reads a built-in card
# by offset and by name.
python_runs_from() {
    PYTHONPATH=$1 python3 -c 'import cardlnk
card = cardlnk.open(0)
assert card.read(0x10, count=2) == [0x24, 0x01]
assert card.regs["REVISION"] == 1' || fail "installed Python module does not read"
}

# A C program builds with pkg-config against the library installed under
# ROOT (its pkg-config file names PREFIX) and runs.
builds_against() {
    local root=$1 prefix=$2 libdir=$3 flags
    flags=$(PKG_CONFIG_PATH=$root$libdir/pkgconfig pkg-config --define-variable=prefix="$root$prefix" \
        --cflags --libs cardlnk) || fail "pkg-config does not know cardlnk"
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$source/tests/install/consumer.c" $flags \
        -o "$work/consumer" || fail "C program does not build against the library"
    LD_LIBRARY_PATH=$root$libdir "$work/consumer" || fail "C program failed"
}

# Every manual page is gzip'ed as Debian wants: best compression (XFL 2), no
# file name (FLG 0) and no time stamp.
man_pages_gzipped() {
    local page header
    while IFS= read -r -d '' page; do
        [[ $page == *.gz ]] || fail "manual page not compressed: $page"
        header=$(od -An -tu1 -N10 "$page" | tr -s ' ' | sed 's/^ //')
        [[ $header == "31 139 8 0 0 0 0 0 2 "* ]] || fail "not gzip -9n: $page ($header)"
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "manual page $page: $warnings"
    done < <(find "$1" -path '*/share/man/*' -type f -print0)
}

case "$case_name" in
files)
    DESTDIR=$work/root cmake --install "$build" >/dev/null || fail "cmake --install failed"
    root=$work/root
    prefix=$INSTALL_PREFIX
    bindir=$prefix/$INSTALL_BINDIR libdir=$prefix/$INSTALL_LIBDIR datadir=$prefix/$INSTALL_DATADIR
    mandir=$prefix/$INSTALL_MANDIR
    outside=$(find "$root" ! -type d ! -path "$root$prefix/*")
    [ -z "$outside" ] || fail "installed outside the prefix $prefix: $outside"
    for f in "$bindir/portpeek" "$prefix/$INSTALL_INCLUDEDIR/cardlnk.h" \
        "$libdir/libcardlnk.so.1" "$libdir/pkgconfig/cardlnk.pc" \
        "$datadir/applications/org.portpeek.Portpeek.desktop" \
        "$datadir/metainfo/org.portpeek.Portpeek.metainfo.xml" \
        "$datadir/icons/hicolor/32x32/apps/org.portpeek.Portpeek.png" \
        "$datadir/icons/hicolor/scalable/apps/org.portpeek.Portpeek.svg" \
        "$mandir/man1/portpeek.1.gz" "$mandir/man5/cardlnk.conf.5.gz" \
        "$bindir/cardlnk" "$mandir/man1/cardlnk.1.gz" "$mandir/man3/cardlnk.3.gz" \
        "$datadir/bash-completion/completions/cardlnk" \
        "$datadir/doc/libcardlnk1/examples/cardlnk.conf.example" \
        "$datadir/doc/libcardlnk1/examples/70-portpeek.rules.example" \
        "$mandir/man5/cardlnk-maps.5.gz" "$datadir/cardlnk/maps/sim-relay8.regs.toml"; do
        [ -e "$root$f" ] || fail "missing $f"
    done
    [ -L "$root$libdir/libcardlnk.so" ] || fail "no development symlink"
    # The Debian files go to the packages only.
    [ ! -e "$root$datadir/doc/portpeek/copyright" ] || fail "a plain install has the Debian copyright file"
    grep -qx "prefix=$prefix" "$root$libdir/pkgconfig/cardlnk.pc" || fail "cardlnk.pc does not name the prefix $prefix"
    identify -format '%wx%h' "$root$datadir/icons/hicolor/32x32/apps/org.portpeek.Portpeek.png" |
        grep -qx 32x32 || fail "icon is not 32 x 32"

    desktop-file-validate "$root$datadir/applications/org.portpeek.Portpeek.desktop" ||
        fail "desktop entry invalid"
    appstreamcli validate --no-net "$root$datadir/metainfo/org.portpeek.Portpeek.metainfo.xml" ||
        fail "AppStream metadata invalid"
    man_pages_gzipped "$root"

    # Exactly the four functions are exported, unversioned, and the later
    # additions with their version.
    exported=$(nm -D --defined-only "$root$libdir/libcardlnk.so.1" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
    [ "$exported" = "CardlnkMapFile@@CARDLNK_1.2 CardlnkSetMessageHandler@@CARDLNK_1.2 GetNumCards QueryCardInfo RelInPortB RelInPortRange@@CARDLNK_1.2 RelModifyPort@@CARDLNK_1.2 RelOutPortB RelOutPortRange@@CARDLNK_1.2 " ] ||
        fail "exports: $exported"
    readelf -d "$root$libdir/libcardlnk.so.1" | grep -q 'SONAME.*\[libcardlnk.so.1\]' || fail "wrong SONAME"

    builds_against "$root" "$prefix" "$libdir"
    tool_runs_from "$root$bindir"
    starts_from "$root$bindir"
    ;;
cpack)
    rm -rf "$packages"
    # Under a umask that lets the group write: the packages get policy's
    # permissions whatever the umask of the one who builds them.
    (umask 002 && cpack --config "$build/CPackConfig.cmake" -B "$packages") >"$work/log" 2>&1 || {
        cat "$work/log"
        fail "cpack failed"
    }
    ! grep -E 'CMake (Error|Warning)|CPack (Error|Warning)' "$work/log" || fail "cpack reported a problem"
    ls "$packages"
    ;;
package)
    expected="cardlnk cardlnk-dbgsym libcardlnk-dev libcardlnk1 libcardlnk1-dbgsym portpeek portpeek-dbgsym"
    expected="$expected python3-cardlnk python3-cardlnk-dbgsym"
    built=$(find "$packages" -maxdepth 1 \( -name '*.deb' -o -name '*.ddeb' \) -printf '%f\n' | sed 's/_.*//' | sort |
        tr '\n' ' ' | sed 's/ $//')
    [ "$built" = "$expected" ] || fail "packages: $built; expected $expected"
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    libdir=usr/lib/$multiarch

    for deb in "$packages"/*.deb "$packages"/*.ddeb; do
        name=$(dpkg-deb -f "$deb" Package)
        echo "== $name: Depends: $(dpkg-deb -f "$deb" Depends); Recommends: $(dpkg-deb -f "$deb" Recommends)"
        [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: version is not $version"
        [ "$(dpkg-deb -f "$deb" Source)" = portpeek ] || fail "$name: source is not portpeek"
        dpkg-deb -c "$deb" >"$work/$name.list" || fail "$name: cannot list"
        # Debian policy: under /usr (never /usr/local), owned by root, rwxr-xr-x
        # folders and programs, rw-r--r-- other files.
        awk -v name="$name" '
            $2 != "root/root" { print name ": not owned by root: " $6; bad = 1 }
            $6 !~ /^\.\/(usr\/.*)?$/ || $6 ~ /^\.\/usr\/(local|etc)\// { print name ": outside /usr: " $6; bad = 1 }
            /^d/ && $1 != "drwxr-xr-x" { print name ": folder " $6 " is " $1; bad = 1 }
            /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x" { print name ": program " $6 " is " $1; bad = 1 }
            /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--" { print name ": file " $6 " is " $1; bad = 1 }
            END { exit bad }' "$work/$name.list" || fail "$name: files against policy"
        mkdir -p "$work/$name"
        dpkg-deb -x "$deb" "$work/$name" || fail "$name: cannot unpack"
        dpkg-deb -e "$deb" "$work/$name/DEBIAN" || fail "$name: cannot unpack the control data"
        man_pages_gzipped "$work/$name"
        if [[ $name == *-dbgsym ]]; then
            [ "$(readlink "$work/$name/usr/share/doc/$name")" = "${name%-dbgsym}" ] ||
                fail "$name: its doc folder is not a link to ${name%-dbgsym}'s"
            continue
        fi
        doc=$work/$name/usr/share/doc/$name
        head -n1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
            fail "$name: copyright file not in the machine-readable format"
        zcat "$doc/changelog.Debian.gz" | head -n1 | grep -q "^portpeek ($version) " ||
            fail "$name: changelog.Debian.gz does not start with version $version"
    done
    # Stripped programs and libraries, their debug symbols in the package's
    # -dbgsym package, found by build id.
    for name in $expected; do
        [[ $name == *-dbgsym ]] && continue
        while IFS= read -r -d '' elf; do
            file -b "$elf" | grep -q ', stripped' || fail "$name: not stripped: $elf"
            id=$(readelf -n "$elf" | sed -n 's/.*Build ID: //p')
            [ -f "$work/$name-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
                fail "$name: no debug symbols for $elf in $name-dbgsym"
        done < <(find "$work/$name" -type f ! -path '*/DEBIAN/*' -exec sh -c 'head -c4 "$1" | grep -q ELF' sh {} \; -print0)
    done

    # What each package holds and needs.
    has() { grep -q " \./$2\( ->.*\)\?$" "$work/$1.list" || fail "$1 lacks $2"; }
    depends() { dpkg-deb -f "$packages/$1"_*.deb Depends | tr ',' '\n' | sed 's/^ //' | grep -q "^$2" ||
        fail "$1 does not depend on $2"; }
    has portpeek usr/bin/portpeek
    has portpeek usr/share/man/man1/portpeek.1.gz
    has portpeek usr/share/applications/org.portpeek.Portpeek.desktop
    has portpeek usr/share/metainfo/org.portpeek.Portpeek.metainfo.xml
    has portpeek usr/share/icons/hicolor/32x32/apps/org.portpeek.Portpeek.png
    has portpeek usr/share/icons/hicolor/scalable/apps/org.portpeek.Portpeek.svg
    ! grep -q libcardlnk "$work/portpeek.list" || fail "portpeek holds driver library files"
    depends portpeek "libcardlnk1 (= $version)"
    depends portpeek libqt6widgets6
    has libcardlnk1 "$libdir/libcardlnk.so.1"
    has libcardlnk1 usr/share/man/man5/cardlnk.conf.5.gz
    has libcardlnk1 usr/share/man/man5/cardlnk-maps.5.gz
    has libcardlnk1 usr/share/cardlnk/maps/sim-dio24.regs.toml
    depends libcardlnk1 libc6
    depends libcardlnk1 libinih1
    dpkg-deb -f "$packages"/libcardlnk1_*.deb Recommends | grep -q libpci3 || fail "libcardlnk1 does not recommend libpci3"
    ! dpkg-deb -f "$packages"/libcardlnk1_*.deb Depends | grep -q qt || fail "libcardlnk1 depends on Qt"
    has libcardlnk-dev usr/include/cardlnk.h
    has libcardlnk-dev "$libdir/libcardlnk.so"
    has libcardlnk-dev "$libdir/pkgconfig/cardlnk.pc"
    depends libcardlnk-dev "libcardlnk1 (= $version)"
    grep -qx 'prefix=/usr' "$work/libcardlnk-dev/$libdir/pkgconfig/cardlnk.pc" || fail "cardlnk.pc's prefix is not /usr"
    has libcardlnk-dev usr/share/man/man3/cardlnk.3.gz
    has libcardlnk1 usr/share/doc/libcardlnk1/examples/cardlnk.conf.example
    has cardlnk usr/bin/cardlnk
    has cardlnk usr/share/man/man1/cardlnk.1.gz
    has cardlnk usr/share/bash-completion/completions/cardlnk
    depends cardlnk "libcardlnk1 (= $version)"
    ! dpkg-deb -f "$packages"/cardlnk_*.deb Depends | grep -q qt || fail "cardlnk depends on Qt"
    has python3-cardlnk usr/lib/python3/dist-packages/cardlnk/__init__.py
    has python3-cardlnk usr/lib/python3/dist-packages/cardlnk/py.typed
    depends python3-cardlnk "libcardlnk1 (= $version)"
    depends python3-cardlnk "python3 (>= 3"

    # The library package's control data: shlibs, symbols (the exported
    # functions exactly), and the ldconfig trigger instead of a script's call.
    control=$work/libcardlnk1/DEBIAN
    grep -qx "libcardlnk 1 libcardlnk1 (>= $version)" "$control/shlibs" || fail "shlibs: $(cat "$control/shlibs")"
    head -n1 "$control/symbols" | grep -qx 'libcardlnk.so.1 libcardlnk1 #MINVER#' || fail "symbols: wrong header"
    exported=$(nm -D --defined-only "$work/libcardlnk1/$libdir/libcardlnk.so.1" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
    exported=$(echo "$exported" | sed 's/@@[^ ]*//g')
    listed=$(sed -n 's/^ \([^@]*\)@[^ ]* .*/\1/p' "$control/symbols" | grep -v '^CARDLNK_' | sort | tr '\n' ' ')
    [ "$exported" = "$listed" ] || fail "symbols lists $listed; the library exports $exported"
    grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "no ldconfig trigger"

    # apt can install the set with the README's one command (simulated).
    if command -v apt-get >/dev/null; then
        (cd "$packages" && apt-get install -s ./*.deb >"$work/apt.log" 2>&1) || {
            cat "$work/apt.log"
            fail "apt-get cannot install the packages"
        }
    fi

    # All of them unpacked into one fresh root: the program starts there, the
    # tool runs there, and a C program builds against the library there.
    for deb in "$packages"/*.deb; do
        dpkg-deb -x "$deb" "$work/root" || fail "cannot unpack $deb"
    done
    builds_against "$work/root" /usr "/$libdir"
    tool_runs_from "$work/root/usr/bin"
    python_runs_from "$work/root/usr/lib/python3/dist-packages"
    starts_from "$work/root/usr/bin"
    ;;
lintian)
    if ! command -v lintian >/dev/null; then
        echo "SKIP: lintian is not installed (scripts/install-deps.sh installs it)"
        exit 77
    fi
    # Errors and warnings fail; info and pedantic tags are shown for a look.
    lintian --info --pedantic --fail-on error,warning "$packages"/*.deb "$packages"/*.ddeb ||
        fail "lintian reported errors or warnings"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS: $case_name"
