# Accesses of real kernels' PCI and port devices: QEMU's edu card (1234:11e8;
# a 1 MiB memory region in BAR 0 whose registers below 0x80 answer 32-bit
# accesses only: 0x00 its identification 0x010000ed, 0x04 the inverse of
# what was written, 0x08 factorial, 0x20 status with bit 0 set while it
# computes; 0x80, the DMA source address, keeps what is written) as cards 0
# and 1 in slots 01:00.0 and 02:00.0, and the ISA pc-testdev, whose data port
# 0xe0 reads back what was written, through the port backend. QEMU's trace
# of the cards' regions (traced) shows what reached them: edu's answers a
# 32-bit access with one access; pci-testdev (00:03.0) takes bytes, and QEMU
# splits its wider accesses into bytes, so it shows byte accesses only.
mkdir -p /etc
cat > /etc/edu.ini <<'INI'
[driver]
backend = pci
[pci]
devices = 1234:11e8
bar = 0
INI
cat > /etc/port.ini <<'INI'
[driver]
backend = port
[port.testdev]
base = 0xe0
size = 4
INI
# A user without rights to the devices' files.
printf 'root:x:0:0::/root:/bin/sh\nuser:x:1000:1000::/tmp:/bin/sh\n' > /etc/passwd
printf 'root:x:0:\nuser:x:1000:\n' > /etc/group
printf '[driver]\nbackend = pci\n[pci]\ndevices = 1b36:0005\nbar = 0\n' > /etc/testdev.ini
chmod 644 /etc/edu.ini /etc/port.ini /etc/testdev.ini /etc/passwd /etc/group
export CARDLNK_CONFIG=/etc/edu.ini

cat > /tmp/factorial.txt <<'SCRIPT'
# 10! is 0x375f00; status bit 0 is set while the card computes it
write 0 8 0000000a --width 32
wait 0 20 00000000:00000001 1000 --width 32
expect 0 8 00375f00 --width 32
SCRIPT


table <<'CASES'
# name | exit status | a line of the output | command
list-names-and-slots    | 0 | ^\[1\] DID:123411E8 .*\(0000:02:00\.0\)$ | cardlnk list
read-32-identification  | 0 | ^010000ed$ | cardlnk read 0 0 --width 32
# edu's region takes no access narrower than 32 bits: QEMU answers zeros
read-16-edu-refuses     | 0 | ^0000$ | cardlnk read 0 0 --width 16
read-8-edu-refuses      | 0 | ^00$ | cardlnk read 0 0
read-8-byte-of-dma      | 0 | ^00$ | cardlnk read 0 80
write-32-liveness       | 0 | ^edcba987$ | sh -c 'cardlnk write 0 4 12345678 --width 32 && cardlnk read 0 4 --width 32'
write-8-edu-ignores     | 0 | ^edcba987$ | sh -c 'cardlnk write 0 4 00 && cardlnk read 0 4 --width 32'
write-16-edu-ignores    | 0 | ^edcba987$ | sh -c 'cardlnk write 0 4 0000 --width 16 && cardlnk read 0 4 --width 32'
liveness-all-ones-value | 0 | ^ffffffff$ | sh -c 'cardlnk write 0 4 00000000 --width 32 && cardlnk read 0 4 --width 32'
range-two-registers     | 0 | ^010000ed ffffffff$ | cardlnk read 0 0 2 --width 32
range-second-card       | 0 | ^010000ed$ | cardlnk read 1 0 --width 32
masked-write-32         | 0 | ^11bb33dd$ | sh -c 'cardlnk write 0 80 11223344 --width 32 && cardlnk write 0 80 aabbccdd:00ff00ff --width 32 && cardlnk read 0 80 --width 32'
write-verify-32         | 0 | | cardlnk write 0 80 0badcafe --width 32 --verify
dump-32                 | 0 | ^0000 +010000ed ffffffff | cardlnk dump 0 0 16 --width 32
wait-factorial-busy-bit | 0 | | cardlnk run /tmp/factorial.txt
wait-times-out          | 1 | | cardlnk wait 0 0 00000000 50 --width 32
offset-past-region      | 1 | EINVAL.*1048576 registers | cardlnk read 0 100000 --width 32
last-register-of-region | 0 | ^[0-9a-f]{8}$ | cardlnk read 0 ffffc --width 32
# what reached the card: each register with one access of its width
reached-read-32         | 0 | ^r4:010000ed$ | traced cardlnk read 0 0 --width 32
reached-range-32        | 0 | ^r4:010000ed r4:[0-9a-f]{8}$ | traced cardlnk read 0 0 2 --width 32
reached-write-32        | 0 | ^w4:0badf00d$ | traced cardlnk write 0 80 0badf00d --width 32
reached-masked-32       | 0 | ^r4:0badf00d w4:0bbdf0dd$ | traced cardlnk write 0 80 aabbccdd:00f000f0 --width 32
reached-edu-refuses-8   | 0 | ^none$ | traced cardlnk read 0 0
reached-edu-refuses-16  | 0 | ^none$ | traced cardlnk write 0 4 1234 --width 16
reached-range-8         | 0 | ^r1:00 r1:00 r1:00 r1:00$ | traced env CARDLNK_CONFIG=/etc/testdev.ini cardlnk read 0 0 4
reached-write-8         | 0 | ^w1:5a$ | traced env CARDLNK_CONFIG=/etc/testdev.ini cardlnk write 0 20 5a
no-rights-eacces        | 1 | resource0: this user may not open it: give the device's files to a group with a udev rule, or run as root \(cardlnk.conf\(5\)\)$ | su user -c 'CARDLNK_CONFIG=/etc/edu.ini cardlnk read 0 0 --width 32'
no-rights-still-listed  | 0 | ^\[0\] DID:123411E8 | su user -c 'CARDLNK_CONFIG=/etc/edu.ini cardlnk list'
port-data-read-back     | 0 | ^5a$ | sh -c 'CARDLNK_CONFIG=/etc/port.ini cardlnk write 0 0 5a && CARDLNK_CONFIG=/etc/port.ini cardlnk read 0 0'
port-no-rights          | 1 | Permission denied \(EACCES, 13\) | su user -c 'CARDLNK_CONFIG=/etc/port.ini cardlnk read 0 0'
CASES
