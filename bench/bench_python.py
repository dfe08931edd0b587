#!/usr/bin/python3
"""The Python module's call cost against bare ctypes calls of the library.

    bench/bench_python.py [BUILD-DIR]      (default build/default)

- one register read 100,000 times: card.read(4) against a bare ctypes loop
  calling RelInPortB(0, 4), and against the same read done the way a ctypes
  module would do it (arguments checked in Python, then the ctypes call);
- 65,536 registers as one range: card.read(0, count=65536) against the C range
  call (RelInPortRange through ctypes into a buffer) plus making the Python list
  from the buffer; the same for 16,384 32-bit registers;
- the same registers written from a list: card.write(0, values) against the C
  range call (RelOutPortRange through ctypes) from a buffer that holds the
  same values already, each timed over rounds of 20 writes; the bytes from a
  bytes object, which the module hands to the library as it is; and the list
  against what a ctypes program does with it: a buffer made from it, then
  the call.

Each figure is the best of ROUNDS runs (default 7) on a simulated card of the
benchmark's own (65,536 registers, no state file, no access log). The figures
go to bench/README.md by hand; nothing asserts them.
"""
import ctypes
import os
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/default")
ROUNDS = int(os.environ.get("ROUNDS", "7"))
READS = 100_000
RANGE = 65_536

folder = tempfile.TemporaryDirectory()
config = os.path.join(folder.name, "bench.ini")
with open(config, "w", encoding="ascii") as ini:
    ini.write("[driver]\nbackend = sim\n[card.big]\nid = 0x10EE7024\nname = Big card\nregisters = 65536\n")
for variable in ("CARDLNK_LOG", "CARDLNK_REMOTE", "CARDLNK_BACKEND"):
    os.environ.pop(variable, None)
os.environ.update(CARDLNK_CONFIG=config, CARDLNK_STATE="none")

sys.path.insert(0, os.path.join(BUILD, "lib", "python3", "dist-packages"))
import cardlnk  # noqa: E402

# The same library the module uses, through ctypes.
lib = ctypes.CDLL(os.path.join(os.path.dirname(cardlnk._cardlnk.__file__), "..", "..", "..",
                               "x86_64-linux-gnu", "libcardlnk.so.1"), use_errno=True)
in_port = lib.RelInPortB
in_port.argtypes = [ctypes.c_int32, ctypes.c_int32]
in_port.restype = ctypes.c_uint16
in_range = lib.RelInPortRange
in_range.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
in_range.restype = ctypes.c_int
out_range = lib.RelOutPortRange
out_range.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
out_range.restype = ctypes.c_int


def best(run, repeat=1):
    """The best of ROUNDS rounds, each `repeat` runs, per run."""
    times = []
    for _ in range(ROUNDS):
        started = time.perf_counter()
        for _ in range(repeat):
            run()
        times.append((time.perf_counter() - started) / repeat)
    return min(times)


def bare_ctypes_reads():
    for _ in range(READS):
        in_port(0, 4)


card = cardlnk.open(0)


def module_reads():
    for _ in range(READS):
        card.read(4)


class CtypesCard:
    """What the module's read costs when written over ctypes instead."""

    def __init__(self, index):
        self.index = index
        self.closed = False

    def read(self, offset, count=None, width=None):
        if self.closed:
            raise ValueError("I/O operation on closed card")
        if not isinstance(offset, int) or isinstance(offset, bool):
            raise TypeError("offset must be an int")
        if not 0 <= offset <= 0x7FFFFFFF:
            raise ValueError("offset out of range")
        value = in_port(self.index, offset)
        if value == 0xAA55:
            raise OSError(ctypes.get_errno(), "read failed")
        return value


ctypes_card = CtypesCard(0)


def ctypes_module_reads():
    for _ in range(READS):
        ctypes_card.read(4)


def c_range(width):
    count = RANGE // width
    buffer = (ctypes.c_uint8 * RANGE)()
    # The fastest way from the buffer to a list of ints: memoryview's tolist.
    view = memoryview(buffer).cast("B").cast({1: "B", 2: "H", 4: "I"}[width])

    def call():
        if in_range(0, 0, width, buffer, count) != count:
            raise OSError(ctypes.get_errno(), "range failed")

    def listed():
        return view.tolist()

    return call, listed


def c_write(width):
    count = RANGE // width
    values = [(i * 37) & ((1 << (8 * width)) - 1) for i in range(count)]
    buffer = ({1: ctypes.c_uint8, 2: ctypes.c_uint16, 4: ctypes.c_uint32}[width] * count)(*values)

    def call():
        if out_range(0, 0, width, buffer, count) != count:
            raise OSError(ctypes.get_errno(), "range failed")

    return values, call


def main():
    module_reads()  # the map search and first calls out of the way
    rows = []
    bare = best(bare_ctypes_reads)
    ours = best(module_reads)
    other = best(ctypes_module_reads)
    rows.append(("100,000 reads: card.read(4) / bare ctypes RelInPortB loop", ours, bare))
    rows.append(("100,000 reads: the same read over ctypes with checks / bare ctypes loop", other, bare))
    for width in (1, 4):
        call, listed = c_range(width)
        floor = best(call) + best(listed)
        count = RANGE // width
        ours = best(lambda: card.read(0, count=count, width=width * 8))
        rows.append((f"{count:,} registers of {width * 8} bits: card.read(0, count) / C range call + list", ours,
                     floor))
    for width in (1, 4):
        values, call = c_write(width)
        count = RANGE // width
        # A write of 65,536 bytes takes about 50 us: 20 of them a round, so
        # that one moment of a busy machine does not make either figure.
        floor = best(call, 20)
        ours = best(lambda: card.write(0, values, width=width * 8), 20)
        rows.append((f"{count:,} registers of {width * 8} bits: card.write(0, values) / C range call", ours,
                     floor))
    values, call = c_write(1)
    data = bytes(values)
    rows.append(("65,536 registers of 8 bits: card.write(0, bytes) / C range call",
                 best(lambda: card.write(0, data), 20), best(call, 20)))

    # What a ctypes program pays to write the same list: its buffer made from
    # the list, then the call.
    def ctypes_from_list():
        buffer = (ctypes.c_uint8 * len(values))(*values)
        if out_range(0, 0, 1, buffer, len(values)) != len(values):
            raise OSError(ctypes.get_errno(), "range failed")

    rows.append(("65,536 registers of 8 bits: card.write(0, values) / ctypes buffer from the list + call",
                 best(lambda: card.write(0, values), 20), best(ctypes_from_list, 20)))
    for name, time_ours, time_floor in rows:
        print(f"{name}: {time_ours * 1e3:.2f} ms vs {time_floor * 1e3:.2f} ms, ratio {time_ours / time_floor:.2f}")


main()
