#!/usr/bin/env python3
"""cardlnk says every failure: machines that gave no cards, hosts that would
reach the wrong machine, options mistyped, registers past a card's end; and
it samples registers for a plot.

Usage: test_reporting.py SUITE (one of the TestCase classes below, without
"Test"). Environment as for test_cli.py, whose helpers this file shares.
"""
import csv
import io
import json
import os
import re
import subprocess
import sys
import unittest
from datetime import datetime

from test_cli import CARDLNK, MANUAL, SCRIPTED_DIR, CliCase, failure, run, sim_env, text

SOURCE = os.environ["CLI_SOURCE"]
# A library with only the four functions of 1.1.0: no message handler.
PLAIN_DIR = SCRIPTED_DIR + "-plain"

DEAD = "113|remote rack3|ssh: connect to host rack3 port 22: Connection refused; no cards from it"
NOISE = "0|remote rack2|Warning: Permanently added 'rack2' to the list of known hosts."
BROKEN = "0||/etc/cardlnk.conf:4: registers must be a count; no cards"
STATE_NOTE = "0||XDG_RUNTIME_DIR is not set; the built-in cards are this process's own"


def machine(label, errno, name, message):
    return {"card": None, "device_id": None, "name": None,
            "error": {"errno": errno, "name": name, "message": message}, "label": label}


def card(number):
    return {"card": number, "device_id": 0x1000 + number, "name": f"Scripted card {number}", "error": None}


class TestMachineFailures(CliCase):
    """list fails, and --json says which machine, when a machine gave no cards."""

    def test_list(self):
        said = lambda line: "cardlnk: " + line.split("|", 2)[1] + (": " if line.split("|", 2)[1] else "") \
            + line.split("|", 2)[2] + "\n"  # noqa: E731
        rows = [
            # messages the library says, cards, JSON elements after the cards, exit status
            ([DEAD], 2, [machine("rack3", 113, "EHOSTUNREACH", DEAD.split("|", 2)[2])], 1),
            ([BROKEN], 0, [machine(None, 0, None, BROKEN.split("|", 2)[2])], 1),
            # A far command's stderr and a note are no failure.
            ([NOISE, STATE_NOTE], 2, [], 0),
            # One element a machine: its first word says why.
            ([DEAD, NOISE, DEAD.replace("Connection refused", "again")], 1,
             [machine("rack3", 113, "EHOSTUNREACH", DEAD.split("|", 2)[2])], 1),
        ]
        for messages, cards, machines, code in rows:
            with self.subTest(messages=messages):
                driver = self.scripted(cards=cards, messages="\n".join(messages))
                stderr = "".join(said(line) for line in messages) + ("cardlnk: no cards\n" if cards == 0 else "")
                result = run(["list", "--json"], driver.env)
                self.assertEqual((text(result.stderr), result.returncode), (stderr, code))
                listed = json.loads(result.stdout)
                self.assertEqual(listed, [card(n) for n in range(cards)] + machines)
                # Readers of 1.1.0's array: element N is card N, every element has its four keys.
                self.assertEqual([entry["card"] for entry in listed[:cards]], list(range(cards)))
                self.assertTrue(all({"card", "device_id", "name", "error"} <= set(entry) for entry in listed))
                result = run(["list"], driver.env)
                self.assertEqual((text(result.stderr), result.returncode), (stderr, code))
                self.assertEqual(len(text(result.stdout).splitlines()), cards)

    def test_messages_are_escaped(self):
        driver = self.scripted(messages="5|remote r\x1b[2J|bad\x9bline; no cards from it")
        result = run(["list"], driver.env)
        self.assertEqual(text(result.stderr), "cardlnk: remote r\\x1b[2J: bad\\xc2\\x9bline; no cards from it\n")
        listed = json.loads(run(["list", "--json"], driver.env).stdout)
        self.assertEqual(listed[-1]["label"], "r\x1b[2J")

    def test_library_without_the_handler_lists_as_before(self):
        driver = self.scripted(cards=1, messages=DEAD)
        driver.env["LD_LIBRARY_PATH"] = PLAIN_DIR
        result = run(["list", "--json"], driver.env)
        self.assertEqual((json.loads(result.stdout), result.returncode), ([card(0)], 0))
        self.assertEqual(text(result.stderr), "cardlnk: remote rack3: " + DEAD.split("|", 2)[2] + "\n")


