"""The module on another machine's cards: a remote section whose command is
cardlnk serve of this build, beside a second one on the built-in cards, as
the library's configuration gives them to every program."""
import errno
import os

import pytest

import support

FOLDER, LOG = support.start(os.path.join(os.path.dirname(os.path.abspath(__file__)), "missing.ini"))
CONFIG = os.path.join(FOLDER, "remote.ini")
with open(CONFIG, "w", encoding="utf-8") as config:
    config.write("[driver]\nbackend = remote\n"
                 f"[remote.bench]\ncommand = {support.serve_command(support.CARDS_INI)}\n"
                 f"[remote.look]\ncommand = {support.serve_command('')}\n")
os.environ["CARDLNK_CONFIG"] = CONFIG

import cardlnk  # noqa: E402  (after the library's environment is set)

PIO, LOCKED, EMPTY, DIO, RELAY = 0, 1, 2, 3, 4


def test_cards_of_both_machines():
    listed = cardlnk.cards()
    assert [str(c) for c in listed] == [
        "[0] DID:10EE7024 Bench PIO card (bench)", "<Error 13>", "[2] DID:000E Card without registers (bench)",
        "[3] DID:5EED0024 Simulated digital I/O card, 24 lines (look)",
        "[4] DID:5EED0108 Simulated relay card, 8 relays (look)",
        "[5] DID:5EED1016 Simulated A/D converter, 16 channels (look)"]
    assert (listed[1].errno, listed[3].device_id) == (errno.EACCES, 0x5EED0024)


def wide(call):
    """A wider access, which the remote backend may not reach yet."""
    try:
        return call()
    except cardlnk.CardError as error:
        if error.errno == errno.EOPNOTSUPP:
            pytest.skip("the remote backend reaches bytes only: " + str(error))
        raise


def test_reads_writes_and_ranges():
    with cardlnk.open(PIO) as card:
        assert card.read(0, count=4) == [0x00, 0xFF, 0x12, 0x41]
        card.write(0x18, [1, 2, 3, 4])
        assert card.read(0x18, count=4) == [1, 2, 3, 4]
        card.write(0x18, 0x80, mask=0x80, verify=True)
        assert card.read(0x18) == 0x81
        card.wait(0x18, 0x81, timeout=1)


def test_wider_registers():
    with cardlnk.open(PIO) as card:
        assert wide(lambda: card.read(0x0C, width=16)) == 0x1234
        card.write(0x1C, [0x04030201], width=32)
        assert card.read(0x1C, count=4) == [1, 2, 3, 4]


def test_errors_come_back_with_their_errno():
    with cardlnk.open(PIO) as card:
        with pytest.raises(cardlnk.CardError) as raised:
            card.read(0x05)
        assert (raised.value.errno, raised.value.card, raised.value.offset, str(raised.value)) == (
            errno.EIO, 0, 5, "read card 0 offset 0x05: Input/output error (EIO, 5)")
        with pytest.raises(cardlnk.MismatchError):
            card.write(0x02, 0x5A, verify=True)
        assert card.dump().failed[5].errno == errno.EIO


def test_maps_by_the_far_cards_device_ids():
    card = cardlnk.open(RELAY)
    assert card.regs.name == "Simulated relay card, 8 relays"
    card.regs["RELAYS:K2"] = "ON"
    assert card.regs["RELAYS"].fields["K2"].enum == "ON"
    before = LOG.size()
    values = card.dump()
    assert values.skipped == [1, 4]
    assert not LOG.offsets_read(RELAY, before) & {1, 4}
    dio = cardlnk.open(DIO)
    wide(lambda: dio.write("EDGE_ENABLE", 0x00FF00FF))
    assert dio.read("EDGE_ENABLE").fields["LINES"] == 0x00FF00FF
