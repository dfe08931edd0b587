#!/usr/bin/env python3
"""cardlnk's number rule, masked writes and waiting, run as a program.

Offsets, values and masks are hexadecimal; card numbers, counts and times are
decimal; 0x is allowed in all; a value or mask above FF is refused. Uses the
helpers and environment of test_cli.py. Usage: test_numbers_cli.py SUITE.
"""
import sys
import textwrap
import unittest

from test_cli import CliCase, TestRun, failure, run, sim_env, text

BYTE = "is above FF: registers hold one byte (values and masks are hexadecimal)"
LEADING = "has a leading zero, which means neither octal nor hexadecimal"


class Scripts(CliCase):
    script = TestRun.script  # a script file of the test's own


class TestRule(Scripts):
    """The rule per argument kind: the driver calls it makes, or a usage error that sends nothing."""

    def test_arguments(self):
        rows = [
            # args, driver calls, or the usage message
            # OFFSET: hexadecimal, 0x optional, leading zeros plain
            (["read", "0", "10"], ["RelInPortB 0 16"]),
            (["read", "0", "0x10"], ["RelInPortB 0 16"]),
            (["read", "0", "0X1f"], ["RelInPortB 0 31"]),
            (["read", "0", "010"], ["RelInPortB 0 16"]),
            (["read", "0", "g"], "'g' is not a hexadecimal number from 0 to 7FFFFFFF"),
            (["read", "0", "80000000"], "'80000000' is not a hexadecimal number"),
            # CARD: decimal, 0x allowed, no leading zero
            (["read", "10", "0"], ["RelInPortB 10 0"]),
            (["read", "0x10", "0"], ["RelInPortB 16 0"]),
            (["read", "010", "0"], f"'010' {LEADING}: write 0x10 or 10"),
            (["read", "a", "0"], "'a' is not a decimal or 0x hexadecimal number from 0 to 2147483647"),
            # COUNT: decimal, 0x allowed, no leading zero
            (["read", "0", "1e", "2"], ["RelInPortB 0 30", "RelInPortB 0 31"]),
            (["read", "0", "0", "0x2"], ["RelInPortB 0 0", "RelInPortB 0 1"]),
            (["dump", "0", "0", "02"], f"'02' {LEADING}: write 0x2 or 2"),
            (["dump", "0", "0", "1f"], "'1f' is not a decimal or 0x hexadecimal number from 1 to 65536"),
            # VALUE: hexadecimal, one byte
            (["write", "0", "0", "10"], ["RelOutPortB 0 0 16"]),
            (["write", "0", "0", "0x10"], ["RelOutPortB 0 0 16"]),
            (["write", "0", "0", "0010"], ["RelOutPortB 0 0 16"]),
            (["write", "0", "0", "FF"], ["RelOutPortB 0 0 255"]),
            (["write", "0", "0", "255"], f"'255' {BYTE}"),
            (["write", "0", "0", "0x100"], f"'0x100' {BYTE}"),
            (["write", "0", "0", "1", "100"], f"'100' {BYTE}"),
            # MASK: hexadecimal, one byte, in --mask and VALUE:MASK
            (["write", "--verify", "--mask", "100", "0", "4", "55"], f"'100' {BYTE}"),
            (["write", "--verify", "--mask", "0x0F", "0", "4", "55"], ["RelOutPortB 0 4 85", "RelInPortB 0 4"]),
            (["write", "0", "4", "1:1FF"], f"MASK: '1FF' {BYTE}"),
            (["write", "0", "4", "1:"], "MASK: '' is not a hexadecimal number from 0 to FF"),
            (["write", "0", "4", "100:1"], f"'100' {BYTE}"),
            # MS: decimal, 0x allowed, no leading zero
            (["watch", "0", "0", "--interval", "010"], f"'010' {LEADING}: write 0x10 or 10"),
            (["watch", "0", "0", "--interval", "1f"], "'1f' is not a decimal or 0x hexadecimal number"),
        ]
        for args, expected in rows:
            with self.subTest(args=args):
                driver = self.scripted(registers=64, cards=32)
                result = run(args, driver.env)
                if isinstance(expected, list):
                    self.assertEqual((result.returncode, text(result.stderr)), (0, ""))
                    self.assertEqual(driver.accesses(), expected)
                else:
                    self.assertEqual((result.returncode, result.stdout), (2, b""))
                    self.assertIn(expected, text(result.stderr))
                    # A word that may be a register's name asks for the card's map: no register access.
                    self.assertEqual(driver.accesses(), [])

    def test_scripts(self):
        rows = [
            # line, driver calls, or the message after "FILE:1: "
            ("read 0 10", ["RelInPortB 0 16"]),
            ("read 0x10 0 2", ["RelInPortB 16 0", "RelInPortB 16 1"]),
            ("write 0 10 0x20", ["RelOutPortB 0 16 32"]),
            ("expect 0 1f 1f 0F", ["RelInPortB 0 31"]),
            ("sleep 0x0", []),
            ("write 0 10 255", f"VALUE: '255' {BYTE}"),
            ("write 0 10 1:100", f"MASK: '100' {BYTE}"),
            ("write --verify --mask=100 0 10 1", f"MASK: '100' {BYTE}"),
            ("expect 0 0 100", f"VALUE: '100' {BYTE}"),
            ("expect 0 0 1 1FF", f"MASK: '1FF' {BYTE}"),
            ("wait 0 0 1:100 5", f"MASK: '100' {BYTE}"),
            ("read 010 0", f"CARD: '010' {LEADING}: write 0x10 or 10"),
            ("read 0 0 010", f"COUNT: '010' {LEADING}: write 0x10 or 10"),
            ("sleep 010", f"MS: '010' {LEADING}: write 0x10 or 10"),
            ("wait 0 0 1 010", f"MS: '010' {LEADING}: write 0x10 or 10"),
            ("read 0 x", "OFFSET: 'x' is not a hexadecimal number from 0 to 7FFFFFFF"),
        ]
        for line, expected in rows:
            with self.subTest(line=line):
                driver = self.scripted(registers=64, cards=32)
                path = self.script(line + "\n")
                result = run(["run", path], driver.env)
                if isinstance(expected, list):
                    self.assertEqual((result.returncode, text(result.stderr)), (0, ""))
                    self.assertEqual(driver.accesses(), expected)
                else:
                    self.check(result, "", f"cardlnk: {path}:1: {expected}\n", 2)
                    self.assertEqual(driver.accesses(), [])

    def test_control_bytes_in_messages_are_escaped(self):
        result = run(["run", "-"], sim_env(), stdin=b"write 0 4 5\x1b[2J\nfoo\x9b 1\n")
        self.assertEqual(text(result.stderr), "cardlnk: <stdin>:1: VALUE: '5\\x1b[2J' is not a hexadecimal number "
                                              "from 0 to FF\n")
        result = run(["run", "-"], sim_env(), stdin=b"foo\x9b 1\n")
        self.assertIn("unknown command 'foo\\x9b'", text(result.stderr))