class TestHostList(CliCase):
    """--host: lists and repeats, and hosts that would reach the wrong machine."""

    def test_refused_before_anything_is_sent(self):
        rule = "host must be a host name without blanks or a leading '-', not "
        rows = [
            (["--host", ""], rule + "''"),
            (["--host="], rule + "''"),
            (["--host", "rack1,"], rule + "''"),
            (["--host", ",rack1"], rule + "''"),
            (["--host", "rack1,,rack2"], rule + "''"),
            (["--host", "rack1", "--host", ""], rule + "''"),
            (["--host", "-oProxyCommand=x"], rule + "'-oProxyCommand=x'"),
            (["--host", "rack1,-v"], rule + "'-v'"),
            (["--host", "rack 1"], rule + "'rack 1'"),
            (["--host", "rack1\t"], rule + "'rack1\\x09'"),
            (["--host", "r" * 129], "host must be a host name of at most 128 bytes"),
            (["--host", "rack1,rack1"], "host 'rack1' is named twice"),
            (["--host", "rack1", "--host", "rack2,rack1"], "host 'rack1' is named twice"),
        ]
        for host, message in rows:
            for command in (["write", "0", "4", "a5"], ["list"]):
                with self.subTest(host=host, command=command[0]):
                    driver = self.scripted()
                    result = run([*host, *command], driver.env)
                    self.assertEqual((result.returncode, result.stdout), (2, b""))
                    self.assertTrue(text(result.stderr).startswith(f"cardlnk: --host: {message}"), result.stderr)
                    self.assertEqual(driver.calls(), [])  # not this machine's cards instead

    def test_hosts_are_joined_for_the_library(self):
        # The scripted driver says what CARDLNK_REMOTE the tool set for it.
        rows = [
            (["--host", "rack1"], "rack1"),
            (["--host", "rack1,rack2"], "rack1,rack2"),
            (["--host", "rack1", "--host", "rack2,rack3"], "rack1,rack2,rack3"),
            (["--host=rack1", "--host", "rack2"], "rack1,rack2"),
            ([], "(unset)"),
        ]
        for args, remote in rows:
            with self.subTest(args=args):
                driver = self.scripted(echo_remote=1)
                result = run([*args, "list"], driver.env)
                self.assertEqual((result.returncode, text(result.stderr)),
                                 (0, f"scripted: CARDLNK_REMOTE={remote}\n"))


