#!/usr/bin/env python3
"""The operations on a card with a map, feature by feature, through every front end.

One table of cases against one fixture (a small map and a simulated card that
starts afresh for each process): dumps at each width, field writes with each
effect, expect and wait on fields, ranges over registers that a read changes,
maps that do not load. Each case runs through the command line and as a line
of a script, and the access log (CARDLNK_LOG) must hold the same calls, and the
exit status be the same; a refusal reads the same from both.
Usage: test_features.py SUITE (one of the TestCase classes below, without "Test").
Environment: CARDLNK (the program); PYTHON_MODULE_PATH and
PYTHON_MODULE_EXECUTABLE (the Python module's folder and its Python; without
them the Python column is skipped).
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from collections import namedtuple

CARDLNK = os.environ["CARDLNK"]

MAP = """\
    name = "Feature card"

    [[register]]
    name = "CTRL"
    offset = 0x00
    reset = 0x00
      [[register.field]]
      name = "MODE"
      bits = "1:0"
      enum = { SLOW = 0, FAST = 1, OFF = 2 }
      [[register.field]]
      name = "GO"
      bits = "7"

    [[register]]
    name = "STATUS"
    offset = 0x01
    access = "ro"
    read_effect = "clear"
      [[register.field]]
      name = "DONE"
      bits = "0"
      [[register.field]]
      name = "MODE"
      bits = "3:2"
      enum = { SLOW = 0, FAST = 1 }
      [[register.field]]
      name = "READY"
      bits = "7"
      enum = { BUSY = 0, READY = 1 }

    [[register]]
    name = "FLAGS"
    offset = 0x02
    reset = 0x00
      [[register.field]]
      name = "A"
      bits = "0"
      write_effect = "w1c"
      [[register.field]]
      name = "B"
      bits = "1"
      write_effect = "w1c"

    [[register]]
    name = "LATCH"
    offset = 0x03
    read_effect = "clear"
    reset = 0x00
      [[register.field]]
      name = "HIT"
      bits = "0"
      write_effect = "w1c"
      [[register.field]]
      name = "ARM"
      bits = "1"

    [[register]]
    name = "CONFIG"
    offset = 0x04
    width = 16
    reset = 0x0000
      [[register.field]]
      name = "DIV"
      bits = "11:0"
      [[register.field]]
      name = "EN"
      bits = "15"

    [[register]]
    name = "CMD"
    offset = 0x06
    access = "wo"
    reset = 0x00
      [[register.field]]
      name = "CODE"
      bits = "7:0"
      enum = { NOP = 0x00, GO = 0x5A }

    [[register]]
    name = "COUNT"
    offset = 0x08
    width = 32
    access = "ro"

    [[register]]
    name = "FIFO"
    offset = 0x0C
    width = 16
    access = "ro"
    read_effect = "modify"

    [[register]]
    name = "RUN"
    offset = 0x0E
    reset = 0x00
      [[register.field]]
      name = "RATE"
      bits = "3:0"
      [[register.field]]
      name = "MODE"
      bits = "6:4"
      [[register.field]]
      name = "KICK"
      bits = "7"
      write_effect = "w1s"

    [[register]]
    name = "ACK"
    offset = 0x0F
    reset = 0x00
      [[register.field]]
      name = "LOW"
      bits = "3:0"
      write_effect = "w1c"
      [[register.field]]
      name = "HIGH"
      bits = "7:4"
      write_effect = "w1c"
    """

CARD = """\
    [driver]
    backend = sim

    [card.feature]
    id = 0xFEA7
    name = Feature card
    registers = 16
    values = 11 80 03 00 34 12 00 00 78 56 34 12 00 00 a5 0f
    """


def range_in(offset, width, count, done, errno=None):
    line = f"call=RelInPortRange card=0 offset=0x{offset:x} width={width} count={count} done={done}"
    return line + (f" errno={errno}" if errno else "")


def byte_in(offset, value):
    return f"call=RelInPortB card=0 offset=0x{offset:x} value=0x{value:02x} result=0x{value:04x}"


def byte_out(offset, value):
    return f"call=RelOutPortB card=0 offset=0x{offset:x} value=0x{value:02x} result=0x0000"


def modify(offset, width, value, mask, old):
    digits = 2 * width
    return (f"call=RelModifyPort card=0 offset=0x{offset:x} width={width} value=0x{value:0{digits}x} "
            f"mask=0x{mask:0{digits}x} old=0x{old:0{digits}x} result=0")


# The front ends' columns: args, the command line's words after the tool's
# options; script, the same as a script's line (None: scripts do not take the
# verb); python, the same as a call of the Python module on `card`, run by
# run_python (None: the module has no such call, as expect and watch). Then
# log, the access log's calls; code, the exit status (Python: 0, 1 for an
# operation that failed, 2 for a refusal); map, which of the fixture's maps
# the card takes.
Case = namedtuple("Case", "name args script log code map python", defaults=("feature", None))

CASES = [
    # dump at each width, in ranges between the registers the map keeps from a read
    Case("dump bytes", ["dump", "0"], None,
         [range_in(0, 1, 1, 1), range_in(2, 1, 1, 1), range_in(4, 1, 2, 2), range_in(7, 1, 5, 5),
          range_in(0xE, 1, 65522, 2, "EINVAL")], 0, python='card.dump(0)'),
    Case("dump 16-bit", ["dump", "0", "-w", "16"], None,
         [range_in(4, 2, 1, 1), range_in(8, 2, 2, 2), range_in(0xE, 2, 65529, 1, "EINVAL")], 0,
         python='card.dump(0, width=16)'),
    Case("dump 32-bit", ["dump", "0", "--width", "32"], None,
         [range_in(8, 4, 1, 1), range_in(0x10, 4, 65532, 0, "EINVAL")], 0, python='card.dump(0, width=32)'),
    Case("dump forced", ["dump", "0", "0", "4", "--force"], None, [range_in(0, 1, 4, 4)], 0,
         python='card.dump(0, count=4, force=True)'),
    # ranges by offset over what a read changes or what cannot be read: refused, nothing sent
    Case("dump range over STATUS", ["dump", "0", "0", "4"], None, [], 2, python='card.dump(0, count=4)'),
    Case("read range over STATUS", ["read", "0", "0", "2"], "read 0 0 2", [], 2, python='card.read(0, count=2)'),
    Case("read offset of STATUS", ["read", "0", "1"], "read 0 1", [], 2, python='card.read(1)'),
    Case("read range over CMD", ["read", "0", "4", "2", "-w", "16"], "read 0 4 2 -w 16", [], 2,
         python='card.read(4, count=2, width=16)'),
    Case("watch of FIFO", ["watch", "0", "c", "-w", "16", "--count", "1"], None, [], 2),
    Case("read range forced", ["read", "0", "0", "2", "--force"], "read 0 0 2 --force", [range_in(0, 1, 2, 2)], 0,
         python='card.read(0, count=2, force=True)'),
    Case("read range of plain registers", ["read", "0", "8", "2", "-w", "16"], "read 0 8 2 -w 16",
         [range_in(8, 2, 2, 2)], 0, python='card.read(8, count=2, width=16)'),
    # a name asks for its register, whatever its read does
    Case("read STATUS by name", ["read", "0", "STATUS"], "read 0 STATUS", [byte_in(1, 0x80)], 0,
         python='card.read("STATUS")'),
    Case("read 32-bit register by name", ["read", "0", "COUNT"], "read 0 COUNT", [range_in(8, 4, 1, 1)], 0,
         python='card.read("COUNT")'),
    Case("count after a name", ["read", "0", "CTRL", "2"], "read 0 CTRL 2", [], 2, python='card.read("CTRL", count=2)'),
    # field writes: a readable register keeps the bits neither written nor of a write effect field, in one
    # masked write, and reads back the plain fields written ...
    Case("field of a plain register", ["write", "0", "CTRL:MODE=FAST"], "write 0 CTRL:MODE=FAST",
         [modify(0, 1, 0x01, 0x03, 0x11), byte_in(0, 0x11)], 0, python='card.regs["CTRL:MODE"] = "FAST"'),
    Case("field of a 16-bit register", ["write", "0", "CONFIG:EN=1"], "write 0 config:en=1",
         [modify(4, 2, 0x8000, 0x8000, 0x1234), range_in(4, 2, 1, 1)], 0, python='card.write("config:en", 1)'),
    Case("plain fields beside a w1s one are kept", ["write", "0", "RUN:RATE=9"], "write 0 run:rate=9",
         [modify(0xE, 1, 0x09, 0x8F, 0xA5), byte_in(0xE, 0x29)], 0,
         python='card.write("RUN:RATE", 9)'),
    Case("w1c field beside bits in no field", ["write", "0", "FLAGS:A=1"], "write 0 FLAGS:A=1",
         [modify(2, 1, 0x01, 0x03, 0x03)], 0,
         python='card.regs["FLAGS"] = {"A": 1}'),
    # ... one whose every bit is of an effect field is written, not read
    Case("register of w1c fields alone", ["write", "0", "ACK:LOW=5"], "write 0 ACK:LOW=5", [byte_out(0xF, 0x05)], 0,
         python='card.write("ACK:LOW", 5)'),
    # ... one with a read effect, or write-only, is written whole from its reset, never read
    Case("register cleared by reading", ["write", "0", "LATCH:ARM=1"], "write 0 LATCH:ARM=1", [byte_out(3, 0x02)], 0,
         python='card.write("LATCH:ARM", 1)'),
    Case("write-only register", ["write", "0", "CMD:CODE=GO"], "write 0 CMD:CODE=go", [byte_out(6, 0x5A)], 0,
         python='card.write("CMD:CODE", "go")'),
    Case("field of a read-only register", ["write", "0", "STATUS:DONE=1"], "write 0 STATUS:DONE=1", [], 2,
         python='card.write("STATUS:DONE", 1)'),
    Case("read-only register", ["write", "0", "COUNT", "1"], "write 0 COUNT 1", [], 2, python='card.write("COUNT", 1)'),
    Case("value wider than the register", ["write", "0", "CONFIG", "10000"], "write 0 CONFIG 10000", [], 2,
         python='card.write("CONFIG", 0x10000)'),
    Case("width the register does not have", ["read", "0", "CONFIG", "-w", "8"], "read 0 CONFIG -w 8", [], 2,
         python='card.read("CONFIG", width=8)'),
    # expect and wait on fields, by enum name or value, at every width
    Case("expect enum", ["expect", "0", "STATUS:READY=READY"], "expect 0 STATUS:READY=READY", [byte_in(1, 0x80)], 0),
    Case("expect that fails", ["expect", "0", "STATUS:MODE=FAST"], "expect 0 STATUS:MODE=FAST", [byte_in(1, 0x80)], 1),
    Case("expect 16-bit field", ["expect", "0", "CONFIG:DIV=234"], "expect 0 CONFIG:DIV=234", [range_in(4, 2, 1, 1)], 0),
    Case("wait on a field", ["wait", "0", "STATUS:READY=1", "100"], "wait 0 STATUS:READY=1 100ms",
         [byte_in(1, 0x80)], 0, python='card.wait("STATUS:READY", 1, timeout=0.1)'),
    Case("enum that does not exist", ["expect", "0", "STATUS:MODE=TURBO"], "expect 0 STATUS:MODE=TURBO", [], 2,
         python='card.wait("STATUS:MODE", "TURBO", timeout=0)'),
    Case("expect of a write-only field", ["expect", "0", "CMD:CODE=GO"], "expect 0 CMD:CODE=GO", [], 2,
         python='card.wait("CMD:CODE", "GO", timeout=0)'),
    # a map that is given and does not load fails every use of it, naming it
    Case("broken map, dump", ["dump", "0"], None, [], 2, "broken", python='card.dump()'),
    Case("broken map, read by offset", ["read", "0", "1"], "read 0 1", [], 2, "broken", python='card.read(1)'),
    Case("broken map, name", ["write", "0", "CTRL", "1"], "write 0 CTRL 1", [], 2, "broken",
         python='card.write("CTRL", 1)'),
    Case("missing map", ["read", "0", "0"], "read 0 0", [], 2, "missing", python='card.read(0)'),
    Case("FIFO as a map", ["dump", "0"], None, [], 2, "fifo", python='card.dump()'),
    Case("/dev/zero as a map", ["read", "0", "STATUS"], "read 0 STATUS", [], 2, "zero", python='card.read("STATUS")'),
    Case("oversized map", ["regs", "0"], None, [], 2, "big", python='card.regs.describe()'),
    Case("a write by offset needs no map", ["write", "0", "5", "1"], "write 0 5 1", [byte_out(5, 0x01)], 0, "broken",
         python='card.write(5, 1)'),
]


class FeatureCase(unittest.TestCase):
    """The fixture: the map files, the card's configuration, an access log."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.maps = {
            "feature": self.write("feature.regs.toml", textwrap.dedent(MAP)),
            "broken": self.write("broken.regs.toml", 'name = "Broken"\n[[register]]\nname = "A"\nofset = 1\n'),
            "missing": os.path.join(self.folder, "missing.regs.toml"),
            "fifo": os.path.join(self.folder, "fifo.regs.toml"),
            "zero": "/dev/zero",
            "big": self.write("big.regs.toml", "#" * (5 << 20)),
        }
        os.mkfifo(self.maps["fifo"])
        runtime = os.path.join(self.folder, "run")
        os.mkdir(runtime, 0o700)
        self.log = os.path.join(self.folder, "access.log")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("CARDLNK", "LD_LIBRARY_PATH", "LD_PRELOAD"))}
        self.env.update(LC_ALL="C", XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
                        HOME=self.folder, CARDLNK_LOG=self.log, CARDLNK_STATE="none",
                        CARDLNK_CONFIG=self.write("card.ini", textwrap.dedent(CARD)))

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        return path

    def calls(self):
        """The access log's calls since the last look, without their time and process."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as log:
            lines = [line[line.index("call="):] for line in log.read().splitlines()]
        os.remove(self.log)
        return lines

    def tool(self, case, args, stdin=None):
        result = subprocess.run([CARDLNK, "--map", self.maps[case.map], *args], env=self.env, input=stdin,
                                capture_output=True, timeout=30, check=False)
        return result.returncode, result.stderr.decode(), self.calls()

    # Each front end runs a case and gives its exit status, what it said and its calls.

    def run_command_line(self, case):
        return self.tool(case, case.args)

    def run_script(self, case):
        code, said, calls = self.tool(case, ["run", "-"], stdin=(case.script + "\n").encode())
        return code, said.replace("<stdin>:1: ", ""), calls

    def run_python(self, case):
        # case.python on the fixture's card 0 opened with the case's map, in a
        # process of its own (the library reads its environment once); the
        # exit status as the tool gives it: 1 for an operation that failed, 2
        # for a refusal, which is said as the tool says it, "cardlnk: WHY".
        if "PYTHON_MODULE_PATH" not in os.environ:
            raise unittest.SkipTest("no Python module in this build (a sanitizer build's cannot be loaded)")
        program = textwrap.dedent(f"""\
            import sys
            import cardlnk
            try:
                card = cardlnk.open(0, map={self.maps[case.map]!r})
                {case.python}
            except cardlnk.CardError as error:
                sys.exit(f"cardlnk: {{error}}")
            except (ValueError, TypeError, KeyError) as error:
                print(f"cardlnk: {{error.args[0]}}", file=sys.stderr)
                sys.exit(2)
            """)
        env = dict(self.env, PYTHONPATH=os.environ["PYTHON_MODULE_PATH"], PYTHONDONTWRITEBYTECODE="1")
        result = subprocess.run([os.environ.get("PYTHON_MODULE_EXECUTABLE", sys.executable), "-c", program],
                                env=env, capture_output=True, timeout=30, check=False)
        # open() asks the card's ID and name, which the tool's commands do not.
        calls = [call for call in self.calls() if not call.startswith("call=QueryCardInfo")]
        return result.returncode, result.stderr.decode(), calls


class TestFeatures(FeatureCase):
    """Every case through every front end that takes it: the same calls, status and refusal."""

    def test_cases(self):
        for case in CASES:
            said = {}
            for front, runner, given in (("command line", self.run_command_line, case.args),
                                         ("script", self.run_script, case.script),
                                         ("python", self.run_python, case.python)):
                if given is None:
                    continue
                with self.subTest(case=case.name, front=front):
                    code, message, calls = runner(case)
                    self.assertEqual((code, calls), (case.code, case.log), message)
                    if code == 2:
                        self.assertTrue(message.startswith("cardlnk: "), message)
                        said[front] = message.splitlines()[0]
            if "command line" in said and "script" in said:
                with self.subTest(case=case.name, front="both"):
                    self.assertEqual(said["command line"], said["script"])

    def test_maps_that_do_not_load_are_named(self):
        for name in ("broken", "missing", "fifo", "zero", "big"):
            with self.subTest(map=name):
                code, said, calls = self.tool(Case("", None, None, [], 2, map=name), ["dump", "0"])
                self.assertEqual((code, calls), (2, []))
                self.assertTrue(said.startswith(f"cardlnk: {self.maps[name]}"), said)
                self.assertEqual(said.count(self.maps[name]), 1, said)


if __name__ == "__main__":
    suite = sys.argv.pop(1)
    unittest.main(defaultTest="Test" + suite, verbosity=2)
