#!/bin/sh
# Builds and runs the C program of cardlnk(3)'s EXAMPLE against the library
# just built, so that the page's example cannot fall behind the header.
# Usage: manpage_example.sh PAGE INCLUDE-DIR LIBRARY-FILE
set -eu
page=$1 include=$2 library=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The source is the .EX block after "Program source"; \e is a backslash.
awk '/^\.SS Program source/ { found = 1; next }
     found && /^\.EX/ { copy = 1; next }
     copy && /^\.EE/ { exit }
     copy' "$page" | sed 's/\\e/\\/g' >"$work/readreg.c"
[ -s "$work/readreg.c" ] || { echo "FAIL: no example program in $page"; exit 1; }
cc -std=c99 -Wall -Wextra -Werror -pedantic -I"$include" -o "$work/readreg" "$work/readreg.c" \
    -L"$(dirname "$library")" -l:"$(basename "$library")"
# Each card's entry is the text of the window and of cardlnk list: a short id
# in four digits, a failed query as its errno alone.
cat >"$work/cards.ini" <<'EOF'
[driver]
backend = sim
[card.short]
id = 0xE
name = Short id
registers = 1
[card.locked]
id = 7
query_error = EACCES
EOF
env -u CARDLNK_BACKEND -u CARDLNK_LOG CARDLNK_CONFIG="$work/cards.ini" \
    LD_LIBRARY_PATH="$(dirname "$library")" "$work/readreg" >"$work/out"
printf '[0] DID:000E Short id\n<Error 13>\ncard 0, register 0x00: 0x00\n' | cmp -s - "$work/out" ||
    { echo "FAIL: entries unlike the window's:"; cat "$work/out"; exit 1; }
# Register 5 of the first built-in card reads; register 0x13 of the third fails with EIO.
env -u CARDLNK_CONFIG -u CARDLNK_BACKEND -u CARDLNK_LOG XDG_CONFIG_HOME=/nonexistent HOME=/nonexistent \
    LD_LIBRARY_PATH="$(dirname "$library")" "$work/readreg" 0 5 >"$work/out"
grep -q '^\[0\] DID:' "$work/out" && grep -qx 'card 0, register 0x05: 0x[0-9A-F][0-9A-F]' "$work/out" ||
    { echo "FAIL: unexpected output:"; cat "$work/out"; exit 1; }
if env -u CARDLNK_CONFIG -u CARDLNK_BACKEND -u CARDLNK_LOG XDG_CONFIG_HOME=/nonexistent HOME=/nonexistent \
    LD_LIBRARY_PATH="$(dirname "$library")" "$work/readreg" 2 0x13 >/dev/null 2>"$work/err"; then
    echo "FAIL: a failing register reported success"; exit 1
fi
grep -qx 'card 2, register 0x13: Input/output error' "$work/err" ||
    { echo "FAIL: unexpected error:"; cat "$work/err"; exit 1; }
# The range example: a word, then a register past the card's end.
awk '/^\.SS Range program source/ { found = 1; next }
     found && /^\.EX/ { copy = 1; next }
     copy && /^\.EE/ { exit }
     copy' "$page" | sed 's/\\e/\\/g' >"$work/readwords.c"
[ -s "$work/readwords.c" ] || { echo "FAIL: no range example program in $page"; exit 1; }
cc -std=c99 -Wall -Wextra -Werror -pedantic -I"$include" -o "$work/readwords" "$work/readwords.c" \
    -L"$(dirname "$library")" -l:"$(basename "$library")"
printf '[driver]\nbackend = sim\n[card.words]\nregisters = 6\nvalues = 78 56 34 12 cd ab\n' >"$work/words.ini"
if env -u CARDLNK_BACKEND -u CARDLNK_LOG CARDLNK_CONFIG="$work/words.ini" \
    LD_LIBRARY_PATH="$(dirname "$library")" "$work/readwords" 0 0 >"$work/out" 2>"$work/err"; then
    echo "FAIL: a range past the card's end reported success"; exit 1
fi
printf 'card 0, register 0x00: 0x12345678\n' | cmp -s - "$work/out" &&
    printf 'card 0, register 0x04: Invalid argument\n' | cmp -s - "$work/err" ||
    { echo "FAIL: unexpected range output:"; cat "$work/out" "$work/err"; exit 1; }
env -u CARDLNK_BACKEND -u CARDLNK_LOG CARDLNK_CONFIG="$work/words.ini" \
    LD_LIBRARY_PATH="$(dirname "$library")" "$work/readwords" 0 0 1 >"$work/out" ||
    { echo "FAIL: a range inside the card failed"; exit 1; }
echo "example builds and runs"
