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
sshd=/usr/sbin/sshd
if [ ! -x "$sshd" ] || ! command -v ssh >/dev/null || ! command -v ssh-keygen >/dev/null; then
    echo "sshd_test: OpenSSH's server or client is not installed; skipped"
    exit 77
fi
tmp=$(mktemp -d)
sshd_pid=""
made_privsep=""
cleanup() {
    [ -z "$sshd_pid" ] || { kill "$sshd_pid" 2>/dev/null || :; wait "$sshd_pid" 2>/dev/null || :; }
    [ -z "$made_privsep" ] || rmdir /run/sshd 2>/dev/null || :
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "sshd_test: $*" >&2
    exit 1
}

# sshd started by root wants its empty privilege separation folder, which
# the system's own sshd service would have made.
if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then
    mkdir -m 0755 /run/sshd
    made_privsep=1
fi

for key in host user look; do
    ssh-keygen -q -t ed25519 -N '' -C "$key" -f "$tmp/$key"
done
user=$(id -un)
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The second key may only look: its forced command refuses writes.
{
    cat "$tmp/user.pub"
    printf 'restrict,command="env CARDLNK_CONFIG=%s %s serve --read-only" %s\n' "$cards" "$cardlnk" \
        "$(cat "$tmp/look.pub")"
} >"$tmp/authorized_keys"
cat >"$tmp/sshd_config" <<END
Port $port
ListenAddress 127.0.0.1
HostKey $tmp/host
AuthorizedKeysFile $tmp/authorized_keys
PidFile $tmp/sshd.pid
AllowUsers $user
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
LogLevel ERROR
END
if [ -n "$noisy" ]; then
    printf 'echo "bash: warning: setlocale: LC_ALL: cannot change locale (xx_XX.UTF-8)" >&2\n' >"$tmp/noise.rc"
    printf 'SetEnv BASH_ENV=%s\n' "$tmp/noise.rc" >>"$tmp/sshd_config"
fi
printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$tmp/host.pub")" >"$tmp/known_hosts"
cat >"$tmp/ssh_config" <<END
Host peek look
    HostName 127.0.0.1
    Port $port
    User $user
    IdentitiesOnly yes
    BatchMode yes
    StrictHostKeyChecking yes
    UserKnownHostsFile $tmp/known_hosts
    GlobalKnownHostsFile /dev/null
    ControlMaster no
    ConnectTimeout 5
Host peek
    IdentityFile $tmp/user
Host look
    IdentityFile $tmp/look
END
ssh="ssh -F $tmp/ssh_config -T"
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

"$sshd" -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
sshd_pid=$!
tries=0
until $ssh peek true 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || fail "sshd does not answer: $(cat "$tmp/sshd.log")"
    kill -0 "$sshd_pid" 2>/dev/null || fail "sshd ended: $(cat "$tmp/sshd.log")"
    sleep 0.1
done

# What the far login shell writes to stderr whatever it runs (rc files,
# locale warnings) is not the tool's: those lines are left out of what is
# compared.
$ssh peek true 2>"$tmp/shell-noise" || fail "ssh peek true failed: $(cat "$tmp/shell-noise")"
[ -z "$noisy" ] || [ -s "$tmp/shell-noise" ] || fail "the noisy login shell said nothing"
# The library passes the far command's stderr on, a line at a time, behind
# the machine's label.
for label in peek look; do
    sed "s/^/cardlnk: remote $label: /" "$tmp/shell-noise"
done >>"$tmp/shell-noise"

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

# Every session has ended with the tool: only the listening sshd is left.
tries=0
while [ -n "$(cat /proc/"$sshd_pid"/task/*/children)" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || fail "sessions left: $(cat /proc/"$sshd_pid"/task/*/children)"
    sleep 0.1
done
echo "ok: no session left"
