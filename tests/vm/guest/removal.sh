# Cards that go away under running programs: the edu card in 01:00.0
# removed through sysfs, as an administrator does, then found again by a
# rescan; the one in 02:00.0 hot-unplugged by the machine (QMP device_del;
# the guest's pciehp removes it after the attention button's 5 s). Each is
# card 0 of a configuration that lists its slot alone. Under each removal run
# at once a watch, a loop of dumps and a script of reads (a bench's cardlnk
# run), each once it has read the card. The watch goes on, showing -- for
# the reads that fail, until its --timeout; the others stop at the first
# failure. Every one must fail with ENODEV (errno 19) and never print
# anything but the card's identification, 010000ed, for its first register:
# not the bus's answer for a card that is gone (zeros under QEMU, all ones on
# real hardware).
mkdir -p /etc
# A database of one name: a start that does not read all of pci.ids is a
# second sooner under TCG, and the dumps start again and again.
printf '1234  QEMU\n\t11e8  edu\n' > /etc/edu.ids
for slot in 01 02; do
    printf '[driver]\nbackend = pci\n[pci]\nids = /etc/edu.ids\ndevices = 0000:%s:00.0\nbar = 0\n' "$slot" \
        > "/etc/edu$slot.ini"
done

# A script of two thousand reads of the identification, 20 ms apart: longer
# than a removal takes.
i=0
echo "read 0 0 --width 32" > /tmp/bench.txt
while [ "$i" -lt 2000 ]; do
    echo "expect 0 0 010000ed --width 32"
    echo "sleep 20"
    i=$((i + 1))
done >> /tmp/bench.txt

dumps() {
    while :; do
        cardlnk dump 0 0 64 --width 32 > /tmp/dump.last 2>&1
        status=$?
        cat /tmp/dump.last
        [ "$status" = 0 ] || return "$status"
        usleep 100000
    done
}

# start SECONDS: the three programs on the card of CARDLNK_CONFIG, in the
# background, the watch last and for SECONDS (SIGINT cannot stop it: a
# background job of a shell without job control ignores it); returns once
# each has read the card.
start() {
    dumps > /tmp/dump.out 2>&1 &
    dump_pid=$!
    cardlnk run /tmp/bench.txt > /tmp/run.out 2>&1 &
    run_pid=$!
    read_by dump # the script's output waits in its buffer until it ends
    cardlnk watch 0 0 --width 32 --every 20 --timeout "${1}000" > /tmp/watch.out 2>&1 &
    watch_pid=$!
    read_by watch
}


# read_by PROGRAM...: waits until each has printed the card's identification.
read_by() {
    for program in "$@"; do
        tries=600
        while [ "$tries" -gt 0 ] && ! grep -q 010000ed "/tmp/$program.out"; do
            usleep 50000
            tries=$((tries - 1))
        done
    done
}

# ended WHEN NAME PID SECONDS: the case WHEN-NAME for one of them, which
# must have ended within SECONDS, failed with ENODEV and printed no other
# value for the first register than the card's.
ended() {
    begin "$1-$2"
    shift
    tries=$(($3 * 20))
    while kill -0 "$2" 2>/dev/null && [ "$tries" -gt 0 ]; do
        usleep 50000
        tries=$((tries - 1))
    done
    if kill -0 "$2" 2>/dev/null; then
        fail "still running $3 s after the card left sysfs"
        kill "$2"
    fi
    wait "$2"
    status=$?
    head -n 3 "/tmp/$1.out" | sed "s/^/$1: /"
    echo "$1: ..."
    tail -n 4 "/tmp/$1.out" | sed "s/^/$1: /"
    [ "$status" = 1 ] || fail "exit status $status, not 1"
    # ENODEV; or, for the script, an expect that the read on its way as the
    # card went (answered by QEMU with zeros) failed: a failure either way.
    grep -q 'No such device (ENODEV, 19)' "/tmp/$1.out" ||
        grep -q 'bench.txt:[0-9]*: expect .* read 0x00000000, expected 0x010000ED' "/tmp/$1.out" ||
        fail "no ENODEV"
    grep -q '010000ed' "/tmp/$1.out" || fail "the card was never read"
    ! grep -q 'bench.txt:[12]:' "/tmp/$1.out" || fail "failed before it read the card"
    # watch: TIME VALUE; dump: 0000  VALUE ...; run: VALUE. Every value shown
    # is the card's, but for the last one, which may be the read that was on
    # its way as the card went (cardlnk.conf(5) allows a tick); after a
    # failed read none is shown (a watch shows -- for each).
    grep -Ev '^cardlnk: ' "/tmp/$1.out" | grep -E '^([0-9T:.-]+ |0000  )?[0-9a-f]{8}' | sed '$d' > "/tmp/$1.values"
    if grep -Ev '^([0-9T:.-]+ |0000  )?010000ed' "/tmp/$1.values" | grep -q .; then
        fail "a card gone read as a value"
    fi
    if grep -n -E '^[0-9T:.-]+ --$' "/tmp/$1.out" | head -n 1 | grep -q . &&
        sed -n "$(grep -n -E '^[0-9T:.-]+ --$' "/tmp/$1.out" | head -n 1 | cut -d: -f1),\$p" "/tmp/$1.out" |
        grep -E '^[0-9T:.-]+ [0-9a-f]{8}$' | grep -q .; then
        fail "a value shown after a failed read"
    fi
    end
}

export CARDLNK_CONFIG=/etc/edu01.ini
start 4
begin sysfs-remove
echo 1 > /sys/bus/pci/devices/0000:01:00.0/remove || fail "cannot remove 01:00.0"
gone /sys/bus/pci/devices/0000:01:00.0 5 || fail "01:00.0 still in sysfs"
end
ended sysfs watch "$watch_pid" 4
ended sysfs dump "$dump_pid" 5
ended sysfs run "$run_pid" 5

table <<'CASES'
sysfs-rescan-finds-it-again | 0 | ^010000ed$ | sh -c 'echo 1 > /sys/bus/pci/rescan && cardlnk read 0 0 --width 32'
CASES

export CARDLNK_CONFIG=/etc/edu02.ini
start 12
begin unplug-device-del
ask device_del edu2
gone /sys/bus/pci/devices/0000:02:00.0 30 || fail "02:00.0 still in sysfs 30 s after device_del"
end
ended unplug watch "$watch_pid" 12
ended unplug dump "$dump_pid" 5
ended unplug run "$run_pid" 5

table <<'CASES'
unplug-not-listed-after | 0 | no PCI device matches devices = 0000:02:00.0 | cardlnk list
CASES
