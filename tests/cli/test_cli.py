#!/usr/bin/env python3
"""The command-line tool cardlnk, run as a program, one table per concern.

Against the simulated backend through tests/cli/cards.ini, and against
scripted_cardlnk.c, a driver library that fails on request and logs every call.
Usage: test_cli.py SUITE (one of the TestCase classes below, without "Test").
Environment: CARDLNK (the program), SCRIPTED_DIR (folder of the scripted
libcardlnk.so.1), CLI_SOURCE (the source tree).
"""
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

CARDLNK = os.environ["CARDLNK"]
SCRIPTED_DIR = os.environ["SCRIPTED_DIR"]
SOURCE = os.environ["CLI_SOURCE"]
SANITIZED = os.environ.get("SANITIZED", "OFF").upper() in ("1", "ON", "TRUE", "YES")
CARDS_INI = os.path.join(SOURCE, "tests", "cli", "cards.ini")
COMPLETION = os.path.join(SOURCE, "cli", "cardlnk.bash")
MANUAL = os.path.join(SOURCE, "cli", "cardlnk.1")


def base_env():
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("CARDLNK", "SCRIPTED_", "LD_LIBRARY_PATH", "LD_PRELOAD"))}
    env["CARDLNK_BACKEND"] = ""
    env["CARDLNK_CONFIG"] = ""
    env["LC_ALL"] = "C"
    return env


def sim_env(config=CARDS_INI):
    env = base_env()
    env["CARDLNK_CONFIG"] = config
    return env


def config_file(case, content, name="cards.ini"):
    """A configuration file of the test's own, removed after it; bytes that are not UTF-8 kept."""
    folder = tempfile.TemporaryDirectory()
    case.addCleanup(folder.cleanup)
    path = os.path.join(folder.name, name)
    with open(path, "wb") as f:
        f.write(content.encode("utf-8", "surrogateescape"))
    return path


class Scripted:
    """The scripted driver's environment and the log of the calls it got."""

    def __init__(self, **settings):
        self.folder = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.folder.name, "calls.log")
        self.env = base_env()
        self.env["LD_LIBRARY_PATH"] = SCRIPTED_DIR
        self.env["SCRIPTED_LOG"] = self.log
        for key, value in settings.items():
            self.env["SCRIPTED_" + key.upper()] = str(value)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="ascii") as log:
            return log.read().splitlines()

    def accesses(self):
        """The calls but the queries of card identities, which looking for a card's map makes."""
        return [call for call in self.calls() if not call.startswith("QueryCardInfo")]

    def close(self):
        self.folder.cleanup()


def run(args, env, stdin=None, timeout=30):
    return subprocess.run([CARDLNK, *args], env=env, input=stdin, capture_output=True,
                          timeout=timeout, check=False)


def text(data):
    return data.decode("utf-8", "replace")


def failure(operation, card, offset, error, name):
    """The one stderr line of a failed driver call."""
    message = "failed without a cause" if error == 0 else os.strerror(error)
    cause = f"{name}, {error}" if name else str(error)
    return f"cardlnk: {operation} card {card} offset 0x{offset:02X}: {message} ({cause})\n"


class CliCase(unittest.TestCase):
    def check(self, result, stdout, stderr, code):
        self.assertEqual(text(result.stderr), stderr)
        self.assertEqual(text(result.stdout), stdout)
        self.assertEqual(result.returncode, code)

    def scripted(self, **settings):
        driver = Scripted(**settings)
        self.addCleanup(driver.close)
        return driver


PIO_DUMP = """\
0000  00 ff 12 41 42 -- 7e 7f  20 0a 00 00 00 00 00 00  |...AB ~. .......|
0010  00 00 00 00                                       |....|
0014
"""
EIO_AT_5 = failure("read", 0, 5, 5, "EIO")
SIZE_20 = "; card 0 has 20 registers (0x00 to 0x13)"


def past_the_end(operation, card, offset, size):
    """A failure past a card's end, which names the card's size."""
    registers = "no registers" if size == 0 else f"{size} registers (0x00 to 0x{size - 1:02X})"
    return failure(operation, card, offset, 22, "EINVAL")[:-1] + f"; card {card} has {registers}\n"


EINVAL_AT = lambda card, offset: past_the_end("read", card, offset, 20 if card == 0 else 0)  # noqa: E731


class TestGolden(CliCase):
    """Text outputs against the simulated cards of cards.ini."""

    def test_outputs(self):
        rows = [
            # args, stdout, stderr, exit status
            (["list"], "[0] DID:10EE7024 Bench PIO card\n<Error 13>\n[2] DID:000E Card without registers\n",
             "cardlnk: query card 1: Permission denied (EACCES, 13)\n", 1),
            (["read", "0", "0"], "00\n", "", 0),
            (["read", "0", "1", "4"], "ff 12 41 42\n", "", 0),
            (["read", "0", "0x6", "0x4"], "7e 7f 20 0a\n", "", 0),
            (["read", "0", "006", "2"], "7e 7f\n", "", 0),
            (["read", "0", "0X13"], "00\n", "", 0),
            (["read", "0", "4", "2"], "42 --\n", EIO_AT_5, 1),
            (["read", "0", "0x14"], "--\n", EINVAL_AT(0, 0x14), 1),
            (["read", "0", "0x12", "3"], "00 00 --\n", EINVAL_AT(0, 0x14), 1),
            (["read", "3", "0"], "--\n", failure("read", 3, 0, 19, "ENODEV"), 1),
            (["dump", "0"], PIO_DUMP, EIO_AT_5, 1),
            (["dump", "0", "0", "3"], "0000  00 ff 12" + " " * 42 + "|...|\n0003\n", "", 0),
            (["dump", "0", "6", "16"],
             "0000                    7e 7f  20 0a 00 00 00 00 00 00  |      ~. .......|\n"
             "0010  00 00 00 00 -- --                                 |....  |\n0016\n",
             EINVAL_AT(0, 0x14) [:-1] + "; 2 registers failed\n", 1),
            (["dump", "0", "0x10"], "0010  00 00 00 00" + " " * 39 + "|....|\n0014\n", "", 0),
            (["dump", "0", "0x14"], "", EINVAL_AT(0, 0x14), 1),
            (["dump", "2"], "", EINVAL_AT(2, 0), 1),
            (["dump", "5"], "", failure("read", 5, 0, 19, "ENODEV"), 1),
        ]
        for args, stdout, stderr, code in rows:
            with self.subTest(args=args):
                self.check(run(args, sim_env()), stdout, stderr, code)

    def test_builtin_cards(self):
        self.check(run(["list"], base_env()),
                   "[0] DID:5EED0024 Simulated digital I/O card, 24 lines\n"
                   "[1] DID:5EED0108 Simulated relay card, 8 relays\n"
                   "[2] DID:5EED1016 Simulated A/D converter, 16 channels\n", "", 0)
        self.check(run(["read", "0", "0x10", "2"], base_env()), "24 01\n", "", 0)

    def test_broken_configuration_is_no_cards(self):
        config = config_file(self, "[driver]\nbackend = sim\n[card.a]\nregisters = many\n")
        result = run(["list"], sim_env(config))
        self.assertEqual(result.stdout, b"")
        # A configuration that did not load is a failure, not an empty machine.
        self.assertEqual(result.returncode, 1)
        lines = text(result.stderr).splitlines()
        # The library's own reason first, then ours.
        self.assertRegex(lines[0], r"^cardlnk: .*:4: registers must be")
        self.assertEqual(lines[-1], "cardlnk: no cards")


