#!/bin/bash
# Runs a command under an X server of its own (Xvfb) and stops the server
# afterwards. The server picks a free display number itself (-displayfd), by
# binding its socket: choosing a number from the lock files, as xvfb-run -a
# does, races with the server of the test before, which may still hold it.
# -noreset: by default the server resets when its last client leaves, and a
# client that connects meanwhile (the program after a check with xdotool) is
# refused.
# Usage: xvfb_run.sh XVFB "SERVER ARGUMENTS" COMMAND...
set -u
xvfb=$1 server_args=$2
shift 2
work=$(mktemp -d)
# shellcheck disable=SC2086 # the server arguments are a list
"$xvfb" -displayfd 3 -noreset $server_args 3>"$work/display" 2>"$work/server.log" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
# The server writes its display number and a newline once it takes clients.
for _ in $(seq 300); do
    grep -q . "$work/display" 2>/dev/null && [ "$(tail -c1 "$work/display" | od -An -c | tr -d ' ')" = '\n' ] && break
    kill -0 "$server" 2>/dev/null || { cat "$work/server.log" >&2; echo "the X server did not start" >&2; exit 1; }
    sleep 0.05
done
display=$(head -n1 "$work/display")
[ -n "$display" ] || { cat "$work/server.log" >&2; echo "the X server gave no display" >&2; exit 1; }
DISPLAY=:$display XAUTHORITY=/dev/null "$@"
