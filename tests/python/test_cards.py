"""The module on simulated cards of its own (cards.ini): every call's main
path, the errors with their fields and words, arguments refused before
anything reaches a card (the access log stays as it was), a closed card."""
import array
import errno
import time

import pytest

import support

FOLDER, LOG = support.start(support.CARDS_INI)

import cardlnk  # noqa: E402  (after the library's environment is set)

PIO, LOCKED, EMPTY = 0, 1, 2


@pytest.fixture
def card():
    with cardlnk.open(PIO) as opened:
        yield opened


@pytest.fixture
def nothing_sent():
    """Fails the test when a register was reached."""
    before = LOG.size()
    yield
    assert LOG.accesses(before) == []


def test_cards_lists_every_card_with_a_failed_query_as_its_errno():
    listed = cardlnk.cards()
    assert [(c.index, c.device_id, c.name, c.errno) for c in listed] == [
        (0, 0x10EE7024, "Bench PIO card", None),
        (1, None, None, errno.EACCES),
        (2, 0xE, "Card without registers", None),
    ]
    assert [str(c) for c in listed] == ["[0] DID:10EE7024 Bench PIO card", "<Error 13>",
                                        "[2] DID:000E Card without registers"]


def test_open_gives_the_card_and_a_context_manager():
    with cardlnk.open(PIO) as card:
        assert (card.index, card.device_id, card.name, card.closed) == (0, 0x10EE7024, "Bench PIO card", False)
        assert "DID:10EE7024" in repr(card)
    assert card.closed
    # A card whose query fails may still be opened: its registers may answer.
    locked = cardlnk.open(LOCKED)
    assert (locked.device_id, locked.name) == (None, None)


def test_open_of_a_card_that_is_not_there():
    with pytest.raises(cardlnk.CardError) as raised:
        cardlnk.open(3)
    error = raised.value
    assert isinstance(error, OSError)
    assert (error.errno, error.card, error.offset) == (errno.ENODEV, 3, None)
    assert str(error) == "query card 3: No such device (ENODEV, 19)"


def test_reads(card):
    rows = [
        (dict(offset=0x01), 0xFF),
        (dict(offset=0x00, count=4), [0x00, 0xFF, 0x12, 0x41]),
        (dict(offset=0x0C, width=16), 0x1234),
        (dict(offset=0x0C, count=2, width=16), [0x1234, 0x5678]),
        (dict(offset=0x10, width=32), 0xABCD1234),
        (dict(offset=0x10, count=0), []),
    ]
    for arguments, expected in rows:
        assert card.read(**arguments) == expected, arguments


def test_a_range_is_one_call(card):
    before = LOG.size()
    assert len(card.read(6, count=26)) == 26
    calls = LOG.accesses(before)
    assert [(c["call"], c["count"]) for c in calls] == [("RelInPortRange", "26")]


def test_writes(card):
    card.write(0x06, 0xA5)
    assert card.read(0x06) == 0xA5
    card.write(0x06, [1, 2, 3])
    assert card.read(0x06, count=3) == [1, 2, 3]
    card.write(0x06, bytes([4, 5]))
    assert card.read(0x06, count=2) == [4, 5]
    card.write(0x06, 0x08, mask=0x0C)       # bit 3 set, bit 2 cleared, the others kept
    assert card.read(0x06) == 0x08
    card.write(0x06, 0xF0, mask=0xF0, verify=True)
    assert card.read(0x06) == 0xF8
    card.write(0x1C, 0xBEEF, width=16)
    assert card.read(0x1C, count=2) == [0xEF, 0xBE]
    card.write(0x14, [0x11223344, 0x55667788], width=32)
    assert card.read(0x14, count=2, width=32) == [0x11223344, 0x55667788]
    # Ints of more than one of Python's digits, and objects that are ints by __index__.
    card.write(0x14, [0xFFFFFFFF, 0x80000000, 0], width=32)
    assert card.read(0x14, count=3, width=32) == [0xFFFFFFFF, 0x80000000, 0]
    card.write(0x06, [Index(0x44), 0x55, Index(0)])
    assert card.read(0x06, count=3) == [0x44, 0x55, 0]


