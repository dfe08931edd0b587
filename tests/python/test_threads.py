"""The module and Python's threads: every driver call lets the other threads
run while the card answers (a stalled remote card here, whose far side
never answers within the section's timeout), a daemon thread inside a call
does not stop the interpreter's exit, and a child forked by multiprocessing
while a thread is inside a call makes its own calls."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_SERVER = os.path.join(HERE, "..", "remote", "fake_server.py")
TIMEOUT_MS = 1000

FOLDER, LOG = support.start("stall.ini", {"stall.ini": (
    "[driver]\nbackend = remote\n"
    f"[remote.stall]\ncommand = {sys.executable} {FAKE_SERVER} silent\ntimeout = {TIMEOUT_MS}\n")})

import cardlnk  # noqa: E402  (after the library's environment is set)


def stalled(call):
    """Runs `call` in a thread until one run of it waits for the far side
    (a call within the pause after a failed connection fails at once), with
    another thread ticking meanwhile: the ticks that fell inside the middle
    half of that run. A thread holding the GIL through the call would leave
    none there, since a tick's time is taken under the GIL too (only just
    before the call or just after it)."""
    ticks, spans = [], []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    def work():
        for _ in range(20):
            start = time.monotonic()
            try:
                call()
            except (cardlnk.CardError, ValueError):
                pass  # the far side did not answer
            spans.append((start, time.monotonic()))
            if spans[-1][1] - start >= TIMEOUT_MS / 2000:
                return
            time.sleep(0.2)

    ticker = threading.Thread(target=tick)
    worker = threading.Thread(target=work)
    ticker.start()
    worker.start()
    worker.join()
    done.set()
    ticker.join()
    start, end = spans[-1]
    assert end - start >= TIMEOUT_MS / 2000, f"no run of the call waited for the far side: {spans}"
    quarter = (end - start) / 4
    return [t for t in ticks if start + quarter < t < end - quarter]


CARD = {}


def card():
    if "card" not in CARD:
        CARD["card"] = cardlnk.open(0)
    return CARD["card"]


@pytest.mark.parametrize("call", [
    cardlnk.cards,
    lambda: cardlnk.open(1),
    lambda: card().read(0),
    lambda: card().read(0, count=4),
    lambda: card().write(0, 1),
    lambda: card().write(0, 1, mask=1),
    lambda: card().write(0, 1, verify=True),
    lambda: card().wait(0, 1, timeout=3),
    lambda: card().dump(count=2),
], ids=["cards", "open", "read", "read range", "write", "masked write", "verified write", "wait", "dump"])
def test_other_threads_run_while_a_call_waits_for_the_card(call):
    card()  # opened apart from the runs measured
    assert stalled(call)


def test_the_map_search_lets_other_threads_run():
    # A card opened while its connection is down (in the pause after a call
    # that waited for the far side) has no device ID yet: its map's search
    # asks for it, once the pause (a second) has passed.
    stalled(lambda: cardlnk.open(1))
    opened = cardlnk.open(1)
    assert opened.device_id is None
    time.sleep(1.5)
    assert stalled(lambda: "CONTROL" in opened.regs)


def run(script, config):
    """`script` in a Python process of its own on the built-in cards or on
    a cardlnk serve of them: its exit status and standard error."""
    environment = dict(os.environ, PYTHONPATH=os.environ.get("PYTHONPATH", ""))
    environment.pop("CARDLNK_CONFIG", None)
    if config == "remote":
        path = os.path.join(FOLDER, "serve.ini")
        with open(path, "w", encoding="utf-8") as written:
            written.write(f"[driver]\nbackend = remote\n[remote.far]\ncommand = {support.serve_command('')}\n")
        environment["CARDLNK_CONFIG"] = path
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=environment, capture_output=True,
                          text=True, timeout=20, check=False)
    return done.returncode, done.stderr


# A thread that loops in card calls, started before the script goes on.
LOOPING = """
    import threading, time, cardlnk
    card = cardlnk.open(0)
    started = threading.Event()
    def work():
        while True:
            card.read(6, count=8)
            card.read(6)
            card.write(0x08, 0x5A)
            started.set()
    threading.Thread(target=work, daemon=True).start()
    started.wait()
"""


@pytest.mark.parametrize("config", ["builtin", "remote"])
def test_a_daemon_thread_inside_a_call_lets_the_interpreter_exit(config):
    # The interpreter ends such a thread where it takes the GIL back.
    for _ in range(10):
        assert run(LOOPING + "    time.sleep(0.01)\n", config) == (0, "")


@pytest.mark.parametrize("config", ["builtin", "remote"])
def test_a_child_forked_while_a_thread_is_inside_a_call_makes_its_calls(config):
    script = LOOPING + """
    import multiprocessing
    def child(queue):
        card.write(0x08, 0xA5)
        queue.put((card.read(0x08), card.read(0x10, count=2), [c.index for c in cardlnk.cards()][:1]))
    context = multiprocessing.get_context("fork")
    for _ in range(5):
        queue = context.Queue()
        process = context.Process(target=child, args=(queue,))
        process.start()
        answer = queue.get(timeout=10)
        process.join(10)
        assert process.exitcode == 0, process.exitcode
        assert answer == (0xA5, [0x24, 0x01], [0]), answer
    """
    assert run(script, config) == (0, "")


def test_threads_that_search_one_cards_map_at_once_find_the_same():
    script = """
    import threading, cardlnk
    for _ in range(20):
        card = cardlnk.open(0)
        start = threading.Barrier(4)
        found = []
        def look():
            start.wait()
            found.append((card.regs.name, card.read("CONTROL").name, card.regs["LINE_COUNT"]))
        threads = [threading.Thread(target=look) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert found == [("Simulated digital I/O card, 24 lines", "CONTROL", 0x24)] * 4, found
    """
    assert run(script, "builtin") == (0, "")
