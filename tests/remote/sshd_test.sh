#!/bin/sh
# The remote backend through a real OpenSSH: an sshd of the test's own on
# 127.0.0.1 at a free port, with a host key, authorized_keys and sshd_config
# made in a temporary folder, reached by ssh with a client configuration of
# the test's own (-F). Nothing of the machine's ssh configuration is read or
# changed. Usage: sshd_test.sh CARDLNK CARDS_INI [noisy]. Exit 77: no sshd
# here. With "noisy", the far login shell (bash, through BASH_ENV) writes a
# warning to stderr at every session, as a machine's rc files may: the
# tool's messages must hold all the same.
set -eu
cardlnk=$1
cards=$2
noisy=${3:-}
. "$(dirname "$0")/own_sshd.sh"
if ! own_sshd_present; then
    echo "sshd_test: OpenSSH's server or client is not installed; skipped"
    exit 77
fi
tmp=$(mktemp -d)
cleanup() {
    own_sshd_stop
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "sshd_test: $*" >&2
    exit 1
}

if [ -n "$noisy" ]; then
    printf 'echo "bash: warning: setlocale: LC_ALL: cannot change locale (xx_XX.UTF-8)" >&2\n' >"$tmp/noise.rc"
    own_sshd_start "SetEnv BASH_ENV=$tmp/noise.rc" || fail "no sshd"
else
    own_sshd_start || fail "no sshd"
fi
# The second key may only look: its forced command refuses writes.
ssh-keygen -q -t ed25519 -N '' -C look -f "$tmp/look"
printf 'restrict,command="env CARDLNK_CONFIG=%s %s serve --read-only" %s\n' "$cards" "$cardlnk" \
    "$(cat "$tmp/look.pub")" >>"$tmp/authorized_keys"
printf 'Host look\n    IdentityFile %s\n' "$tmp/look" >>"$tmp/ssh_config"
# Two more reach this machine by the default command (ssh on the PATH, here
# with the test's client configuration), as `--host localhost` does; their
# far sides read their default configuration: localhost's serves cards,
# loophost's sends every call to loophost again.
mkdir "$tmp/bin" "$tmp/far" "$tmp/loop"
printf '#!/bin/sh\nexec %s -F %s "$@"\n' "$(command -v ssh)" "$tmp/ssh_config" >"$tmp/bin/ssh"
chmod +x "$tmp/bin/ssh"
cp "$cards" "$tmp/far/cardlnk.conf"
for far in localhost:far loophost:loop; do
    ssh-keygen -q -t ed25519 -N '' -C "${far%:*}" -f "$tmp/${far%:*}"
    printf 'restrict,command="env XDG_CONFIG_HOME=%s %s serve" %s\n' "$tmp/${far#*:}" "$cardlnk" \
        "$(cat "$tmp/${far%:*}.pub")" >>"$tmp/authorized_keys"
    printf 'Host %s\n    IdentityFile %s\n' "${far%:*}" "$tmp/${far%:*}" >>"$tmp/ssh_config"
done
ssh="ssh -F $tmp/ssh_config -T"
printf '[driver]\nbackend = remote\n[remote.again]\ncommand = %s loophost\ntimeout = 10000\n' "$ssh" \
    >"$tmp/loop/cardlnk.conf"
cat >"$tmp/remote.ini" <<END
[driver]
backend = remote

[remote.peek]
command = $ssh peek env CARDLNK_CONFIG=$cards $cardlnk serve
timeout = 10000

[remote.look]
command = $ssh look cardlnk serve
timeout = 10000
END

# What the far login shell writes to stderr whatever it runs (rc files,
# locale warnings) is not the tool's: those lines are left out of what is
# compared.
$ssh peek true 2>"$tmp/shell-noise" || fail "ssh peek true failed: $(cat "$tmp/shell-noise")"
[ -z "$noisy" ] || [ -s "$tmp/shell-noise" ] || fail "the noisy login shell said nothing"
# The library passes the far command's stderr on, a line at a time, behind
# the machine's label.
for label in peek look localhost loophost "loophost: cardlnk: remote again" \
    "loophost: cardlnk: remote again: cardlnk: remote again"; do
    sed "s/^/cardlnk: remote $label: /" "$tmp/shell-noise"
done >"$tmp/labelled-noise"
cat "$tmp/labelled-noise" >>"$tmp/shell-noise"

export CARDLNK_CONFIG="$tmp/remote.ini"
unset CARDLNK_BACKEND CARDLNK_REMOTE CARDLNK_LOG CARDLNK_HOPS
check() { # expected-stdout expected-stderr expected-status cardlnk-arguments...
    want_out=$1 want_err=$2 want_status=$3
    shift 3
    status=0
    out=$(HOME="$tmp" timeout 30 "$cardlnk" "$@" 2>"$tmp/stderr") || status=$?
    err=$(grep -vxF -f "$tmp/shell-noise" "$tmp/stderr" || :)
    [ "$out" = "$want_out" ] && [ "$err" = "$want_err" ] && [ "$status" = "$want_status" ] ||
        fail "cardlnk $*: got status $status, stdout '$out', stderr '$err'; wanted $want_status, '$want_out', '$want_err'"
    echo "ok: cardlnk $*"
}
check "[0] DID:10EE7024 Bench PIO card (peek)
<Error 13>
[2] DID:000E Card without registers (peek)
[3] DID:10EE7024 Bench PIO card (look)
<Error 13>
[5] DID:000E Card without registers (look)" "cardlnk: query card 1: Permission denied (EACCES, 13); 2 cards failed" 1 list
check "00 ff 12 41" "" 0 read 0 0 4
check "" "" 0 write --verify 0 6 5a
check "--" "cardlnk: read card 0 offset 0x05: Input/output error (EIO, 5)" 1 read 0 5
check "ff" "" 0 read 3 1
check "" "cardlnk: write card 3 offset 0x06: Read-only file system (EROFS, 30)" 1 write 3 6 5a

# This very machine by its name, the far side on its default configuration
# as the tool here is: its own cards. A far side that sends the calls to
# itself again is a loop, found by its second start, whose server answers
# hello with it.
unset CARDLNK_CONFIG
PATH="$tmp/bin:$PATH" XDG_CONFIG_HOME="$tmp/none" check "[0] DID:10EE7024 Bench PIO card (localhost)
<Error 13>
[2] DID:000E Card without registers (localhost)" "cardlnk: query card 1: Permission denied (EACCES, 13)" 1 \
    --host localhost list
again="$(hostname) ($(realpath "$tmp/loop/cardlnk.conf"))"
PATH="$tmp/bin:$PATH" XDG_CONFIG_HOME="$tmp/none" check "" "cardlnk: remote loophost: cardlnk: remote again: \
hello refused: the machines reach each other in a loop: $again -> $again; its machines are not started; no \
cards from it
cardlnk: no cards" 1 --host loophost list

# Every session has ended with the tool: only the listening sshd is left.
tries=0
while [ -n "$(cat /proc/"$own_sshd_pid"/task/*/children)" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || fail "sessions left: $(cat /proc/"$own_sshd_pid"/task/*/children)"
    sleep 0.1
done
echo "ok: no session left"