BUFFERS = [
    # Buffers of the registers' width go to the library as they are; others
    # are sequences, each value checked.
    (bytes([1, 2, 3]), 8, [1, 2, 3]),
    (bytearray([4, 5]), 8, [4, 5]),
    (memoryview(bytes([9, 8, 7, 6]))[::2], 8, [9, 7]),
    (array.array("H", [0x1234, 0xFFFF]), 16, [0x1234, 0xFFFF]),
    (array.array("I", [0xDEADBEEF]), 32, [0xDEADBEEF]),
    (array.array("B", [1, 2, 3, 4]), 16, [1, 2, 3, 4]),
    (memoryview(bytes(range(8)))[1:5].cast("H"), 16, None),
    (array.array("h", [0x1234]), 16, [0x1234]),
    (b"", 8, []),
]


@pytest.mark.parametrize("values,width,expected", BUFFERS)
def test_buffers_of_values(card, values, width, expected):
    if expected is None:
        expected = list(values)
    card.write(0x14, values, width=width)
    assert card.read(0x14, count=len(expected), width=width) == expected


def test_a_buffer_of_signed_values_is_checked(card, nothing_sent):
    with pytest.raises(ValueError, match="value -1 is out of range"):
        card.write(0x14, array.array("h", [1, -1]), width=16)
    with pytest.raises(ValueError, match="at most 65536 values"):
        card.write(0x00, bytes(65537))


class Index:
    """An int by __index__, as numpy's integers are; `then` runs first."""

    def __init__(self, value, then=None):
        self.value = value
        self.then = then

    def __index__(self):
        if self.then is not None:
            self.then()
        return self.value


def test_a_sequence_changed_by_its_own_values_is_refused(card, nothing_sent):
    values = [1, 2, 3]
    values[1] = Index(2, then=values.clear)
    with pytest.raises(ValueError, match="the sequence of values changed while it was read"):
        card.write(0x06, values)


def test_a_sequence_is_one_call(card):
    before = LOG.size()
    card.write(0x18, [9, 8, 7, 6])
    assert [(c["call"], c["count"]) for c in LOG.accesses(before)] == [("RelOutPortRange", "4")]


def test_verify_that_reads_back_other_bits(card):
    # Register 2 ignores writes, as read-only hardware registers do.
    with pytest.raises(cardlnk.MismatchError) as raised:
        card.write(0x02, 0x5A, verify=True)
    error = raised.value
    assert isinstance(error, cardlnk.CardError)
    assert (error.errno, error.card, error.offset, error.expected, error.read, error.mask) == (
        None, 0, 2, 0x5A, 0x12, 0xFF)
    assert str(error) == "write card 0 offset 0x02: wrote 0x5A, read back 0x12 (mask 0xFF)"


def test_wait(card):
    card.write(0x07, 0x81)
    started = time.monotonic()
    card.wait(0x07, 0x80, mask=0x80)
    card.wait(0x07, 0x81)
    assert time.monotonic() - started < 0.5
    with pytest.raises(cardlnk.WaitTimeout) as raised:
        card.wait(0x07, 0x00, mask=0x01, timeout=0.05)
    error = raised.value
    assert isinstance(error, TimeoutError) and isinstance(error, cardlnk.CardError)
    assert (error.errno, error.offset, error.read, error.expected, error.mask) == (errno.ETIMEDOUT, 7, 0x81, 0, 1)
    assert str(error) == "wait card 0 offset 0x07: read 0x81 after 50 ms, waiting for 0x00 (mask 0x01)"
    assert time.monotonic() - started < 5


def test_dump_without_a_map_reads_to_the_card_end(card):
    assert card.dump(0x09, count=3) == [0x0A, 0x00, 0x00]
    values = card.dump(0x10)
    assert len(values) == 32 - 0x10
    assert values[:4] == [0x34, 0x12, 0xCD, 0xAB]
    assert card.dump(0x0C, count=2, width=16) == [0x1234, 0x5678]


