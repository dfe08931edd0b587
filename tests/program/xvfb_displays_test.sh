#!/bin/bash
# xvfb_run.sh gives every command a display that answers, also when servers
# start right after one another or at the same time (xvfb-run -a could hand
# out a display number whose previous server was still going away).
# Usage: xvfb_displays_test.sh XVFB_RUN.SH XVFB
set -u
wrapper=$1 xvfb=$2
fail() { echo "FAIL: $*"; exit 1; }
answers() { "$wrapper" "$xvfb" "-screen 0 640x480x24 -nolisten tcp" xdotool getdisplaygeometry >/dev/null; }
for round in $(seq 10); do
    answers || fail "round $round: no display"
    answers &
    first=$!
    answers || fail "round $round: the second of two servers at once gave no display"
    wait "$first" || fail "round $round: the first of two servers at once gave no display"
done
echo PASS
