"""The module on a driver library with only the four original functions (the
tool's scripted replacement library built so, first on LD_LIBRARY_PATH):
it imports, bytes are read and written one call each, and wider accesses
fail with EOPNOTSUPP, the registers left as they were, as in the tool.

Environment: LD_LIBRARY_PATH (the four-function library's folder)."""
import ctypes
import errno

import pytest

import cardlnk


def test_the_library_has_only_the_four_functions():
    library = ctypes.CDLL("libcardlnk.so.1")
    for name in ("GetNumCards", "QueryCardInfo", "RelInPortB", "RelOutPortB"):
        assert hasattr(library, name), name
    for name in ("RelInPortRange", "RelOutPortRange", "RelModifyPort", "CardlnkMapFile"):
        assert not hasattr(library, name), name


def test_cards_and_open():
    assert [str(card) for card in cardlnk.cards()] == ["[0] DID:1000 Scripted card 0"]
    with cardlnk.open(0) as card:
        assert (card.device_id, card.name) == (0x1000, "Scripted card 0")
        # Without CardlnkMapFile no configuration names a map: the search by device ID finds none.
        with pytest.raises(KeyError, match="no map names the registers of card 0"):
            card.regs["CONTROL"]


BYTES = [
    # Registers start at their offset's low byte.
    (lambda c: c.read(0x04), 0x04),
    (lambda c: c.read(0x00, count=4), [0, 1, 2, 3]),
    (lambda c: c.read(0x1E, count=0), []),
    (lambda c: (c.write(0x06, 0xA5), c.read(0x06))[1], 0xA5),
    (lambda c: (c.write(0x08, [7, 8, 9]), c.read(0x08, count=3))[1], [7, 8, 9]),
    (lambda c: (c.write(0x0C, bytes([1, 2])), c.read(0x0C, count=2))[1], [1, 2]),
    # A masked write is a read, then a write, without RelModifyPort.
    (lambda c: (c.write(0x10, 0x01, mask=0x0F), c.read(0x10))[1], 0x11),
    (lambda c: (c.write(0x11, 0x5A, verify=True), c.read(0x11))[1], 0x5A),
    (lambda c: (c.wait(0x12, 0x12, timeout=0.5), c.read(0x12))[1], 0x12),
    (lambda c: c.dump(0x1C), [0x1C, 0x1D, 0x1E, 0x1F]),
]


@pytest.mark.parametrize("call,expected", BYTES)
def test_bytes_work_through_the_four_functions(call, expected):
    with cardlnk.open(0) as card:
        assert call(card) == expected


WIDER = [
    lambda c: c.read(0x00, width=16),
    lambda c: c.read(0x00, width=32),
    lambda c: c.read(0x00, count=2, width=16),
    lambda c: c.write(0x00, 0x1234, width=16),
    lambda c: c.write(0x00, [1, 2], width=32),
    lambda c: c.write(0x00, 1, width=16, mask=0x01),
    lambda c: c.write(0x00, 1, width=32, verify=True),
    lambda c: c.wait(0x00, 0, width=16, timeout=0),
    lambda c: c.dump(0x00, count=2, width=32),
]


@pytest.mark.parametrize("call", WIDER)
def test_wider_accesses_fail_with_eopnotsupp(call):
    with cardlnk.open(0) as card:
        before = card.read(0x00, count=8)
        with pytest.raises(cardlnk.CardError) as raised:
            result = call(card)
            # A dump keeps a failed register's error instead of raising.
            if isinstance(result, cardlnk.Dump) and result.failed:
                raise result.failed[0]
        assert raised.value.errno == errno.EOPNOTSUPP
        assert str(raised.value).endswith("card 0 offset 0x00: Operation not supported (EOPNOTSUPP, 95)")
        assert card.read(0x00, count=8) == before


def test_a_failure_of_the_driver_keeps_its_errno():
    with cardlnk.open(0) as card:
        with pytest.raises(cardlnk.CardError) as raised:
            card.read(0x1E, count=4)
    assert (raised.value.errno, raised.value.offset) == (errno.EINVAL, 0x20)
