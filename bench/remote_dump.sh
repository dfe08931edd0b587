#!/bin/sh
# A dump of a 65,536-register simulated card through the remote backend,
# against the same dump run on the far side: through a local `cardlnk serve`,
# and through ssh to an sshd of this script's own on 127.0.0.1 (when OpenSSH
# is here) against `ssh HOST cardlnk dump 0`. Each round runs every command
# once, in turn; the figures are medians of wall and processor time (the
# processor time of each command and its children).
# Usage: remote_dump.sh BINDIR [ROUNDS]
set -eu
bin=$(cd "$1" && pwd)
rounds=${2:-31}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/remote/own_sshd.sh"
tmp=$(mktemp -d)
trap 'own_sshd_stop; rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run"
unset CARDLNK_BACKEND CARDLNK_REMOTE CARDLNK_LOG CARDLNK_HOPS CARDLNK_STATE

cat >"$tmp/big.ini" <<END
[driver]
backend = sim
state = none
[card.big]
id = 0x5EED0064
name = Card of 65,536 registers
registers = 65536
values = 01 02 03 04 05 06 07 08
END
far="env CARDLNK_CONFIG=$tmp/big.ini $bin/cardlnk"
printf '[driver]\nbackend = remote\n[remote.near]\ncommand = %s serve\n' "$far" >"$tmp/near.ini"
set -- "far side" "$far dump 0" "local serve" "env CARDLNK_CONFIG=$tmp/near.ini $bin/cardlnk dump 0"
if own_sshd_present && own_sshd_start; then
    printf '[driver]\nbackend = remote\n[remote.peek]\ncommand = %s peek %s serve\ntimeout = 10000\n' \
        "$own_ssh" "$far" >"$tmp/ssh.ini"
    set -- "$@" "ssh HOST cardlnk dump 0" "$own_ssh peek $far dump 0" \
        "through ssh" "env CARDLNK_CONFIG=$tmp/ssh.ini $bin/cardlnk dump 0"
else
    echo "remote_dump: no sshd here; the ssh figures are left out" >&2
fi

python3 - "$rounds" "$@" <<'PY'
import resource, shlex, statistics, subprocess, sys, time
rounds, pairs = int(sys.argv[1]), sys.argv[2:]
commands = list(zip(pairs[0::2], pairs[1::2]))
outputs = {}
wall = {name: [] for name, _ in commands}
cpu = {name: [] for name, _ in commands}
for _ in range(rounds):
    for name, line in commands:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        done = subprocess.run(shlex.split(line), stdout=subprocess.PIPE, check=True)
        wall[name].append((time.perf_counter() - start) * 1000)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu[name].append((after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000)
        outputs.setdefault(name, done.stdout)
first = next(iter(outputs.values()))
for name, text in outputs.items():
    if text != first:
        sys.exit(f"remote_dump: {name} dumped other values")
med = {name: (statistics.median(wall[name]), statistics.median(cpu[name])) for name in wall}
print(f"Dump of 65,536 registers ({len(first)} bytes of output), medians of {rounds} rounds:")
for name, (w, c) in med.items():
    print(f"  {name:24} {w:8.1f} ms wall {c:8.1f} ms processor")
for remote, local in (("local serve", "far side"), ("through ssh", "ssh HOST cardlnk dump 0")):
    if remote in med:
        print(f"  {remote} / {local}: {med[remote][0] / med[local][0]:.2f}x wall,"
              f" {med[remote][1] / med[local][1]:.2f}x processor")
PY