def test_dump_of_a_register_that_fails_goes_on(card):
    values = card.dump()
    assert len(values) == 32 and values[5] is None and values[6] is not None
    assert (values.skipped, list(values.failed)) == ([], [5])
    error = values.failed[5]
    assert (error.errno, error.offset, str(error)) == (errno.EIO, 5,
                                                      "read card 0 offset 0x05: Input/output error (EIO, 5)")
    assert list(values.offsets())[:2] == [0, 1]


# Driver failures: CardError with the tool's message, errno, card and offset.
FAILURES = [
    (PIO, lambda c: c.read(0x05), errno.EIO, 5, "read card 0 offset 0x05: Input/output error (EIO, 5)"),
    (PIO, lambda c: c.read(0x20), errno.EINVAL, 0x20, "read card 0 offset 0x20: Invalid argument (EINVAL, 22)"),
    (PIO, lambda c: c.read(0x00, count=8), errno.EIO, 5, "read card 0 offset 0x05: Input/output error (EIO, 5)"),
    (PIO, lambda c: c.read(0x1E, count=4), errno.EINVAL, 0x20,
     "read card 0 offset 0x20: Invalid argument (EINVAL, 22)"),
    (PIO, lambda c: c.write(0x05, 1), errno.EIO, 5, "write card 0 offset 0x05: Input/output error (EIO, 5)"),
    (PIO, lambda c: c.write(0x1F, [1, 2]), errno.EINVAL, 0x20,
     "write card 0 offset 0x20: Invalid argument (EINVAL, 22)"),
    (PIO, lambda c: c.write(0x1C, [1, 2], width=32), errno.EINVAL, 0x20,
     "write card 0 offset 0x20: Invalid argument (EINVAL, 22)"),
    (PIO, lambda c: c.write(0x1E, array.array("H", [1, 2]), width=16), errno.EINVAL, 0x20,
     "write card 0 offset 0x20: Invalid argument (EINVAL, 22)"),
    # A masked write is one call of the library, which fails as a write; nothing is written.
    (PIO, lambda c: c.write(0x05, 1, mask=1), errno.EIO, 5, "write card 0 offset 0x05: Input/output error (EIO, 5)"),
    (PIO, lambda c: c.wait(0x05, 1), errno.EIO, 5, "read card 0 offset 0x05: Input/output error (EIO, 5)"),
    (EMPTY, lambda c: c.read(0), errno.EINVAL, 0, "read card 2 offset 0x00: Invalid argument (EINVAL, 22)"),
    (EMPTY, lambda c: c.dump(), errno.EINVAL, 0, "read card 2 offset 0x00: Invalid argument (EINVAL, 22)"),
]


@pytest.mark.parametrize("index,call,error,offset,message", FAILURES)
def test_driver_failures(index, call, error, offset, message):
    with cardlnk.open(index) as card:
        with pytest.raises(cardlnk.CardError) as raised:
            call(card)
    assert (raised.value.errno, raised.value.card, raised.value.offset, str(raised.value)) == (
        error, index, offset, message)