class TestMessages(CliCase):
    """Messages name what is wrong, with the prefix, and the closest option."""

    def test_option_suggestions(self):
        rows = [
            (["list", "--josn"], "unknown option '--josn' for list; did you mean '--json'?"),
            (["read", "0", "0", "--jsno"], "unknown option '--jsno' for read; did you mean '--json'?"),
            (["write", "--verfy", "0", "0", "1"], "unknown option '--verfy' for write; did you mean '--verify'?"),
            (["watch", "0", "0", "--evrey", "5"], "unknown option '--evrey' for watch; did you mean '--every'?"),
            (["--hots=x", "list"], "unknown option '--hots'; did you mean '--host'?"),
            (["list", "--bogus"], "unknown option '--bogus' for list; the options of list are --help, --json"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                driver = self.scripted()
                self.check(run(args, driver.env), "", f"cardlnk: {message}\nRun with --help for more information.\n", 2)
                self.assertEqual(driver.accesses(), [])

    def test_run_of_a_missing_script(self):
        self.check(run(["run", "/nonexistent/bench.txt"], sim_env()), "",
                   "cardlnk: /nonexistent/bench.txt: No such file or directory\n", 2)

    def test_past_the_end_names_the_card_size(self):
        def size(count):
            return f"; card 0 has {count} registers (0x00 to 0x{count - 1:02X})" if count > 1 else \
                "; card 0 has 1 register (0x00)" if count == 1 else "; card 0 has no registers"

        rows = [
            # registers, args, stdout, stderr
            (20, ["read", "0", "0x14"], "--\n", failure("read", 0, 0x14, 22, "EINVAL")[:-1] + size(20) + "\n"),
            (256, ["read", "0", "0x7FFFFFFF"], "--\n",
             failure("read", 0, 0x7FFFFFFF, 22, "EINVAL")[:-1] + size(256) + "\n"),
            (1, ["read", "0", "1"], "--\n", failure("read", 0, 1, 22, "EINVAL")[:-1] + size(1) + "\n"),
            (0, ["read", "0", "0"], "--\n", failure("read", 0, 0, 22, "EINVAL")[:-1] + size(0) + "\n"),
            (4, ["write", "0", "2", "1", "2", "3"], "", failure("write", 0, 4, 22, "EINVAL")[:-1] + size(4) + "\n"),
            (4, ["expect", "0", "9", "0"], "", failure("read", 0, 9, 22, "EINVAL")[:-1] + size(4) + "\n"),
            (4, ["dump", "0", "0x10"], "", failure("read", 0, 0x10, 22, "EINVAL")[:-1] + size(4) + "\n"),
            # An EINVAL with registers answering after it is no end.
            (32, ["read", "0", "2", "3"], "02 -- 04\n", failure("read", 0, 3, 22, "EINVAL")),
        ]
        for registers, args, stdout, stderr in rows:
            with self.subTest(args=args, registers=registers):
                driver = self.scripted(registers=registers, fail="3:22" if registers == 32 else "")
                self.check(run(args, driver.env), stdout, stderr, 1)

    def test_size_costs_no_read_when_the_range_shows_it(self):
        driver = self.scripted(registers=20)
        run(["read", "0", "0x12", "3"], driver.env)
        self.assertEqual(driver.accesses(), ["RelInPortB 0 18", "RelInPortB 0 19", "RelInPortB 0 20"])

    def test_help_columns(self):
        for verb in ("list", "read", "write", "dump", "watch", "serve", "run"):
            with self.subTest(verb=verb):
                lines = text(run([verb, "--help"], sim_env()).stdout).splitlines()
                rows = [line for line in lines if line.startswith("  ")]
                self.assertTrue(rows)
                for line in rows:
                    name, _, help_text = line[2:].partition("  ")
                    self.assertTrue(help_text.strip(), line)  # names and help apart
                    self.assertEqual(line.index(help_text.strip()), 30, line)

    def test_manual_version_is_the_build_version(self):
        version = text(run(["--version"], sim_env()).stdout).split()[1]
        pages = [MANUAL, os.path.join(SOURCE, "data", "portpeek.1")]
        for page in pages:
            with self.subTest(page=page), open(page, encoding="utf-8") as source:
                self.assertIn(f'"Portpeek {version}"', source.readline())


class TestHexCase(CliCase):
    """read, dump and watch print hex digits in one case: lower, as hexdump -C."""

    def test_one_case(self):
        driver = self.scripted(registers=0x100)
        rows = [
            (["read", "0", "0xa8", "4"], "a8 a9 aa ab\n"),
            (["read", "--json", "0", "0xab"], '{"card":0,"offset":171,"width":8,"values":[171]}\n'),
            (["watch", "0", "0xfe", "2", "--count", "1"], None),
            (["dump", "0", "0xf8"], "00f0                           f8 f9 fa fb fc fd fe ff  |        ........|\n0100\n"),
        ]
        for args, stdout in rows:
            with self.subTest(args=args):
                result = run(args, driver.env)
                self.assertEqual(result.returncode, 0, result.stderr)
                if stdout is None:
                    self.assertRegex(text(result.stdout), r"^\S+ fe ff\n$")
                else:
                    self.assertEqual(text(result.stdout), stdout)


class TestDumpJson(CliCase):
    def test_dump_json(self):
        rows = [
            # settings, args, answer, exit status
            ({"registers": 3}, ["0"], {"card": 0, "offset": 0, "width": 8, "values": [0, 1, 2]}, 0),
            ({"registers": 0x14}, ["0", "0x12", "3"],
             {"card": 0, "offset": 18, "width": 8, "values": [18, 19, None],
              "errors": [{"offset": 20, "errno": 22, "name": "EINVAL", "message": "Invalid argument"}]}, 1),
            ({"fail": "1:5", "registers": 3}, ["0"],
             {"card": 0, "offset": 0, "width": 8, "values": [0, None, 2],
              "errors": [{"offset": 1, "errno": 5, "name": "EIO", "message": "Input/output error"}]}, 1),
        ]
        for settings, args, answer, code in rows:
            with self.subTest(args=args, settings=settings):
                driver = self.scripted(**settings)
                result = run(["dump", *args, "--json"], driver.env)
                self.assertEqual(result.returncode, code)
                self.assertEqual(json.loads(result.stdout), answer)


STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}"


def stamp(value):
    return datetime.strptime(value, "%Y-%m-%dT%H:%M:%S.%f")


class TestWatchRate(CliCase):
    """watch --every: a line per sample at a fixed rate, in text, csv or json."""

    def test_every_sample_is_a_line(self):
        driver = self.scripted()  # a register that never changes
        result = run(["watch", "0", "0x10", "--every", "20", "--count", "10"], driver.env)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        lines = text(result.stdout).splitlines()
        self.assertEqual(len(lines), 10)
        for line in lines:
            self.assertRegex(line, f"^{STAMP} 10$")
        times = [stamp(line.split()[0]) for line in lines]
        # At a fixed rate: the ninth interval ends about 180 ms after the first sample.
        span = (times[-1] - times[0]).total_seconds()
        self.assertGreaterEqual(span, 0.17)
        self.assertLess(span, 1.5)

    def test_formats(self):
        driver = self.scripted(fail="0x11:5")
        result = run(["watch", "0", "0x10", "2", "--every", "5", "--count", "3", "--format", "csv"], driver.env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(text(result.stderr), failure("read", 0, 0x11, 5, "EIO"))
        rows = list(csv.reader(io.StringIO(text(result.stdout))))
        self.assertEqual(rows[0], ["time", "0x10", "0x11"])
        self.assertEqual(len(rows), 4)
        for row in rows[1:]:
            self.assertRegex(row[0], f"^{STAMP}$")
            self.assertEqual(row[1:], ["16", ""])

        result = run(["watch", "0", "0x10", "2", "--every", "5", "--count", "2", "--format", "json"], driver.env)
        self.assertEqual(result.returncode, 1)
        for line in text(result.stdout).splitlines():
            sample = json.loads(line)
            self.assertEqual(list(sample), ["time", "card", "offset", "values"])
            self.assertRegex(sample["time"], f"^{STAMP}$")
            self.assertEqual((sample["card"], sample["offset"], sample["values"]), (0, 16, [16, None]))

        # Without --every, csv and json lines come on change, as text ones.
        driver = self.scripted()
        result = run(["watch", "0", "0", "--interval", "5", "--timeout", "100", "--format", "csv"], driver.env)
        self.assertEqual(len(text(result.stdout).splitlines()), 2)

    def test_failed_register_fails_the_watch(self):
        driver = self.scripted(fail="1:5")
        result = run(["watch", "0", "0", "2", "--count", "1"], driver.env)
        self.assertEqual((result.returncode, text(result.stderr)), (1, failure("read", 0, 1, 5, "EIO")))

    def test_usage(self):
        rows = [
            (["--every", "0"], "--every: 0 ms is no rate; 1 or more"),
            (["--every", "x"], "'x'"),
            (["--every", "5", "--interval", "5"], "--every and --interval: one or the other"),
            (["--format", "xml"], "--format: 'xml' is no format: text, csv or json"),
            (["--format", "CSV"], "'CSV' is no format"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                driver = self.scripted()
                result = run(["watch", "0", "0", *args], driver.env)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertTrue(text(result.stderr).startswith("cardlnk: "))
                self.assertIn(message, text(result.stderr))
                self.assertEqual(driver.accesses(), [])


if __name__ == "__main__":
    suite = sys.argv[1]
    sys.argv[1:] = [f"Test{suite}"]
    unittest.main(verbosity=2)