class TestMasked(Scripts):
    """VALUE:MASK reads the register, then writes (old & ~MASK) | (VALUE & MASK)."""

    def test_scripted_driver(self):
        # Register 4 holds 0x04, register 5 0x05.
        rows = [
            # args, driver calls, stderr, exit status
            (["0", "4", "08:08"], ["RelInPortB 0 4", "RelOutPortB 0 4 12"], "", 0),
            (["0", "4", "00:04"], ["RelInPortB 0 4", "RelOutPortB 0 4 0"], "", 0),
            (["0", "4", "F0:0F"], ["RelInPortB 0 4", "RelOutPortB 0 4 0"], "", 0),  # bits outside the mask
            (["0", "4", "0:0"], ["RelInPortB 0 4"], "", 0),  # no bit to change: nothing written
            (["0", "4", "5A:FF"], ["RelOutPortB 0 4 90"], "", 0),  # the whole byte: nothing to keep
            (["0", "4", "01:01", "F0"], ["RelInPortB 0 4", "RelOutPortB 0 4 5", "RelOutPortB 0 5 240"], "", 0),
            (["--verify", "0", "4", "80:80"], ["RelInPortB 0 4", "RelOutPortB 0 4 132", "RelInPortB 0 4"], "", 0),
        ]
        for args, calls, stderr, code in rows:
            with self.subTest(args=args):
                driver = self.scripted()
                self.check(run(["write", *args], driver.env), "", stderr, code)
                self.assertEqual(driver.accesses(), calls)
                driver = self.scripted()
                path = self.script("write " + " ".join(args) + "\n")
                self.check(run(["run", path], driver.env), "", stderr, code)
                self.assertEqual(driver.accesses(), calls)

    def test_failed_read_writes_nothing(self):
        driver = self.scripted(fail="4:5")
        self.check(run(["write", "0", "3", "1", "08:08", "1"], driver.env), "", failure("read", 0, 4, 5, "EIO"), 1)
        self.assertEqual(driver.accesses(), ["RelOutPortB 0 3 1", "RelInPortB 0 4"])
        driver = self.scripted(fail="4:5")
        path = self.script("write 0 3 1\nwrite 0 4 08:08\nwrite 0 5 1\n")
        self.check(run(["run", path], driver.env), "", f"cardlnk: {path}:2:{failure('read', 0, 4, 5, 'EIO')[8:]}", 1)
        self.assertEqual(driver.accesses(), ["RelOutPortB 0 3 1", "RelInPortB 0 4"])

    def test_simulated_cards(self):
        # Register 3 holds 0x41; register 2 is read-only; register 5 fails with EIO.
        script = textwrap.dedent("""\
            write 0 3 80:80
            read 0 3
            write 0 3 00:41
            read 0 3
            write 0 3 3C:0F
            read 0 3
            write 0 2 01:01
            read 0 2
            write 0 5 01:01
            """)
        path = self.script(script)
        # One masked write of the library: its failure is the write's.
        self.check(run(["run", path], sim_env()), "c1\n80\n8c\n12\n",
                   f"cardlnk: {path}:9:{failure('write', 0, 5, 5, 'EIO')[8:]}", 1)