# Bad arguments: refused before any call, with what was wrong.
REFUSED = [
    (lambda c: c.write(0, 0x100), ValueError, "value 256 is out of range (it does not fit 8 bits: 0 to 0xFF)"),
    (lambda c: c.write(0, -1), ValueError, "value -1 is out of range"),
    (lambda c: c.write(0, 0x10000, width=16), ValueError, "does not fit 16 bits"),
    (lambda c: c.write(0, 2**32, width=32), ValueError, "does not fit 32 bits"),
    (lambda c: c.write(0, 2**80), ValueError, "value 1208925819614629174706176 is out of range"),
    (lambda c: c.write(0, [1, 2, 0x100]), ValueError, "value 256 is out of range"),
    (lambda c: c.write(0, [1, -1]), ValueError, "value -1 is out of range"),
    (lambda c: c.write(0, [1, 0x10000], width=16), ValueError, "value 65536 is out of range (it does not fit 16"),
    (lambda c: c.write(0, [1, 2**32], width=32), ValueError, "value 4294967296 is out of range"),
    (lambda c: c.write(0, [1, 0x100], mask=0x0F), ValueError, "value 256 is out of range"),
    (lambda c: c.write(0, [1, Index(-1)]), ValueError, "value -1 is out of range"),
    (lambda c: c.write(0, 1, mask=0x1FF), ValueError, "mask 511 is out of range"),
    (lambda c: c.write(0, 1.0), TypeError, "value must be an int or a sequence of ints, not float"),
    (lambda c: c.write(0, "1"), TypeError, "value must be an int or a sequence of ints, not str"),
    (lambda c: c.write(0, [1, "2"]), TypeError, "value must be an int, not str"),
    (lambda c: c.write(0, True), TypeError, "not bool"),
    (lambda c: c.write(0, [0] * 65537), ValueError, "at most 65536 values"),
    (lambda c: c.write(1, 1, width=16), ValueError, "offset 0x01 is not a multiple of the width, 2 bytes"),
    (lambda c: c.write(0, 1, width=12), ValueError, "width must be 8, 16 or 32 (bits), not 12"),
    (lambda c: c.read(-1), ValueError, "offset -1 is out of range (0 to 0x7FFFFFFF)"),
    (lambda c: c.read(2**31), ValueError, "offset 2147483648 is out of range"),
    (lambda c: c.read(1.5), TypeError, "offset must be an int or a register name, not float"),
    (lambda c: c.read(None), TypeError, "not NoneType"),
    (lambda c: c.read(0, count=65537), ValueError, "count 65537 is out of range (0 to 65536)"),
    (lambda c: c.read(0, count=-1), ValueError, "count -1 is out of range"),
    (lambda c: c.read(0, count="2"), TypeError, "count must be an int, not str"),
    (lambda c: c.read(0, width="8"), TypeError, "width must be an int, not str"),
    (lambda c: c.read(2, width=32), ValueError, "not a multiple of the width, 4 bytes"),
    (lambda c: c.wait(0, 1, timeout=-1), ValueError, "timeout -1 is out of range"),
    (lambda c: c.wait(0, 1, timeout=float("nan")), ValueError, "timeout nan is out of range"),
    (lambda c: c.wait(0, 1, timeout="1"), TypeError, "timeout must be a number of seconds, not str"),
    (lambda c: c.wait(0, 0x100), ValueError, "value 256 is out of range"),
    (lambda c: c.dump(count=65537), ValueError, "count 65537 is out of range"),
    # The card has no map: names are refused.
    (lambda c: c.read("CONTROL"), ValueError, "no map names the registers of card 0 (device ID 0x10EE7024)"),
    (lambda c: c.regs["CONTROL"], KeyError, "no map names the registers of card 0"),
    (lambda c: c.read("BEEF"), ValueError, "no map names the registers of card 0"),
    (lambda c: c.read("0x10"), ValueError, "'0x10' is not a register's name (a letter or _ first); an offset is an int"),
]


@pytest.mark.parametrize("call,kind,message", REFUSED)
def test_refused_before_anything_is_sent(card, nothing_sent, call, kind, message):
    with pytest.raises(kind) as raised:
        call(card)
    assert message in str(raised.value)


def test_open_refuses_what_is_not_a_card_number(nothing_sent):
    for index, kind in [("0", TypeError), (-1, ValueError), (2**31, ValueError), (None, TypeError)]:
        with pytest.raises(kind):
            cardlnk.open(index)


def test_a_closed_card_refuses_every_call():
    card = cardlnk.open(PIO)
    card.close()
    before = LOG.size()
    for call in [lambda: card.read(0), lambda: card.write(0, 1), lambda: card.wait(0, 0), lambda: card.dump(),
                 lambda: card.regs["CONTROL"], lambda: card.read(0, count=2)]:
        with pytest.raises(ValueError, match="I/O operation on closed card"):
            call()
    assert "closed" in repr(card)
    assert LOG.calls(before) == []
