#!/bin/bash
# Runs the real program under Xvfb (through xvfb-run) and checks what a user
# sees from outside: the window, its place, and how the program ends.
# Usage: program_test.sh CASE PORTPEEK XCLOSE [STUB-LIBRARY-DIR] [SCREENSHOT-DIR]
set -u
case_name=$1 portpeek=$2 xclose=$3 stub_dir=${4:-} shots=${5:-.}
work=$(mktemp -d)
trap '[ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=xcb
unset CARDLNK_CONFIG CARDLNK_BACKEND

fail() { echo "FAIL: $*"; [ -f "$work/err" ] && cat "$work/err"; exit 1; }

# Starts the program and waits for its visible top-level window.
start() {
    "$@" 2>"$work/err" &
    pid=$!
    window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Portpeek$' | head -n1)
    [ -n "$window" ] || fail "no window titled Portpeek appeared"
}

# Asks the window to close and returns the program's exit code.
close_and_wait() {
    "$xclose" "$window" || fail "could not send the close request"
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "program still running after the close request"
    wait "$pid"
}

# Clicks at a point of the window's client area.
click() {
    xdotool mousemove --window "$window" "$1" "$2" click 1
    sleep 0.2
}

case "$case_name" in
start-close)
    start "$portpeek"
    eval "$(xdotool getwindowgeometry --shell "$window")"
    screen=$(xdotool getdisplaygeometry)
    echo "window at $X,$Y size ${WIDTH}x$HEIGHT on screen $screen"
    [ "$WIDTH" = 193 ] && [ "$HEIGHT" = 721 ] || fail "client area ${WIDTH}x$HEIGHT, not 193x721"
    read -r sw sh <<<"$screen"
    [ "$X" = $(((sw - 201) / 2)) ] && [ "$Y" = $(((sh - 748) / 2)) ] || fail "not centred: $X,$Y"
    close_and_wait
    code=$?
    [ "$code" = 0 ] || fail "exit code $code after close"
    ;;
missing-library)
    mkdir -p "$work/bin"
    cp "$portpeek" "$work/bin/"
    "$work/bin/portpeek" 2>"$work/err"
    code=$?
    [ "$code" != 0 ] || fail "started without its driver library"
    grep -q "libcardlnk.so.1: cannot open shared object file" "$work/err" || fail "no loader message"
    xdotool search --name '^Portpeek$' >/dev/null 2>&1 && fail "a window opened"
    cat "$work/err"
    ;;
missing-function)
    LD_LIBRARY_PATH=$stub_dir "$portpeek" 2>"$work/err"
    code=$?
    [ "$code" != 0 ] || fail "started with a driver library that lacks a function"
    grep -q "undefined symbol: RelOutPortB" "$work/err" || fail "no loader message"
    cat "$work/err"
    ;;
read-write)
    # Simulated card 0, row 5: read, type a value, write it, read it back.
    start "$portpeek"
    # Client coordinates: scroll box at y 21 with a 2-pixel border; row i at 8 + 32i.
    row_y=$((21 + 2 + 8 + 32 * 5 + 12))
    click $((2 + 8 + 12)) "$row_y"          # 5> read
    click $((2 + 72 + 32)) "$row_y"         # the value box
    xdotool key --window "$window" ctrl+a
    xdotool type --window "$window" --delay 50 "3c"
    click $((2 + 40 + 12)) "$row_y"         # 5< write
    xdotool key --window "$window" ctrl+a BackSpace
    click $((2 + 8 + 12)) "$row_y"          # 5> read back
    kill -0 "$pid" 2>/dev/null || fail "program ended during the clicks"
    import -window root "$shots/portpeek-read-write.png" 2>/dev/null || true
    close_and_wait
    code=$?
    [ "$code" = 0 ] || fail "exit code $code after close"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS: $case_name"
