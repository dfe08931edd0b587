"""Signals during card calls, on the tool's scripted replacement library
(first on LD_LIBRARY_PATH), whose failing calls raise a signal first when
told (SCRIPTED_SIGNAL), as a signal that interrupts a call (EINTR) comes:
what the signal's Python handler raises is raised (KeyboardInterrupt for
Ctrl-C); a handler that raises nothing has the call made again, as Python's
own I/O does; a library that fails with EINTR with no end is believed.

Environment: LD_LIBRARY_PATH (the scripted library's folder)."""
import errno
import os
import signal

import pytest

import cardlnk

EINTR = str(errno.EINTR)


def at(offset):
    """Every access of register `offset` fails with EINTR. Each call below
    has registers of its own: the scripted library keeps what the tests
    write."""
    return {"SCRIPTED_FAIL": f"{offset}:{EINTR}"}


QUERY = {"SCRIPTED_QUERY_FAIL": f"0:{EINTR}"}  # card 0's query


def map_search(card):
    try:
        return "CONTROL" in card.regs
    except ValueError as error:  # the scripted card has no map
        return str(error)


CALLS = [
    # (name, failing calls, call, what it gives when made again); registers
    # start at their offset.
    ("read", at(20), lambda c: c.read(20), 20),
    ("read range", at(20), lambda c: c.read(18, count=4), [18, 19, 20, 21]),
    ("write", at(4), lambda c: (c.write(4, 0x41), c.read(4))[1], 0x41),
    ("write list", at(10), lambda c: (c.write(8, [7, 8, 9, 10]), c.read(8, count=4))[1], [7, 8, 9, 10]),
    ("masked write", at(6), lambda c: (c.write(6, 0x80, mask=0x80), c.read(6))[1], 0x86),
    ("verified write", at(12), lambda c: c.write(12, 0x42, verify=True), None),
    ("wait", at(20), lambda c: c.wait(20, 20, timeout=5), None),
    ("open", QUERY, lambda c: cardlnk.open(0).device_id, 0x1000),
    ("cards", QUERY, lambda c: str(cardlnk.cards()[0]), "[0] DID:1000 Scripted card 0"),
    ("map search", QUERY, map_search, "no map names the registers of card 0 (device ID 0x00001000)"),
]
IDS = [row[0] for row in CALLS]


@pytest.fixture(name="card")
def fixture_card():
    """Card 0, opened before its calls are made to fail; the environment and
    the handlers as they were afterwards."""
    opened = cardlnk.open(0)
    handlers = {number: signal.getsignal(number) for number in (signal.SIGINT, signal.SIGUSR1)}
    yield opened
    for name in ("SCRIPTED_FAIL", "SCRIPTED_QUERY_FAIL", "SCRIPTED_SIGNAL"):
        os.environ.pop(name, None)
    for number, handler in handlers.items():
        signal.signal(number, handler)


def failing(failures, number=None):
    os.environ.update(failures)
    if number is not None:
        os.environ["SCRIPTED_SIGNAL"] = str(int(number))


@pytest.mark.parametrize("failures, call", [(row[1], row[2]) for row in CALLS], ids=IDS)
def test_ctrl_c_raises_keyboard_interrupt(card, failures, call):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    failing(failures, signal.SIGINT)
    with pytest.raises(KeyboardInterrupt) as raised:
        call(card)
    # Raised by the call itself, not after it over its CardError (EINTR).
    assert raised.value.__context__ is None


@pytest.mark.parametrize("failures, call, again", [row[1:] for row in CALLS], ids=IDS)
def test_a_call_is_made_again_when_the_handler_raises_nothing(card, failures, call, again):
    handled = []

    def handler(number, _frame):
        handled.append(number)
        for name in failures:  # what interrupted the call is over
            os.environ.pop(name)

    signal.signal(signal.SIGUSR1, handler)
    failing(failures, signal.SIGUSR1)
    assert call(card) == again
    assert handled == [signal.SIGUSR1]


def test_what_the_handler_raises_is_raised(card):
    class Stop(Exception):
        pass

    def handler(_number, _frame):
        raise Stop()

    signal.signal(signal.SIGUSR1, handler)
    failing(at(20), signal.SIGUSR1)
    with pytest.raises(Stop):
        card.read(16, count=8)


def test_a_dump_shows_an_interrupted_register_as_failed_unless_the_handler_raises(card):
    handled = []
    signal.signal(signal.SIGUSR1, lambda number, _frame: handled.append(number))
    failing(at(20), signal.SIGUSR1)
    values = card.dump(16, count=6)
    assert (values, list(values.failed), values.failed[20].errno) == ([16, 17, 18, 19, None, 21], [20], errno.EINTR)
    assert handled == [signal.SIGUSR1]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    failing(at(20), signal.SIGINT)
    with pytest.raises(KeyboardInterrupt):
        card.dump(16, count=6)


@pytest.mark.parametrize("call", [
    lambda c: c.read(24),
    lambda c: c.read(22, count=4),
    lambda c: c.write(24, 1),
    lambda c: c.write(22, [1, 2, 3]),
    lambda c: c.write(24, 1, mask=1),
    lambda c: c.wait(24, 24, timeout=3600),
], ids=["read", "read range", "write", "write list", "masked write", "wait"])
def test_a_library_failing_with_eintr_without_end_is_believed(card, call):
    # No signal came: after a number of tries the failure is raised.
    failing(at(24))
    with pytest.raises(cardlnk.CardError) as raised:
        call(card)
    assert (raised.value.errno, raised.value.offset) == (errno.EINTR, 24)


def test_a_query_failing_with_eintr_without_end_is_believed(card):
    failing(QUERY)
    assert (cardlnk.open(0).device_id, cardlnk.cards()[0].errno) == (None, errno.EINTR)