class TestJson(CliCase):
    """JSON answers, parsed back."""

    def test_list(self):
        result = run(["list", "--json"], sim_env())
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"cardlnk: query card 1: Permission denied (EACCES, 13)\n"))
        self.assertEqual(json.loads(result.stdout), [
            {"card": 0, "device_id": 0x10EE7024, "name": "Bench PIO card", "error": None},
            {"card": 1, "device_id": None, "name": None,
             "error": {"errno": 13, "name": "EACCES", "message": "Permission denied"}},
            {"card": 2, "device_id": 14, "name": "Card without registers", "error": None},
        ])
        # Keys in the documented order.
        self.assertTrue(text(result.stdout).startswith('[{"card":0,"device_id":284061732,"name":'))

    def test_read(self):
        rows = [
            (["read", "0", "1", "3", "--json"], {"card": 0, "offset": 1, "width": 8, "values": [0xFF, 0x12, 0x41]}),
            (["read", "--json", "0", "0x13"], {"card": 0, "offset": 19, "width": 8, "values": [0]}),
        ]
        for args, expected in rows:
            with self.subTest(args=args):
                result = run(args, sim_env())
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(json.loads(result.stdout), expected)

    def test_failed_queries(self):
        rows = [
            # query errno, its name in JSON
            (34, "ERANGE"), (13, "EACCES"), (1, "EPERM"), (9999, None), (0, None),
        ]
        for error, name in rows:
            with self.subTest(errno=error):
                driver = self.scripted(cards=2, query_fail=f"1:{error}")
                result = run(["list", "--json"], driver.env)
                self.assertEqual(result.returncode, 1)
                card = json.loads(result.stdout)[1]
                self.assertEqual(card["error"]["errno"], error)
                self.assertEqual(card["error"]["name"], name)
                self.assertEqual((card["device_id"], card["name"]), (None, None))

    def test_names_with_control_characters_and_bad_bytes(self):
        driver = self.scripted(name="Tab\there\nESC\x1b[31m")
        result = run(["list", "--json"], driver.env)
        self.assertEqual(json.loads(result.stdout)[0]["name"], "Tab\there\nESC\x1b[31m")
        self.assertEqual(text(run(["list"], driver.env).stdout),
                         "[0] DID:1000 Tab\\x09here\\x0aESC\\x1b[31m\n")

    def test_half_a_million_cards_in_little_memory(self):
        # Each card is printed as it is queried, never all held at once.
        driver = self.scripted(cards=500000)
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        result = run(["list", "--json"], driver.env, timeout=120)
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        cards = json.loads(result.stdout)
        self.assertEqual((len(cards), cards[-1]["name"]), (500000, "Scripted card 499999"))
        # AddressSanitizer keeps freed memory in quarantine, so the bound holds
        # only in a plain build.
        if peak_kib > before and not SANITIZED:  # the largest child so far was this one
            self.assertLess(peak_kib, 64 * 1024)

    def test_no_cards_is_an_empty_array(self):
        driver = self.scripted(cards=0)
        self.check(run(["list", "--json"], driver.env), "[]\n", "cardlnk: no cards\n", 0)


