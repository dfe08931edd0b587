#!/bin/sh
# Runs the Python program of cardlnk(3)'s EXAMPLE against the library just
# built: it must print what the page says and end without a traceback.
# Usage: manpage_python.sh PAGE LIBRARY-FILE
set -eu
page=$1 library=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The program is the first .EX block after ".SS Python", the output it
# prints the second.
awk -v want="$work" '/^\.SS / { inside = ($2 == "Python"); next }
     inside && /^\.EX/ { copy = 1; block++; next }
     copy && /^\.EE/ { copy = 0; next }
     copy { print > (want "/" (block == 1 ? "example.py" : "expected")) }' "$page"
[ -s "$work/example.py" ] && [ -s "$work/expected" ] || { echo "FAIL: no Python example in $page"; exit 1; }
LD_LIBRARY_PATH="$(dirname "$library")" timeout 20 python3 "$work/example.py" >"$work/out" 2>"$work/err" || {
    echo "FAIL: the example ended with exit status $?:"; cat "$work/out" "$work/err"; exit 1
}
[ ! -s "$work/err" ] || { echo "FAIL: the example wrote to stderr:"; cat "$work/err"; exit 1; }
diff -u "$work/expected" "$work/out" || { echo "FAIL: the output differs from the page's"; exit 1; }
echo "the Python example runs as the page says"