class TestWait(Scripts):
    """wait CARD OFFSET VALUE[:MASK] TIMEOUT_MS in scripts."""

    def test_wait(self):
        rows = [
            # script, stdout, stderr after "FILE:", exit status
            ("write 0 10 08\nwait 0 10 08:08 1000\nread 0 10\n", "08\n", "", 0),
            ("wait 0 1 FF 0\n", "", "", 0),
            ("read 0 0\nwait 0 0 80:80 50\nread 0 1\n", "00\n",
             "2: wait card 0 offset 0x00: read 0x00 after 50 ms, waiting for 0x80 (mask 0x80)", 1),
            ("write 0 3 41\nwait 0 3 42 0\n", "", "2: wait card 0 offset 0x03: read 0x41 after 0 ms, waiting "
                                                 "for 0x42 (mask 0xFF)", 1),
            ("wait 0 5 0 1000\n", "", "1:" + failure("read", 0, 5, 5, "EIO")[8:-1], 1),
            ("wait 0 0 1\n", "", "1: TIMEOUT_MS is required; usage: wait CARD OFFSET VALUE[:MASK] TIMEOUT_MS [--width BITS]", 2),
        ]
        for script, stdout, stderr, code in rows:
            with self.subTest(script=script):
                path = self.script(script)
                self.check(run(["run", path], sim_env()), stdout, f"cardlnk: {path}:{stderr}\n" if stderr else "", code)

    def test_polls_until_the_bits_match(self):
        # Every read counts the register up: 0x10 reads 10, 11, 12, 13.
        driver = self.scripted(tick=1)
        path = self.script("wait 0 10 03:03 5000\n")
        self.check(run(["run", path], driver.env), "", "", 0)
        self.assertEqual(driver.accesses(), ["RelInPortB 0 16"] * 4)