class TestFailures(CliCase):
    """Every way the driver can fail, through the scripted driver."""

    def test_read_errno_names(self):
        rows = [(1, "EPERM"), (5, "EIO"), (6, "ENXIO"), (11, "EAGAIN"), (13, "EACCES"), (16, "EBUSY"),
                (19, "ENODEV"), (22, "EINVAL"), (34, "ERANGE"), (38, "ENOSYS"), (95, "EOPNOTSUPP"),
                (110, "ETIMEDOUT"), (9999, None), (0, None)]
        for error, name in rows:
            with self.subTest(errno=error):
                driver = self.scripted(fail=f"3:{error}")
                self.check(run(["read", "0", "2", "3"], driver.env), "02 -- 04\n",
                           failure("read", 0, 3, error, name), 1)
                # Reading goes on past the failure.
                self.assertEqual(driver.accesses(), ["RelInPortB 0 2", "RelInPortB 0 3", "RelInPortB 0 4"])

    def test_unknown_errno_shows_its_number(self):
        driver = self.scripted(fail="0:9999")
        self.check(run(["read", "0", "0"], driver.env), "--\n",
                   "cardlnk: read card 0 offset 0x00: Unknown error 9999 (9999)\n", 1)

    def test_list_entries(self):
        rows = [
            # settings, stdout, stderr, exit status
            ({"cards": 3, "query_fail": "1:34"}, "[0] DID:1000 Scripted card 0\n<Error 34>\n"
                                                 "[2] DID:1002 Scripted card 2\n",
             "cardlnk: query card 1: Numerical result out of range (ERANGE, 34)\n", 1),
            ({"cards": 1, "query_fail": "0:0"}, "<Error 0>\n",
             "cardlnk: query card 0: failed without a cause (0)\n", 1),
            ({"cards": 1, "name": "x" * 260}, "<Error 34>\n",  # ERANGE: longer than the buffer
             "cardlnk: query card 0: Numerical result out of range (ERANGE, 34)\n", 1),
            ({"cards": 1, "name": "y" * 259}, "[0] DID:1000 " + "y" * 259 + "\n", "", 0),
        ]
        for settings, stdout, stderr, code in rows:
            with self.subTest(settings=settings):
                driver = self.scripted(**settings)
                self.check(run(["list"], driver.env), stdout, stderr, code)

    def test_no_cards(self):
        for count in (0, -5):
            with self.subTest(count=count):
                driver = self.scripted(cards=count)
                self.check(run(["list"], driver.env), "", "cardlnk: no cards\n", 0)
                self.assertEqual(driver.calls(), ["GetNumCards"])

    def test_write_one_call_each_and_no_read_back(self):
        driver = self.scripted()
        self.check(run(["write", "0", "0x10", "1", "0xAb", "fF", "000000012"], driver.env), "", "", 0)
        self.assertEqual(driver.accesses(), ["RelOutPortB 0 16 1", "RelOutPortB 0 17 171",
                                          "RelOutPortB 0 18 255", "RelOutPortB 0 19 18"])

    def test_write_stops_at_the_first_failure(self):
        driver = self.scripted(fail="3:16")
        self.check(run(["write", "0", "2", "a", "b", "c"], driver.env), "",
                   failure("write", 0, 3, 16, "EBUSY"), 1)
        self.assertEqual(driver.accesses(), ["RelOutPortB 0 2 10", "RelOutPortB 0 3 11"])

    def test_write_past_the_end(self):
        driver = self.scripted(registers=4)
        self.check(run(["write", "0", "3", "1", "2"], driver.env), "", past_the_end("write", 0, 4, 4), 1)

    def test_verify(self):
        rows = [
            # settings, extra args, stderr, exit status
            ({}, [], "", 0),
            ({"ignore_writes": 1}, [],
             "cardlnk: write card 0 offset 0x05: wrote 0xA5, read back 0x05 (mask 0xFF)\n", 1),
            ({"ignore_writes": 1}, ["--mask", "0F"], "", 0),
            ({"ignore_writes": 1}, ["--mask=0xF0"],
             "cardlnk: write card 0 offset 0x05: wrote 0xA5, read back 0x05 (mask 0xF0)\n", 1),
            ({"wide": 1}, [], "", 0),
            ({"wide": 1, "ignore_writes": 1}, [],
             "cardlnk: write card 0 offset 0x05: wrote 0xA5, read back 0x105 (mask 0xFF)\n", 1),
        ]
        for settings, extra, stderr, code in rows:
            with self.subTest(settings=settings, extra=extra):
                driver = self.scripted(**settings)
                self.check(run(["write", "--verify", *extra, "0", "5", "a5"], driver.env), "", stderr, code)
                self.assertEqual(driver.accesses(), ["RelOutPortB 0 5 165", "RelInPortB 0 5"])

    def test_verify_read_back_fails(self):
        # A write-only register: the write goes, its read-back fails.
        driver = self.scripted(fail="9:5")
        self.check(run(["write", "--verify", "0", "8", "1", "2", "3"], driver.env), "",
                   failure("write", 0, 9, 5, "EIO"), 1)

    def test_dump_ends_at_einval(self):
        driver = self.scripted(registers=18)
        result = run(["dump", "0"], driver.env)
        self.check(result, "0000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|\n"
                           "0010  10 11" + " " * 45 + "|..|\n0012\n", "", 0)
        self.assertEqual(driver.accesses()[-1], "RelInPortB 0 18")
        # The query that looks for the card's map, then the reads.
        self.assertEqual(len(driver.calls()), 20)

    def test_dump_stops_at_64_kib(self):
        driver = self.scripted(registers=100000)
        result = run(["dump", "0", "0x100"], driver.env)
        lines = text(result.stdout).splitlines()
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(len(lines), 4097)
        self.assertEqual(lines[0], "00100  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|")
        self.assertEqual(lines[-2][:6], "100f0 ")
        self.assertEqual(lines[-1], "10100")

    def test_dump_failures_show_dashes(self):
        driver = self.scripted(registers=16, fail="1:13,2:13,14:5")
        self.check(run(["dump", "0"], driver.env),
                   "0000  00 -- -- 03 04 05 06 07  08 09 0a 0b 0c 0d -- 0f  |.  ........... .|\n0010\n",
                   failure("read", 0, 1, 13, "EACCES")[:-1] + "; 3 registers failed\n", 1)

    def test_dump_wide_values(self):
        driver = self.scripted(wide=1, registers=2)
        self.check(run(["dump", "0"], driver.env), "0000  ** **" + " " * 45 + "|..|\n0002\n",
                   "cardlnk: read card 0 offset 0x00: 0x100 is wider than a byte, shown as **\n", 0)
        self.check(run(["read", "0", "0", "2"], driver.env), "100 101\n", "", 0)

    def test_dump_of_a_missing_card(self):
        driver = self.scripted(cards=1)
        self.check(run(["dump", "1"], driver.env), "", failure("read", 1, 0, 19, "ENODEV"), 1)
        self.assertEqual(driver.calls(), ["QueryCardInfo 1", "RelInPortB 1 0"])

    def test_missing_function_stops_at_start(self):
        # Bound at load time: a library without RelOutPortB stops even a read.
        driver = self.scripted()
        driver.env["LD_LIBRARY_PATH"] = SCRIPTED_DIR + "-nowrite"
        result = run(["read", "0", "0"], driver.env)
        self.assertEqual((result.returncode, result.stdout), (127, b""))
        self.assertIn("RelOutPortB", text(result.stderr))
        self.assertEqual(driver.accesses(), [])

    def test_unwritable_output(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([CARDLNK, "list"], env=sim_env(), stdout=full, capture_output=False,
                                    stderr=subprocess.PIPE, timeout=30, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"standard output: No space left on device", result.stderr)


class TestUsage(CliCase):
    """Arguments that do not parse: exit status 2, nothing sent, nothing on stdout."""

    def test_rejected(self):
        rows = [
            ([], "A subcommand is required"),
            (["peek"], "unknown command 'peek'"),
            (["read"], "CARD is required"),
            (["read", "0"], "OFFSET is required"),
            (["read", "x", "0"], "'x' is not a decimal or 0x hexadecimal number"),
            (["read", "01", "0"], "'01' has a leading zero"),
            (["read", "2147483648", "0"], "'2147483648' is not a decimal or 0x hexadecimal number"),
            (["read", "0", "-1"], "-1"),
            (["read", "0", "0x"], "'0x' is not a hexadecimal number"),
            (["read", "0", "0", "1e3"], "'1e3'"),
            (["read", "0", " 5"], "' 5'"),
            (["read", "0", "0x80000000"], "'0x80000000'"),
            (["read", "0", "0", "0"], "'0' is not a decimal or 0x hexadecimal number from 1 to 65536"),
            (["read", "0", "0", "65537"], "65537"),
            (["read", "0", "0x7FFFFFFF", "2"], "2 registers from offset 0x7FFFFFFF pass the last offset"),
            (["read", "0", "0", "1", "2"], "'2' is one word too many; usage: read CARD OFFSET [COUNT]"),
            (["write", "0", "0"], "VALUE is required"),
            (["write", "0", "0", "123456789"], "'123456789' is above FF: registers hold one byte"),
            (["write", "0", "0", "1", "g"], "'g'"),
            (["write", "0", "0", "0x"], "'0x'"),
            (["write", "0", "0", "$12"], "'$12'"),
            (["write", "0", "0x7FFFFFFF", "1", "2"], "pass the last offset"),
            (["write", "--mask", "ff", "0", "0", "1"], "--mask needs --verify"),
            (["write", "--verify", "--mask", "fffffffff", "0", "0", "1"], "'fffffffff'"),
            (["dump", "0", "0", "0"], "'0'"),
            (["dump", "0", "0x7FFFFFF0", "17"], "pass the last offset"),
            (["watch", "0", "0", "--interval", "x"], "'x' is not a decimal or 0x hexadecimal number"),
            (["watch", "0", "0", "--interval", "86400001"], "86400001"),
            (["list", "--bogus"], "--bogus"),
            (["run", "a", "b"], "'b' is one word too many; usage: run [FILE]"),
            (["serve", "x"], "'x' is one word too many; usage: serve [--read-only]"),
            (["help", "read", "x"], "'x' is one word too many; usage: help [SUBCOMMAND]"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                driver = self.scripted()
                result = run(args, driver.env)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn(message, text(result.stderr))
                self.assertIn("Run with --help", text(result.stderr))
                self.assertEqual(driver.accesses(), [])


class TestRun(CliCase):
    """Batch scripts, in one process against the simulated cards."""

    PASSING = textwrap.dedent("""\
        # Set up the PIO card and check what stuck.
        write 0 0x10 a5 5A 0x3c
        read 0 0x10 3
        expect 0 0x11 5a
          expect 0 2 12     # read-only: the write below is ignored
        write 0 2 ff
        expect 0 2 12
        expect 0 0x10 a0 F0
        sleep 1
        read 0 0x12 --json
        write --verify 0 0 77
        write 0 2 13 --verify --mask=0F # read-only: the low bits differ
        """)

    def script(self, content, name="bench.txt"):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, name)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
        return path

    def test_scripts(self):
        failing_line = self.PASSING.replace("expect 0 0x10 a0 F0", "expect 0 0x10 b0 F0")
        rows = [
            # script, stdout, stderr after "FILE:", exit status
            (self.PASSING.rsplit("write --verify", 1)[0], 'a5 5a 3c\n{"card":0,"offset":18,"width":8,"values":[60]}\n',
             "", 0),
            (self.PASSING, 'a5 5a 3c\n{"card":0,"offset":18,"width":8,"values":[60]}\n',
             "12: write card 0 offset 0x02: wrote 0x13, read back 0x12 (mask 0x0F)", 1),
            (failing_line, "a5 5a 3c\n", "8: expect card 0 offset 0x10: read 0xA5, expected 0xB0 (mask 0xF0)", 1),
            ("read 0 0\nread 0 5\nread 0 1\n", "00\n--\n", "2: read card 0 offset 0x05: Input/output error (EIO, 5)",
             1),
            ("expect 0 0x14 0\n", "", "1: read card 0 offset 0x14: Invalid argument (EINVAL, 22)" + SIZE_20, 1),
            ("write 0 0x13 1 2\nread 0 0x13\n", "",
             "1: write card 0 offset 0x14: Invalid argument (EINVAL, 22)" + SIZE_20, 1),
            ("write 0 0x13 1\r\nread 0 0x13\r\n", "01\n", "", 0),
            ("", "", "", 0),
            ("# only a comment\n\n   \n", "", "", 0),
            ("read 0 1", "ff\n", "", 0),
        ]
        for content, stdout, stderr, code in rows:
            with self.subTest(script=content):
                path = self.script(content)
                self.check(run(["run", path], sim_env()), stdout, f"cardlnk: {path}:{stderr}\n" if stderr else "", code)

    def test_script_that_does_not_parse_sends_nothing(self):
        rows = [
            # script, stderr after "FILE:"
            ("write 0 0 1\nread 0 0 zz\n", "2: COUNT: 'zz' is not a decimal or 0x hexadecimal number from 1 to 65536"),
            ("write 0 0 1\nwrite 0 0\n", "2: VALUE is required; usage: write CARD OFFSET VALUE[:MASK]... [--verify] [--width BITS]"),
            ("read 0 0\n\nfoo 1 2\n", "3: unknown command 'foo'; a line holds read, write, expect, wait, sleep or a # comment"),
            ("expect 0 0 1 2 3\n", "1: '3' is one word too many; usage: expect CARD OFFSET VALUE[:MASK] [--width BITS]"),
            ("write x 0 zz\n", "1: CARD: 'x' is not a decimal or 0x hexadecimal number from 0 to 2147483647"),
            ("write 0 0 1 0xFF 1g\n", "1: VALUE: '1g' is not a hexadecimal number from 0 to FF"),
            ("expect 0 0 100000000\n", "1: VALUE: '100000000' is above FF: registers hold one byte "
                                        "(values and masks are hexadecimal)"),
            ("sleep -1\n", "1: MS: '-1' is not a decimal or 0x hexadecimal number from 0 to 86400000"),
            ("sleep\n", "1: MS is required; usage: sleep MS"),
            ("write --mask ff 0 0 1\n", "1: --mask needs --verify"),
            ("write --verify 0 0 1 --mask\n", "1: --mask needs a value"),
            ("read --verify 0 0\n", "1: unknown option '--verify' for read"),
            ("read 0 0x7FFFFFFF 2\n", "1: 2 registers from offset 0x7FFFFFFF pass the last offset 0x7FFFFFFF"),
            (b"read 0 0\nread 0\x00 0\n", "2: zero byte in line"),
            ("list\n", "1: unknown command 'list'; a line holds read, write, expect, wait, sleep or a # comment"),
        ]
        for content, stderr in rows:
            with self.subTest(script=content):
                driver = self.scripted()
                path = self.script(content)
                self.check(run(["run", path], driver.env), "", f"cardlnk: {path}:{stderr}\n", 2)
                self.assertEqual(driver.accesses(), [])

    def test_script_stops_at_the_failing_line(self):
        driver = self.scripted(fail="7:110")
        path = self.script("write 0 6 1\nwrite 0 7 2\nwrite 0 8 3\n")
        self.check(run(["run", path], driver.env), "",
                   f"cardlnk: {path}:2: write card 0 offset 0x07: Connection timed out (ETIMEDOUT, 110)\n", 1)
        self.assertEqual(driver.accesses(), ["RelOutPortB 0 6 1", "RelOutPortB 0 7 2"])

    def test_standard_input(self):
        for args in (["run"], ["run", "-"]):
            with self.subTest(args=args):
                self.check(run(args, sim_env(), stdin=b"write 0 9 42\nread 0 9\nexpect 0 9 43\n"), "42\n",
                           "cardlnk: <stdin>:3: expect card 0 offset 0x09: read 0x42, expected 0x43 (mask 0xFF)\n", 1)

    def test_files_that_are_no_scripts(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        fifo = os.path.join(folder.name, "fifo")
        os.mkfifo(fifo)
        big = os.path.join(folder.name, "big")
        with open(big, "wb") as f:
            f.write(b"#" * ((64 << 20) + 1))
        rows = [
            ("/nonexistent/script", "/nonexistent/script: No such file or directory"),
            (folder.name, f"{folder.name}: Is a directory"),
            ("/dev/zero", "/dev/zero:1: zero byte in line"),
            (big, f"{big}: larger than 64 MiB"),
        ]
        for path, stderr in rows:
            with self.subTest(path=path):
                driver = self.scripted()
                self.check(run(["run", path], driver.env), "", "cardlnk: " + stderr + "\n", 2)
                self.assertEqual(driver.accesses(), [])
        # A FIFO is read to its end like a file.
        with subprocess.Popen([CARDLNK, "run", fifo], env=sim_env(), stdout=subprocess.PIPE) as tool:
            with open(fifo, "w", encoding="ascii") as writer:
                writer.write("read 0 1\n")
            self.assertEqual(tool.communicate(timeout=30)[0], b"ff\n")
            self.assertEqual(tool.returncode, 0)


class TestWatch(CliCase):
    """watch polls until Ctrl-C (SIGINT) and ends with exit status 0."""

    LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}((?: (?:[0-9a-f]{2,}|--))+)$")

    def watch(self, env, args, seconds=0.5, code=0):
        with subprocess.Popen([CARDLNK, "watch", *args], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as tool:
            # The first line comes once watch waits for Ctrl-C: a slow start
            # (a loaded machine, a sanitizer build) cannot take the signal.
            first = tool.stdout.readline()
            time.sleep(seconds)
            tool.send_signal(signal.SIGINT)
            out, err = tool.communicate(timeout=30)
            out = first + out
        self.assertEqual(tool.returncode, code, err)
        values = []
        for line in text(out).splitlines():
            match = self.LINE.match(line)
            self.assertIsNotNone(match, line)
            values.append(match.group(1).split())
        return values, text(err)

    def test_changes(self):
        # Each register counts up every 4 reads: 2 registers, so every 2 polls.
        driver = self.scripted(tick=4)
        values, err = self.watch(driver.env, ["0", "0x10", "2", "--interval", "10"])
        self.assertEqual(err, "")
        self.assertGreaterEqual(len(values), 3)
        self.assertEqual(values[0], ["10", "11"])
        for before, after in zip(values, values[1:]):
            self.assertNotEqual(before, after)  # one line per change, none without

    def test_no_change_prints_one_line(self):
        values, err = self.watch(sim_env(), ["0", "0", "4", "--interval", "5"])
        self.assertEqual((values, err), ([["00", "ff", "12", "41"]], ""))

    def test_failing_register(self):
        # A failed register fails the watch, as it fails a read.
        values, err = self.watch(sim_env(), ["0", "4", "2", "--interval", "5"], seconds=0.3, code=1)
        self.assertEqual(values, [["42", "--"]])
        self.assertEqual(err, EIO_AT_5)  # named once, not once a poll

    def test_sigint_during_a_long_interval(self):
        start = time.monotonic()
        values, _ = self.watch(sim_env(), ["0", "0", "--interval", "86400000"], seconds=0.3)
        self.assertEqual(values, [["00"]])
        self.assertLess(time.monotonic() - start, 20)


class TestHelp(CliCase):
    def test_help_everywhere(self):
        for sub in ([], ["list"], ["read"], ["write"], ["dump"], ["watch"], ["run"]):
            with self.subTest(sub=sub):
                driver = self.scripted()
                result = run([*sub, "--help"], driver.env)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertIn("Usage:", text(result.stdout))
                self.assertEqual(driver.accesses(), [])

    def test_version(self):
        self.check(run(["--version"], base_env()), "cardlnk 1.2.0\n", "", 0)

    def test_manual_page(self):
        env = dict(base_env(), LC_ALL="C.UTF-8", MANWIDTH="80")
        result = subprocess.run(["man", "--warnings", "-l", MANUAL], env=env, capture_output=True,
                                timeout=60, check=False)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(text(result.stderr), "")
        for section in ("SYNOPSIS", "EXAMPLES", "EXIT STATUS", "ENVIRONMENT"):
            self.assertIn(section, text(result.stdout))


class TestCompletion(CliCase):
    """The bash completion, called as bash calls it."""

    def complete(self, words, env):
        line = " ".join(words)
        script = (f"source {COMPLETION}\n"
                  f"COMP_WORDS=({' '.join(repr(w) if w else repr('') for w in words)})\n"
                  f"COMP_CWORD={len(words) - 1}\nCOMP_LINE={line!r}\nCOMP_POINT={len(line)}\n"
                  "_cardlnk cardlnk \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                  "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
        env = dict(env, PATH=os.path.dirname(CARDLNK) + ":" + os.environ.get("PATH", ""))
        result = subprocess.run(["bash", "--norc", "-c", script], env=env, capture_output=True,
                                timeout=30, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        return sorted(line for line in text(result.stdout).splitlines() if line)

    def test_words(self):
        rows = [
            (["cardlnk", ""], ["dump", "expect", "help", "list", "map", "read", "regs", "run", "serve", "wait",
                               "watch", "write"]),
            (["cardlnk", "re"], ["read", "regs"]),
            (["cardlnk", "-"], ["--help", "--host", "--map", "--version"]),
            (["cardlnk", "--host", "rack3", "re"], ["read", "regs"]),
            (["cardlnk", "serve", "-"], ["--help", "--read-only"]),
            (["cardlnk", "list", "-"], ["--help", "--json"]),
            (["cardlnk", "write", "--"], ["--help", "--verify", "--width"]),  # --mask is deprecated
            (["cardlnk", "watch", "--"], ["--count", "--every", "--force", "--format", "--help", "--interval",
                                          "--timeout", "--width"]),
            (["cardlnk", "read", ""], ["0 -- DID:10EE7024 Bench PIO card", "1 -- <Error 13>",
                                       "2 -- DID:000E Card without registers"]),  # the cards the driver lists
            (["cardlnk", "dump", "1"], ["1"]),
            (["cardlnk", "read", "0", ""], []),
        ]
        for words, expected in rows:
            with self.subTest(words=words):
                self.assertEqual(self.complete(words, sim_env()), expected)

    def test_verbs_are_those_of_help(self):
        # Both come from the tool's table of verbs: what help lists is what completion offers.
        listed = text(run(["--help"], base_env()).stdout).split("Subcommands:\n", 1)[1].split("\n\n", 1)[0]
        verbs = sorted(line.split()[0] for line in listed.splitlines())
        self.assertEqual(self.complete(["cardlnk", ""], sim_env()), verbs)
        self.assertEqual(self.complete(["cardlnk", "help", ""], sim_env()), [v for v in verbs if v != "help"])
        for verb in verbs:
            with self.subTest(verb=verb):
                self.assertEqual(run([verb, "--help"], base_env()).returncode, 0)
        # A word that no verb starts with is offered nothing; sleep is a verb of scripts alone.
        self.assertEqual(self.complete(["cardlnk", "sl"], sim_env()), [])


WIDE_INI = """\
; 32 byte registers 00 11 22 ... with one that fails and one that ignores writes;
; each run has its own, so that every row starts from these values.
[driver]
backend = sim
state = none

[card.wide]
id = 0x32
name = Wide card
registers = 32
values = 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10
fail = 0x14:EIO
read_only = 0x1a
"""


class WideCase(CliCase):
    """The card of WIDE_INI, with the library's access log of each run."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        config = os.path.join(folder.name, "wide.ini")
        with open(config, "w", encoding="ascii") as file:
            file.write(WIDE_INI)
        self.log = os.path.join(folder.name, "access.log")
        self.script = os.path.join(folder.name, "script.txt")
        self.env = sim_env(config)
        self.env["CARDLNK_LOG"] = self.log

    def calls(self):
        """The logged register accesses since the last look, without time and
        pid (dump and watch also ask for the card's identity, to find its map)."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="ascii") as log:
            lines = [" ".join(word for word in line.split() if word.startswith(("call=", "card=", "offset=",
                                                                               "width=", "count=", "done=",
                                                                               "errno=")))
                     for line in log.read().splitlines() if "call=QueryCardInfo" not in line]
        os.remove(self.log)
        return lines

    def run_script(self, lines):
        with open(self.script, "w", encoding="ascii") as file:
            file.write(lines)
        return run(["run", self.script], self.env)


def in_range(offset, width, count, done=None, errno=None):
    line = f"call=RelInPortRange card=0 offset=0x{offset:x} width={width} count={count} done={count if done is None else done}"
    return line + (f" errno={errno}" if errno else "")


def out_range(offset, width, count):
    return f"call=RelOutPortRange card=0 offset=0x{offset:x} width={width} count={count} done={count}"


class TestWidths(WideCase):
    """--width 16 and 32: little-endian compositions of the card's bytes, one range call per run of registers."""

    def test_reads(self):
        rows = [
            # args, stdout, stderr, exit status, the range calls
            (["read", "0", "0", "--width", "16"], "1100\n", "", 0, [in_range(0, 2, 1)]),
            (["read", "0", "2", "3", "-w", "16"], "3322 5544 7766\n", "", 0, [in_range(2, 2, 3)]),
            (["read", "0", "4", "2", "--width=32"], "77665544 bbaa9988\n", "", 0, [in_range(4, 4, 2)]),
            (["read", "0", "0", "4", "-w", "8"], "00 11 22 33\n", "", 0, [in_range(0, 1, 4)]),
            (["read", "0", "0x10", "4", "-w", "32"], "04030201 -- 0c0b0a09 100f0e0d\n",
             failure("read", 0, 0x14, 5, "EIO"), 1,
             [in_range(0x10, 4, 4, 1, "EIO"), in_range(0x18, 4, 2)]),
            (["read", "0", "0x12", "4", "-w", "16"], "0403 -- 0807 0a09\n",
             failure("read", 0, 0x14, 5, "EIO"), 1,
             [in_range(0x12, 2, 4, 1, "EIO"), in_range(0x16, 2, 2)]),
            (["read", "0", "0x1C", "2", "-w", "32"], "100f0e0d --\n",
             failure("read", 0, 0x20, 22, "EINVAL")[:-1] + "; card 0 has 32 registers (0x00 to 0x1F)\n", 1,
             [in_range(0x1C, 4, 2, 1, "EINVAL")]),
        ]
        for args, stdout, stderr, code, calls in rows:
            with self.subTest(args=args):
                self.check(run(args, self.env), stdout, stderr, code)
                self.assertEqual(self.calls(), calls)

    def test_json_carries_the_width(self):
        result = run(["read", "0", "0x10", "3", "--json", "-w", "32"], self.env)
        self.assertEqual(json.loads(result.stdout),
                         {"card": 0, "offset": 16, "width": 32, "values": [0x04030201, None, 0x0C0B0A09],
                          "errors": [{"offset": 0x14, "errno": 5, "name": "EIO", "message": os.strerror(5)}]})

    def test_written_wide_read_bytewise_and_back(self):
        script = """\
write 0 0 BEEF -w 16
write 0 4 12345678 9ABCDEF0 --width 32
read 0 0 12
write 0 8 01 02 03 04
read 0 8 --width 32
read 0 8 2 -w 16
"""
        self.check(self.run_script(script), "ef be 22 33 78 56 34 12 f0 de bc 9a\n04030201\n0201 0403\n", "", 0)
        # A script's write line of several values is one range, as on the command line.
        self.assertEqual(self.calls(), [out_range(0, 2, 1), out_range(4, 4, 2), in_range(0, 1, 12),
                                         out_range(8, 1, 4), in_range(8, 4, 1), in_range(8, 2, 2)])

    def test_write_of_several_values_is_one_range(self):
        self.check(run(["write", "0", "0x10", "1", "2", "3", "4", "5", "6"], self.env), "",
                   "cardlnk: write card 0 offset 0x14: Input/output error (EIO, 5)\n", 1)
        self.assertEqual(self.calls(), ["call=RelOutPortRange card=0 offset=0x10 width=1 count=6 done=4 errno=EIO"])
        self.check(run(["write", "0", "0", "1", "2", "-w", "16"], self.env), "", "", 0)
        self.assertEqual(self.calls(), [out_range(0, 2, 2)])

    def test_masked_writes_and_verify(self):
        rows = [
            # script, stdout, stderr after "FILE:LINE: ", exit status
            ("write 0 0 ABCD:FF00 -w 16\nread 0 0 -w 16\n", "ab00\n", "", 0),
            ("write 0 4 0:0000FFFF -w 32 --verify\nread 0 4 -w 32\n", "77660000\n", "", 0),
            ("write 0 8 FFFFFFFF:80000001 --verify -w 32\nread 0 8 -w 32\n", "bbaa9989\n", "", 0),
            ("expect 0 2 3322 -w 16\nexpect 0 2 0022:00FF -w 16\nexpect 0 4 77665544 -w 32\n", "", "", 0),
            ("expect 0 4 77665500 -w 32\n", "",
             "1: expect card 0 offset 0x04: read 0x77665544, expected 0x77665500 (mask 0xFFFFFFFF)", 1),
            ("wait 0 4 5544:FFFF 0 -w 16\n", "", "", 0),
            ("wait 0 4 5500 1 -w 16\n", "",
             "1: wait card 0 offset 0x04: read 0x5544 after 1 ms, waiting for 0x5500 (mask 0xFFFF)", 1),
            # The byte at 0x1A ignores writes: verify sees it at every width.
            ("write 0 0x1A 1234 --verify -w 16\n", "",
             "1: write card 0 offset 0x1A: wrote 0x1234, read back 0x120B (mask 0xFFFF)", 1),
            ("write 0 0x18 12345678:FF00FFFF --verify -w 32\nread 0 0x18 4\n", "78 56 0b 12\n", "", 0),
            ("write 0 0x18 12345678:00FFFF00 --verify -w 32\n", "",
             "1: write card 0 offset 0x18: wrote 0x0C345609, read back 0x0C0B5609 (mask 0x00FFFF00)", 1),
            ("write --verify --mask FF00 0 0x1A 1234 -w 16\n", "", "", 0),
        ]
        for script, stdout, stderr, code in rows:
            with self.subTest(script=script):
                self.check(self.run_script(script), stdout, f"cardlnk: {self.script}:{stderr}\n" if stderr else "", code)

    def test_dump_grouped_as_od(self):
        rows = [
            (["dump", "0", "-w", "16"],
             "0000  1100 3322 5544 7766  9988 bbaa ddcc ffee\n"
             "0010  0201 0403 ---- 0807  0a09 0c0b 0e0d 100f\n"
             "0020\n", failure("read", 0, 0x14, 5, "EIO"), 1,
             [in_range(0, 2, 65536, 10, "EIO"), in_range(0x16, 2, 65525, 5, "EINVAL")]),
            (["dump", "0", "8", "--width", "32"],
             "0000" + " " * 21 + "bbaa9988 ffeeddcc\n"
             "0010  04030201 --------  0c0b0a09 100f0e0d\n"
             "0020\n", failure("read", 0, 0x14, 5, "EIO"), 1,
             [in_range(8, 4, 65536, 3, "EIO"), in_range(0x18, 4, 65532, 2, "EINVAL")]),
            (["dump", "0", "0x14", "1", "-w", "32"], "0010           --------\n0018\n",
             failure("read", 0, 0x14, 5, "EIO"), 1, [in_range(0x14, 4, 1, 0, "EIO")]),
            (["dump", "0", "0x1C", "-w", "32"], "0010" + " " * 30 + "100f0e0d\n0020\n", "", 0,
             [in_range(0x1C, 4, 65536, 1, "EINVAL")]),
            (["dump", "0", "0", "2", "-w", "8"], "0000  00 11" + " " * 45 + "|..|\n0002\n", "", 0,
             [in_range(0, 1, 2)]),
        ]
        for args, stdout, stderr, code, calls in rows:
            with self.subTest(args=args):
                self.check(run(args, self.env), stdout, stderr, code)
                self.assertEqual(self.calls(), calls)

    def test_watch_reads_one_range_a_poll(self):
        result = run(["watch", "0", "8", "3", "-w", "32", "--interval", "20", "--timeout", "300"], self.env)
        self.assertEqual((result.returncode, text(result.stderr)), (0, ""))
        self.assertRegex(text(result.stdout), r"^\S+ bbaa9988 ffeeddcc 04030201\n$")
        calls = self.calls()
        self.assertGreaterEqual(len(calls), 2)
        self.assertEqual(set(calls), {in_range(8, 4, 3)})


class TestWidthRefusals(WideCase):
    """Values that do not fit the width and offsets that are no multiple of it: exit 2, nothing sent."""

    def test_command_line(self):
        rows = [
            (["write", "0", "0", "10000", "-w", "16"],
             "VALUE: '10000' is above FFFF: 16-bit registers hold two bytes (values and masks are hexadecimal)"),
            (["write", "0", "0", "1", "100000000", "-w", "32"],
             "VALUE: '100000000' is above FFFFFFFF: 32-bit registers hold four bytes"),
            (["write", "0", "0", "1FF", "--width", "8"], "VALUE: '1FF' is above FF: registers hold one byte"),
            (["write", "0", "0", "1:10000", "-w", "16"], "MASK: '10000' is above FFFF: 16-bit registers"),
            (["write", "0", "0", "1", "--verify", "--mask", "1FFFF", "-w", "16"], "MASK: '1FFFF' is above FFFF"),
            (["expect", "0", "0", "10000", "-w", "16"], "VALUE: '10000' is above FFFF"),
            (["expect", "0", "0", "1", "1FF"], "MASK: '1FF' is above FF: registers hold one byte"),
            (["wait", "0", "0", "1:100", "5"], "MASK: '100' is above FF"),
            (["read", "0", "1", "-w", "16"],
             "OFFSET: 0x01 is no multiple of 2: 16-bit registers start at multiples of 2 bytes"),
            (["dump", "0", "6", "-w", "32"],
             "OFFSET: 0x06 is no multiple of 4: 32-bit registers start at multiples of 4 bytes"),
            (["watch", "0", "2", "--width", "32"], "OFFSET: 0x02 is no multiple of 4"),
            (["write", "0", "3", "1", "-w", "16"], "OFFSET: 0x03 is no multiple of 2"),
            (["expect", "0", "3", "1", "-w", "32"], "OFFSET: 0x03 is no multiple of 4"),
            (["read", "0", "0", "-w", "64"], "'64' is no access width: 8, 16 or 32 bits"),
            (["read", "0", "0", "-w", "2"], "'2' is no access width: 8, 16 or 32 bits"),
            (["dump", "0", "0x7FFFFFF0", "5", "-w", "32"],
             "5 registers from offset 0x7FFFFFF0 pass the last offset 0x7FFFFFFF"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                result = run(args, self.env)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertIn(message, text(result.stderr))
                self.assertEqual(self.calls(), [])

    def test_scripts(self):
        rows = [
            ("write 0 0 1\nwrite 0 0 10000 -w 16\n",
             "2: VALUE: '10000' is above FFFF: 16-bit registers hold two bytes (values and masks are hexadecimal)"),
            ("write 0 0 1\nwrite 0 2 1 -w 32\n",
             "2: OFFSET: 0x02 is no multiple of 4: 32-bit registers start at multiples of 4 bytes"),
            ("read 0 0 -w 12\n", "1: BITS: '12' is no access width: 8, 16 or 32 bits"),
            ("expect 0 0 100\n", "1: VALUE: '100' is above FF: registers hold one byte (values and masks are "
             "hexadecimal)"),
            ("sleep 5 --width 16\n", "1: unknown option '--width' for sleep"),
        ]
        for script, stderr in rows:
            with self.subTest(script=script):
                self.check(self.run_script(script), "", f"cardlnk: {self.script}:{stderr}\n", 2)
                self.assertEqual(self.calls(), [])

    def test_library_without_ranges(self):
        # A replacement library with the four byte functions alone: bytes as
        # before, one call a register; wider accesses cannot be made there.
        driver = self.scripted()
        self.check(run(["read", "0", "4", "3"], driver.env), "04 05 06\n", "", 0)
        self.assertEqual(driver.accesses(), ["RelInPortB 0 4", "RelInPortB 0 5", "RelInPortB 0 6"])
        self.check(run(["read", "0", "4", "-w", "16"], driver.env), "--\n",
                   failure("read", 0, 4, 95, "EOPNOTSUPP"), 1)


if __name__ == "__main__":
    suite = sys.argv[1]
    sys.argv[1:] = [f"Test{suite}"]
    unittest.main(verbosity=2)
