#!/usr/bin/env python3
"""cardlnk with register maps: names, fields, decoded reads, regs, dump and
watch around registers whose read changes the card, scripts, map import, --map.

Against the built-in simulated cards and the maps shipped for them (found by
device ID in the build tree), shared between the processes of one test through
a state file, with every call in the access log (CARDLNK_LOG).
Usage: test_maps_cli.py SUITE (one of the TestCase classes below, without "Test").
Environment: CARDLNK (the program), CLI_SOURCE (the source tree).
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

CARDLNK = os.environ["CARDLNK"]
SOURCE = os.environ["CLI_SOURCE"]
MAPS_DATA = os.path.join(SOURCE, "tests", "data", "maps")

RELAY, ADC = 1, 2  # built-in cards


class MapCase(unittest.TestCase):
    """Built-in cards of this test's own, an access log, and a maps folder of its own."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        runtime = os.path.join(self.folder, "run")
        os.mkdir(runtime, 0o700)
        self.log = os.path.join(self.folder, "access.log")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("CARDLNK", "LD_LIBRARY_PATH", "LD_PRELOAD"))}
        self.env.update(LC_ALL="C", XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
                        HOME=self.folder, CARDLNK_LOG=self.log)

    def run_tool(self, *args, stdin=None):
        result = subprocess.run([CARDLNK, *args], env=self.env, input=stdin, capture_output=True, timeout=30,
                                check=False)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def ok(self, *args):
        code, out, err = self.run_tool(*args)
        self.assertEqual((code, err), (0, ""), args)
        return out

    def accesses(self):
        """The register accesses of the log since the last call: (call, card, offset, value)."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as log:
            lines = log.read().splitlines()
        os.remove(self.log)
        found = []
        for line in lines:
            match = re.search(r"call=(RelInPortB|RelOutPortB|RelInPortRange|RelOutPortRange|RelModifyPort) "
                              r"card=(\d+) offset=0x([0-9a-f]+)(?: width=1)?(?: value=0x([0-9a-f]+))?", line)
            if match:
                value = int(match[4], 16) if match[4] else None
                found.append((match[1], int(match[2]), int(match[3], 16), value))
        return found

    def read_bytes(self, card):
        """The offsets of the bytes that the log's reads reached on `card` since the last call."""
        with open(self.log, encoding="utf-8") as log:
            lines = log.read().splitlines()
        os.remove(self.log)
        read = set()
        for line in lines:
            match = re.search(r"call=(RelInPortB|RelInPortRange) card=(\d+) offset=0x([0-9a-f]+)"
                              r"(?: width=(\d+) count=(\d+) done=(\d+))?", line)
            if match and int(match[2]) == card:
                offset = int(match[3], 16)
                size = int(match[4]) * int(match[6]) if match[4] else 1
                read.update(range(offset, offset + size))
        return read

    def write_map(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as file:
            file.write(textwrap.dedent(text))
        return path


class TestDecoded(MapCase):
    """regs, reads by name decoded into fields, text and JSON."""

    def test_regs(self):
        out = self.ok("regs", str(ADC))
        self.assertEqual(out.splitlines()[:3], [
            "Simulated A/D converter, 16 channels",
            "OFFSET  NAME          WIDTH  ACCESS  READ    FIELDS",
            "0x00    CONTROL       8      rw      none    CHANNEL 3:0, CONTINUOUS 4, GAIN 6:5, START 7",
        ])
        self.assertIn("0x04    RESULT        16     ro      modify  VALUE 11:0, CHANNEL 15:12", out)
        registers = json.loads(self.ok("regs", str(ADC), "--json"))
        self.assertEqual([r["name"] for r in registers][:4], ["CONTROL", "STATUS", "CAPABILITIES", "REVISION"])
        self.assertEqual([r["name"] for r in registers][-3:], ["TRIM0", "TRIM1", "TRIM2"])
        status = registers[1]
        self.assertEqual({k: status[k] for k in ("name", "offset", "width", "access", "read_effect")},
                         {"name": "STATUS", "offset": 1, "width": 8, "access": "ro", "read_effect": "clear"})
        self.assertEqual(status["fields"][3]["name"], "READY")
        self.assertEqual(status["fields"][3]["bits"], "7")
        self.assertEqual(status["fields"][3]["enum"], [{"name": "BUSY", "value": 0}, {"name": "READY", "value": 1}])

    def test_golden_reads(self):
        self.ok("write", str(ADC), "CONTROL", "35")
        rows = [
            (["read", str(ADC), "CONTROL"],
             "CONTROL = 35\n  CHANNEL     3:0  5\n  CONTINUOUS  4    1 CONTINUOUS\n  GAIN        6:5  1 X2\n"
             "  START       7    0\n"),
            (["read", str(ADC), "control"], None),  # any letters' case: as above
            (["read", str(ADC), "CONTROL:GAIN"], "1 X2\n"),
            (["read", str(ADC), "CONTROL:channel"], "5\n"),
            (["read", str(ADC), "REVISION"], "REVISION = 12\n  MAJOR  7:4  1\n  MINOR  3:0  2\n"),
            (["read", str(ADC), "0x0"], "35\n"),  # 0x: an offset
        ]
        previous = None
        for args, expected in rows:
            with self.subTest(args=args):
                out = self.ok(*args)
                self.assertEqual(out, expected if expected is not None else previous)
                previous = out

    def test_json_reads(self):
        self.ok("write", str(ADC), "CONTROL", "35")
        self.assertEqual(json.loads(self.ok("read", str(ADC), "CONTROL", "--json")), {
            "name": "CONTROL", "offset": 0, "width": 8, "value": 0x35, "fields": [
                {"name": "CHANNEL", "bits": "3:0", "value": 5},
                {"name": "CONTINUOUS", "bits": "4", "value": 1, "enum": "CONTINUOUS"},
                {"name": "GAIN", "bits": "6:5", "value": 1, "enum": "X2"},
                {"name": "START", "bits": "7", "value": 0}]})
        self.assertEqual(json.loads(self.ok("read", str(ADC), "CONTROL:GAIN", "--json")),
                         {"name": "CONTROL:GAIN", "offset": 0, "width": 8, "bits": "6:5", "value": 1, "enum": "X2"})

    def test_map_text_cannot_command_the_terminal(self):
        # A map's name and descriptions may hold anything: OSC, CSI, U+202E, U+2028.
        path = self.write_map("evil.regs.toml", r"""
            name = "Evil \u001b]0;owned\u0007 \u001b[2J \u202e card"
            [[register]]
            name = "R"
            offset = 0
            description = "d \u001b[31m \u202e \u2028 \u00b5s"
            """)
        out = self.ok("--map", path, "regs", str(ADC))
        self.assertEqual(out.splitlines()[0], r"Evil \x1b]0;owned\x07 \x1b[2J \xe2\x80\xae card")
        # JSON as ASCII: every character beyond it as \uXXXX, which reads back the same.
        out = self.ok("--map", path, "regs", str(ADC), "--json")
        self.assertTrue(out.isascii(), out)
        self.assertEqual(json.loads(out)[0]["description"], "d \x1b[31m \u202e \u2028 \u00b5s")

    def test_read_by_name_reads_a_side_effect_register(self):
        self.accesses()
        self.assertTrue(self.ok("read", str(ADC), "STATUS").startswith("STATUS = 80\n"))
        self.assertEqual(self.accesses(), [("RelInPortB", ADC, 1, 0x80)])


class TestFieldWrites(MapCase):
    """REG:FIELD=V by read-modify-write, the write effects, refusals."""

    def test_read_modify_write_keeps_the_other_fields(self):
        # IRQ_ENABLE is plain read-write: one masked write, read back as --verify does.
        self.ok("write", str(ADC), "IRQ_ENABLE", "ff")
        self.accesses()
        self.ok("write", str(ADC), "IRQ_ENABLE:OVERRUN=0")
        self.assertEqual(self.accesses(), [("RelModifyPort", ADC, 7, 0), ("RelInPortB", ADC, 7, 0xFD)])

    def test_a_w1s_field_beside_plain_ones_keeps_them(self):
        # One masked write (the bits of GAIN, and of START, w1s, written 0), read back as --verify does:
        # CHANNEL and CONTINUOUS keep what they hold.
        self.ok("write", str(ADC), "CONTROL", "1f")
        self.accesses()
        self.ok("write", str(ADC), "CONTROL:GAIN=X4")
        self.assertEqual(self.accesses(), [("RelModifyPort", ADC, 0, 0x40), ("RelInPortB", ADC, 0, 0x5F)])
        # Every field written: nothing to keep, a plain write.
        self.ok("write", str(ADC), "CONTROL:gain=1", "CONTROL:CHANNEL=2", "control:continuous=SINGLE")
        self.assertEqual([a for a in self.accesses() if a[0] == "RelOutPortB"], [("RelOutPortB", ADC, 0, 0x22)])
        self.assertEqual(self.ok("read", str(ADC), "CONTROL:GAIN"), "1 X2\n")

    def test_write_one_to_clear_writes_only_its_own_bits(self):
        self.ok("write", str(ADC), "IRQ_STATUS", "7")
        self.accesses()
        self.ok("write", str(ADC), "IRQ_STATUS:FIFO_HALF=1")
        # The other flags read 1: written back they would be cleared too; the bits in no field are kept.
        self.assertEqual(self.accesses(), [("RelModifyPort", ADC, 6, 4)])
        self.assertEqual(self.ok("read", str(ADC), "6"), "04\n")
        # w1s: START is written 0 when another field of CONTROL is.
        self.ok("write", str(ADC), "CONTROL", "80")
        self.accesses()
        self.ok("write", str(ADC), "CONTROL:CHANNEL=3")
        self.assertEqual([a for a in self.accesses() if a[0] == "RelModifyPort"], [("RelModifyPort", ADC, 0, 3)])
        self.assertEqual(self.ok("read", str(ADC), "0"), "03\n")

    def test_write_only_register_takes_its_reset_for_the_rest(self):
        self.accesses()
        self.ok("write", str(RELAY), "COMMAND:CODE=SELF_TEST")
        self.assertEqual(self.accesses(), [("RelOutPortB", RELAY, 1, 0x5A)])

    def test_refused_writes_send_nothing(self):
        rows = [
            (["write", str(ADC), "STATUS:DONE=1"], "STATUS:DONE is read-only"),
            (["write", str(ADC), "STATUS", "1"], "register STATUS is read-only"),
            (["write", str(ADC), "REVISION:MAJOR=2"], "REVISION:MAJOR is read-only"),
            (["write", str(ADC), "CONTROL:GAIN=4"], "0x04 does not fit CONTROL:GAIN (2 bits, 0 to 0x03)"),
            (["write", str(ADC), "CONTROL:GAIN=X3"], "'X3' is not a hexadecimal number nor a value of CONTROL:GAIN"),
            (["write", str(ADC), "CONTROL:GAIN=X2", "IRQ_ENABLE:DONE=1"], "one write changes one register"),
            (["write", str(ADC), "CONTROL:GAIN=X2", "5"], "'5' is not REGISTER:FIELD=VALUE"),
            (["write", str(ADC), "CONTROL:GAIN=X2", "CONTROL:GAIN=X1"], "CONTROL:GAIN is written twice"),
            (["write", str(ADC), "CONTROL", "100"], "'100' is above FF: register CONTROL holds 8 bits"),
            (["write", str(ADC), "CONTROL:GIAN=X2"], "unknown field 'GIAN' of register CONTROL; did you mean 'GAIN'?"),
            (["read", str(ADC), "CONTRL"], "unknown register 'CONTRL'; did you mean 'CONTROL'?"),
            (["write", str(ADC), "CONTROL:GAIN"], "write takes a register, not a field"),
            (["read", str(ADC), "COMMAND"], "register COMMAND is write-only"),
            (["read", str(ADC), "CONTROL", "2"], "COUNT: a register read by name is one register"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                code, out, err = self.run_tool(*args)
                self.assertEqual((code, out), (2, ""))
                self.assertIn(message, err)
                self.assertEqual(self.accesses(), [])


class TestSideEffects(MapCase):
    """dump and watch never read a register whose read changes the card, nor a write-only one, unless --force."""

    def test_dump_leaves_them_alone(self):
        code, out, err = self.run_tool("dump", str(ADC))
        lines = out.splitlines()
        # STATUS (clear), RESULT (modify, two bytes), COMMAND (write-only); 0x13 fails as configured.
        self.assertEqual(lines[0], "0000  00 -- 3f 12 -- -- 00 00  00 00 00 00 00 00 -- 00  |. ?.  ........ .|")
        self.assertIn("0001  STATUS", lines)
        self.assertIn("0010  TRIM0", lines)
        self.assertEqual(err, "cardlnk: -- also marks what was not read: STATUS (reading clears it), RESULT "
                              "(reading changes it), COMMAND (write-only); --force reads them\n"
                              "cardlnk: read card 2 offset 0x13: Input/output error (EIO, 5)\n")
        self.assertEqual(code, 1)
        read = self.read_bytes(ADC)
        self.assertEqual(read & {1, 4, 5, 0xE}, set())
        self.assertIn(0, read)
        # The relay card's offset 1: FAULT (cleared by reading) and COMMAND (write-only).
        self.run_tool("dump", str(RELAY))
        self.assertNotIn(1, self.read_bytes(RELAY))

    def test_dump_json_leaves_them_alone(self):
        code, out, err = self.run_tool("dump", str(ADC), "--json")
        # A register left unread is null without an error; the note names it.
        self.assertEqual(json.loads(out)["values"][:8], [0, None, 0x3F, 0x12, None, None, 0, 0])
        self.assertTrue(err.startswith("cardlnk: null also marks what was not read: STATUS (reading clears it), "
                                       "RESULT (reading changes it), COMMAND (write-only); --force reads them\n"), err)
        self.assertEqual(code, 1)  # 0x13 fails as configured
        self.assertEqual(self.read_bytes(ADC) & {1, 4, 5}, set())

    def test_a_long_note_names_the_first_and_counts_the_rest(self):
        # 64 registers that reading clears: one line of 20 names and a count, not one of 64.
        path = self.write_map("many.regs.toml", """
            name = "Many"
            [[register]]
            name = "R"
            offset = 0
            count = 64
            stride = 1
            read_effect = "clear"
            """)
        _, _, err = self.run_tool("--map", path, "dump", "0")
        names = ", ".join(f"R{i} (reading clears it)" for i in range(20))
        self.assertEqual(err, f"cardlnk: -- also marks what was not read: {names} and 44 more; --force reads them\n")

    def test_explicit_ranges_refuse_them(self):
        # A range given by offset and count is refused whole, as read's and watch's are.
        for args in (["dump", str(ADC), "0", "8"], ["read", str(ADC), "0", "8"], ["read", str(ADC), "1"],
                     ["dump", str(ADC), "0", "2", "-w", "16"]):
            with self.subTest(args=args):
                code, out, err = self.run_tool(*args)
                self.assertEqual((code, out), (2, ""))
                self.assertIn(f"cardlnk: {args[0]} would read STATUS (reading clears it); --force reads it", err)
                self.assertEqual(self.accesses(), [])
        self.assertEqual(self.ok("read", str(ADC), "0", "4", "--force"), "00 80 3f 12\n")

    def test_force_reads_them(self):
        self.run_tool("dump", str(ADC), "--force")
        self.assertLessEqual({1, 4, 5, 0xE}, self.read_bytes(ADC))

    def test_watch_refuses_them(self):
        for args in (["watch", str(ADC), "STATUS"], ["watch", str(ADC), "1"], ["watch", str(ADC), "0", "2"],
                     ["watch", str(RELAY), "COMMAND"]):
            with self.subTest(args=args):
                code, out, err = self.run_tool(*args, "--count", "1")
                self.assertEqual((code, out), (2, ""))
                self.assertIn("--force polls it", err)
                self.assertEqual(self.accesses(), [])
        code, out, _ = self.run_tool("watch", str(ADC), "STATUS", "--count", "1", "--force")
        self.assertEqual((code, out.split()[1:]), (0, ["80"]))
        self.assertEqual(self.accesses(), [("RelInPortB", ADC, 1, 0x80)])


class TestScripts(MapCase):
    """Names and fields in scripts, each line against its card's map, checked before the first line runs."""

    def script(self, body):
        return self.write_map("bench.txt", body)

    def test_names_on_several_cards(self):
        path = self.script("""\
            write 1 RELAYS 3            # relay card
            write 2 control:gain=X4 CONTROL:CHANNEL=1
            expect 1 relays 03
            read 2 CONTROL
            write 2 IRQ_STATUS 7
            write 2 IRQ_STATUS:DONE=1
            write 2 CONTROL:GAIN=X1 --verify CONTROL:CHANNEL=2
            """)
        # A read by name prints its fields, as on the command line.
        self.assertEqual(self.ok("run", path), "CONTROL = 41\n  CHANNEL     3:0  1\n  CONTINUOUS  4    0 SINGLE\n"
                                               "  GAIN        6:5  2 X4\n  START       7    0\n")
        writes = [a for a in self.accesses() if a[0] in ("RelOutPortB", "RelModifyPort")]
        self.assertEqual(writes, [("RelOutPortB", RELAY, 0, 3), ("RelModifyPort", ADC, 0, 0x41),
                                  ("RelOutPortB", ADC, 6, 7), ("RelModifyPort", ADC, 6, 1),
                                  ("RelModifyPort", ADC, 0, 0x02)])

    def test_unknown_names_stop_the_script_before_its_first_line(self):
        rows = [
            ("write 1 RELAYS 3\nread 2 CONTRL\n", "2: OFFSET: unknown register 'CONTRL'; did you mean 'CONTROL'?"),
            ("write 1 RELAYS 3\nwrite 2 STATUS:DONE=1\n", "2: STATUS:DONE is read-only"),
            ("write 1 RELAYS 3\nwrite 1 CONTROL:GAIN=X4\n", "2: unknown register 'CONTROL'"),
            ("write 1 RELAYS 3\nread 2 RESULT -w 8\n", "2: register RESULT is 16 bits wide, not 8"),
            ("write 1 RELAYS 3\nread 2 4\n", "2: read would read RESULT (reading changes it); --force reads it"),
            # A name of the card before is not looked up in its map again.
            ("write 2 CONTROL 1\nwrite 1 CONTROL 1\n", "2: OFFSET: unknown register 'CONTROL'"),
            # A name is the whole word, not the name bytes it starts with.
            ("write 1 RELAYS 3\nwrite 2 CONTROL+1 5\n", "2: OFFSET: unknown register 'CONTROL+1'"),
            ("write 1 RELAYS 3\nwrite 2 CONTROL\t5:\n", "2: MASK: '' is not a hexadecimal number"),
            # A value after an option that follows fields was written over the whole register.
            ("write 1 RELAYS 3\nwrite 2 CONTROL:GAIN=X4 --verify 5\n", "2: '5' is not REGISTER:FIELD=VALUE"),
            ("write 1 RELAYS 3\nwrite 2 CONTROL:GAIN=X4 --verify CONTROL:GAIN=X2\n",
             "2: CONTROL:GAIN is written twice"),
        ]
        for body, message in rows:
            with self.subTest(body=body):
                path = self.script(body)
                code, out, err = self.run_tool("run", path)
                self.assertEqual((code, out), (2, ""))
                self.assertTrue(err.startswith(f"cardlnk: {path}:{message}"), err)
                self.assertEqual(self.accesses(), [])


class TestImport(MapCase):
    """map import of an SVD file."""

    SVD = os.path.join(MAPS_DATA, "bench-uart.svd")

    def test_one_peripheral(self):
        code, out, err = self.run_tool("map", "import", self.SVD, "--peripheral", "uart1")
        with open(os.path.join(MAPS_DATA, "bench-uart1.regs.toml"), encoding="utf-8") as golden:
            self.assertEqual((code, out), (0, golden.read()))
        notes = err.splitlines()
        self.assertTrue(notes)
        self.assertTrue(all(line.startswith("cardlnk: ") for line in notes), notes)
        self.assertIn("cardlnk: access writeOnce (taken as write-only): LOCK", notes)

    def test_several_peripherals_are_listed(self):
        code, out, err = self.run_tool("map", "import", self.SVD)
        self.assertEqual((code, out), (2, ""))
        self.assertIn("has 2 peripherals; name one with --peripheral: UART0, UART1", err)

    def test_many_peripherals_are_cut_to_a_count(self):
        peripherals = "".join(f"<peripheral><name>P{i}</name><baseAddress>0x{i:x}000</baseAddress><registers>"
                              "<register><name>R</name><addressOffset>0</addressOffset><size>8</size></register>"
                              "</registers></peripheral>" for i in range(25))
        path = self.write_map("many.svd", f"<device><name>D</name><peripherals>{peripherals}</peripherals></device>")
        code, _, err = self.run_tool("map", "import", path)
        self.assertEqual(code, 2)
        names = ", ".join(f"P{i}" for i in range(20))
        self.assertIn(f"has 25 peripherals; name one with --peripheral: {names} and 5 more\n", err)

    def test_failures(self):
        rows = [
            (["map", "import", os.path.join(self.folder, "none.svd")], 1, "none.svd: cannot read"),
            (["map", "import", self.SVD, "--peripheral", "uart7"], 1, "uart7"),
            (["map", "export", self.SVD], 2, "'export': map does import FILE.svd"),
        ]
        for args, status, message in rows:
            with self.subTest(args=args):
                code, out, err = self.run_tool(*args)
                self.assertEqual((code, out), (status, ""))
                self.assertIn(message, err)


class TestMapOption(MapCase):
    """--map FILE, names that read as hexadecimal, maps in the user's folder, broken maps."""

    HEX_NAMES = """\
        name = "Hex names"
        [[register]]
        name = "ADC"
        offset = 0x10
        [[register]]
        name = "BEEF"
        offset = 0x11
        access = "ro"
        """

    def test_a_name_wins_over_the_number_it_spells(self):
        path = self.write_map("hex.regs.toml", self.HEX_NAMES)
        self.ok("write", str(ADC), "10", "5a")
        self.ok("write", str(ADC), "11", "a5")
        self.assertEqual(self.ok("--map", path, "read", str(ADC), "ADC"), "ADC = 5A\n")
        self.assertEqual(self.ok("--map", path, "read", str(ADC), "beef"), "BEEF = A5\n")
        code, _, err = self.run_tool("--map", path, "read", str(ADC), "0xADC")  # 0x: an offset, past the card's end
        self.assertEqual(code, 1)
        self.assertIn("offset 0xADC: Invalid argument", err)
        self.assertEqual(self.ok("--map", path, "read", str(ADC), "a"), "00\n")  # no such name: the number

    def test_found_by_device_id_in_the_user_folder(self):
        folder = os.path.join(self.folder, "config", "cardlnk", "maps")
        os.makedirs(folder)
        with open(os.path.join(folder, "mine.regs.toml"), "w", encoding="utf-8") as file:
            file.write("device_id = 0x5EED1016\n" + textwrap.dedent(self.HEX_NAMES))
        # The user's folder comes before the installed maps.
        self.assertEqual(self.ok("read", str(ADC), "ADC"), "ADC = 00\n")
        # A file there that does not load is named, and skipped.
        with open(os.path.join(folder, "bad.regs.toml"), "w", encoding="utf-8") as file:
            file.write("name = 1\n")
        code, out, err = self.run_tool("read", str(ADC), "ADC")
        self.assertEqual((code, out), (0, "ADC = 00\n"))
        self.assertRegex(err, r"^cardlnk: .*bad\.regs\.toml:1:\d+: ")

    def test_broken_map(self):
        path = self.write_map("broken.regs.toml", """\
            name = "Broken"
            [[register]]
            name = "A"
            ofset = 1
            """)
        # Every command that would use the map is refused, naming its fault once; nothing is read.
        for args in (["read", "0", "CONTROL"], ["read", "0", "5"], ["regs", "0"], ["dump", "0"],
                     ["watch", "0", "0", "--count", "1"], ["write", "0", "a", "1"]):
            with self.subTest(args=args):
                code, out, err = self.run_tool("--map", path, *args)
                self.assertEqual((code, out), (2, ""))
                self.assertTrue(err.startswith(f"cardlnk: {path}:4:1: unknown key 'ofset'"), err)
                self.assertEqual(err.count(path), 1, err)
                self.assertEqual(self.accesses(), [])
        # A write by offset does not need it.
        self.assertEqual(self.run_tool("--map", path, "write", "0", "5", "1"), (0, "", ""))
        code, _, err = self.run_tool("--map", os.path.join(self.folder, "missing.regs.toml"), "read", "0", "X")
        self.assertEqual(code, 2)
        self.assertIn("missing.regs.toml: cannot read", err)


class TestWideRegisters(MapCase):
    """16- and 32-bit registers, one access of their width: skipped while the operations reach bytes only."""

    def setUp(self):
        super().setUp()
        _, _, err = self.run_tool("read", str(ADC), "DIVIDER")
        if "EOPNOTSUPP" in err:
            self.skipTest("the operations do not reach 16- and 32-bit registers yet")

    def test_wide_registers(self):
        self.ok("write", str(ADC), "DIVIDER", "1234")
        self.assertEqual(self.ok("read", str(ADC), "DIVIDER"), "DIVIDER = 1234\n")
        self.assertEqual(self.ok("read", str(ADC), "0xC", "2"), "34 12\n")
        code, _, err = self.run_tool("write", str(ADC), "DIVIDER", "12345")
        self.assertEqual(code, 2)
        self.assertIn("register DIVIDER holds 16 bits", err)
        self.ok("write", "0", "EDGE_STATUS", "ffffff")
        self.ok("write", "0", "EDGE_STATUS:OVERFLOW=1")
        self.assertEqual(self.ok("read", "0", "EDGE_STATUS:OVERFLOW"), "1\n")
        # The other w1c field is written 0, not its ones read back (which would
        # clear them on hardware); the simulated card keeps what it is given.
        self.assertEqual(self.ok("read", "0", "EDGE_STATUS"), "EDGE_STATUS = 80000000\n  LINES     23:0  0\n"
                         "  OVERFLOW  31    1\n")


if __name__ == "__main__":
    suite = sys.argv.pop(1)
    unittest.main(defaultTest="Test" + suite, verbosity=2)
