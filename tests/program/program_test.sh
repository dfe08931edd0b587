#!/bin/bash
# Runs the real program under Xvfb (through xvfb_run.sh) and checks what a user
# sees from outside: the window, its place, and how the program ends.
# Usage: program_test.sh CASE PORTPEEK XCLOSE [STUB-DIR] [SCREENSHOT-DIR] [MISBEHAVE-DIR] [SUPPRESSIONS]
set -u
case_name=$1 portpeek=$2 xclose=$3 stub_dir=${4:-} shots=${5:-.} misbehave_dir=${6:-} suppressions=${7:-}
work=$(mktemp -d)
trap '[ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=xcb
unset CARDLNK_CONFIG CARDLNK_BACKEND

fail() { echo "FAIL: $*"; [ -f "$work/err" ] && cat "$work/err"; exit 1; }

# Fails at once if the program under test has ended, with its exit code.
still_running() {
    kill -0 "$pid" 2>/dev/null && return
    wait "$pid"
    fail "the program ended (exit code $?) $1"
}

# Starts the program and waits for its visible top-level window, for two
# minutes at most, and no longer than the program runs.
start() {
    "$@" 2>"$work/err" &
    pid=$!
    for _ in $(seq 1200); do
        window=$(xdotool search --onlyvisible --name '^Portpeek$' 2>/dev/null | head -n1)
        [ -n "$window" ] && return
        still_running "before its window appeared"
        sleep 0.1
    done
    fail "no window titled Portpeek appeared"
}

# Asks the window to close and returns the program's exit code.
close_and_wait() {
    "$xclose" "$window" || fail "could not send the close request"
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "program still running after the close request"
    wait "$pid"
}

# Clicks at a point of the window's client area.
click() {
    xdotool mousemove --window "$window" "$1" "$2" click 1
    sleep "${pause:-0.2}"
}

# Client coordinates of row i's buttons and value box: the scroll box starts
# at y 21 with a 2-pixel border, and row i at 8 + 32i inside it.
row_y() { echo $((21 + 2 + 8 + 32 * $1 + 12)); }
read_x=$((2 + 8 + 12)) write_x=$((2 + 40 + 12)) box_x=$((2 + 72 + 32))

# Types into row i's value box, replacing its text.
type_into() {
    click "$box_x" "$(row_y "$1")"
    xdotool key --window "$window" ctrl+a
    xdotool type --window "$window" --delay 50 "$2"
    sleep "${pause:-0.2}"
}

# Closes the error box that a rejected value opens, as its close button does.
# Its caption is the application title; xdotool matches names without regard
# to case, so the main window, "Portpeek", is left out by its id.
dismiss_error_box() {
    box=
    for _ in $(seq 600); do
        box=$(xdotool search --onlyvisible --name "^$(basename "$portpeek")\$" | grep -vx "$window" | head -n1)
        [ -n "$box" ] && break
        still_running "instead of showing an error box"
        sleep 0.1
    done
    [ -n "$box" ] || fail "no error box appeared"
    "$xclose" "$box"
    sleep "${pause:-0.2}"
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
    # Away from its library, and with the library hidden from the loader
    # ($HIDE_CARDLNK), so that one installed in the system's folders is not
    # found either: here one where the loader looks ($CARDLNK_DIR first in
    # its path) stands for it. Bounded, should a window open all the same.
    mkdir -p "$work/bin"
    cp "$portpeek" "$work/bin/"
    LD_LIBRARY_PATH=${CARDLNK_DIR:?the driver library folder} \
        LD_AUDIT=${HIDE_CARDLNK:?the loader audit module that hides the library} \
        timeout 20 "$work/bin/portpeek" 2>"$work/err"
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
ended-early)
    # A program that ends before its window appears (here its driver library
    # lacks a function) is reported at once, with its exit code and messages.
    output=$(LD_LIBRARY_PATH=$stub_dir start "$portpeek")
    code=$?
    sed "s/^/  start said: /" <<<"$output"
    [ "$code" != 0 ] || fail "start went on after the program ended"
    grep -q "^FAIL: the program ended (exit code 127) before its window appeared" <<<"$output" ||
        fail "start did not report the program's end"
    grep -q "undefined symbol: RelOutPortB" <<<"$output" || fail "start did not show the program's messages"
    ;;
read-write)
    # Simulated card 0, row 5: read, type a value, write it, read it back.
    start "$portpeek"
    click "$read_x" "$(row_y 5)"
    type_into 5 3c
    click "$write_x" "$(row_y 5)"
    xdotool key --window "$window" ctrl+a BackSpace
    click "$read_x" "$(row_y 5)"
    kill -0 "$pid" 2>/dev/null || fail "program ended during the clicks"
    import -window root "$shots/portpeek-read-write.png" 2>/dev/null || true
    close_and_wait
    code=$?
    [ "$code" = 0 ] || fail "exit code $code after close"
    ;;
misbehave)
    # 100,000 misbehaving cards: the window opens, reads, writes and a
    # rejected value work as usual, and closing ends the program normally.
    LD_LIBRARY_PATH=$misbehave_dir start "$portpeek"
    pause=0.5
    type_into 2 "typed"
    click "$read_x" "$(row_y 0)"
    type_into 1 "7f"
    click "$write_x" "$(row_y 1)"
    click "$write_x" "$(row_y 2)"
    dismiss_error_box
    kill -0 "$pid" 2>/dev/null || fail "program ended"
    import -window root "$shots/portpeek-misbehave.png" 2>/dev/null || true
    close_and_wait
    code=$?
    [ "$code" = 0 ] || fail "exit code $code after close"
    ;;
valgrind)
    # memcheck over a start, reads and writes, a rejected value and a close.
    # The child that libdbus forks to start a session bus is not ours: silent.
    start valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --child-silent-after-fork=yes \
        --show-leak-kinds=definite --suppressions="$suppressions" --num-callers=30 "$portpeek"
    pause=1.5
    click "$read_x" "$(row_y 0)"
    type_into 0 5a
    click "$write_x" "$(row_y 0)"
    type_into 1 "no"
    click "$write_x" "$(row_y 1)"
    dismiss_error_box
    click "$read_x" "$(row_y 19)"
    close_and_wait
    code=$?
    grep -E "ERROR SUMMARY|definitely lost" "$work/err"
    [ "$code" = 0 ] || fail "valgrind reported errors (exit code $code)"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS: $case_name"
