# The far side: cardlnk serve on the virtio-serial port named cardlnk, whose
# other end is a UNIX socket of the host's, answers the host's remote
# backend (tests/vm/far.py) with the guest's edu cards and the pci-testdev
# that QEMU can unplug (03:00.0), one serve for each connection. The host's
# cases run while the guest waits: the names and registers of the cards seen
# from the host, and a hot-unplug under the host's window and one under a
# watch on the host.
mkdir -p /etc
printf '[driver]\nbackend = pci\n[pci]\ndevices = 1234:11e8 0000:03:00.0\nbar = 0\n' > /etc/edu.ini
port=
for name in /sys/class/virtio-ports/*; do
    [ "$(cat "$name/name" 2>/dev/null)" = cardlnk ] && port=/dev/${name##*/}
done
begin far-port
[ -n "$port" ] && [ -e "$port" ] || fail "no virtio-serial port named cardlnk"
echo "port $port"
end
[ -n "$port" ] || return 0
# The port stays open between connections: a guest that closes it makes QEMU
# hold the next connection's data back. While the host is not connected a
# read gives the end of input, so serve ends at once and starts again.
exec 3<>"$port"
(
    while :; do
        CARDLNK_CONFIG=/etc/edu.ini cardlnk serve <&3 >&3 2>>/tmp/serve.err
        usleep 200000
    done
) &
# The host answers when its cases are done.
echo "@@vm host cases"
read -r reply