class TestMaskSyntax(Scripts):
    """VALUE:MASK everywhere a mask is given, alike on the command line and in scripts; the forms that
    1.1.0 took (expect's MASK word, write's --mask) still work."""

    def both(self, words, env_of):
        """The command line's and a script's results for the same words, with the driver's calls."""
        driver = env_of()
        line = run(words, driver.env)
        line_calls = driver.accesses()
        driver = env_of()
        path = self.script(" ".join(words) + "\n")
        script = run(["run", path], driver.env)
        return (line, line_calls), (script, driver.accesses(), path)

    def test_expect(self):
        # Register 4 of the scripted card holds 0x04.
        miss = "expect card 0 offset 0x04: read 0x04, expected 0x80 (mask 0x80)"
        twice = "MASK: given twice, as VALUE:MASK and as a word of its own"
        rows = [
            # words, message (empty for success), exit status
            (["expect", "0", "4", "04"], "", 0),
            (["expect", "0", "4", "84:04"], "", 0),
            (["expect", "0", "4", "80:80"], miss, 1),
            (["expect", "0", "4", "84", "04"], "", 0),  # deprecated: the mask as a word of its own
            (["expect", "0", "4", "80", "80"], miss, 1),
            (["expect", "0", "4", "84:04", "04"], twice, 2),
            (["expect", "0", "4", "80:100"], f"'100' {BYTE}", 2),
        ]
        for words, message, code in rows:
            with self.subTest(words=words):
                (line, line_calls), (script, script_calls, path) = self.both(words, self.scripted)
                calls = [] if code == 2 else ["RelInPortB 0 4"]
                self.assertEqual((line.returncode, line_calls), (code, calls))
                self.assertEqual((script.returncode, script_calls), (code, calls))
                self.assertEqual(text(line.stdout) + text(script.stdout), "")
                if code == 2:
                    self.assertIn(message, text(line.stderr))
                    self.assertIn(f"{path}:1: ", text(script.stderr))
                    self.assertIn(message, text(script.stderr))
                else:
                    self.assertEqual(text(line.stderr), f"cardlnk: {message}\n" if message else "")
                    self.assertEqual(text(script.stderr), f"cardlnk: {path}:1: {message}\n" if message else "")

    def test_write_verify_compares_the_bits_of_the_mask(self):
        # Every read counts the register up: the bit outside FE that changes is not compared.
        differs = "write card 0 offset 0x10: wrote 0xA4, read back 0xA5 (mask 0xFF)"
        rows = [
            # words, message (empty for success), exit status
            (["write", "--verify", "0", "10", "a4:fe"], "", 0),
            (["write", "--verify", "0", "10", "a4:fe", "--mask", "ff"], differs, 1),  # deprecated --mask wins
            (["write", "--verify", "--mask", "fe", "0", "10", "a4:fe"], "", 0),
        ]
        for words, message, code in rows:
            with self.subTest(words=words):
                (line, line_calls), (script, script_calls, path) = self.both(
                    words, lambda: self.scripted(tick=1))
                calls = ["RelInPortB 0 16", "RelOutPortB 0 16 164", "RelInPortB 0 16"]
                self.assertEqual((line.returncode, line_calls), (code, calls))
                self.assertEqual((script.returncode, script_calls), (code, calls))
                self.assertEqual(text(line.stderr), f"cardlnk: {message}\n" if message else "")
                self.assertEqual(text(script.stderr), f"cardlnk: {path}:1: {message}\n" if message else "")

    def test_wait_on_the_command_line(self):
        rows = [
            (["wait", "0", "3", "41:ff", "0"], "", 0),
            (["wait", "0", "3", "01:01", "0"], "", 0),
            (["wait", "0", "0", "80:80", "20"],
             "cardlnk: wait card 0 offset 0x00: read 0x00 after 20 ms, waiting for 0x80 (mask 0x80)\n", 1),
            (["wait", "0", "0", "80:80"], "TIMEOUT_MS is required", 2),
        ]
        for words, stderr, code in rows:
            with self.subTest(words=words):
                result = run(words, sim_env())
                self.assertEqual(result.returncode, code)
                if code == 2:
                    self.assertIn(stderr, text(result.stderr))
                else:
                    self.assertEqual(text(result.stderr), stderr)


if __name__ == "__main__":
    suite = sys.argv[1]
    sys.argv[1:] = [f"Test{suite}"]
    unittest.main(verbosity=2)
