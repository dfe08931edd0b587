#!/usr/bin/env python3
"""cardlnk with a card's map named by the configuration (map = FILE in its
section), and masked writes of several cardlnk processes on one register of
simulated cards shared through a state file.

Usage: test_config_maps_cli.py SUITE (one of the TestCase classes below, without "Test").
Environment: CARDLNK (the program).
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CARDLNK = os.environ["CARDLNK"]

# A map of the bench card, also used by the Python module's tests.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "maps", "bench-config.regs.toml"),
          encoding="utf-8") as bench_map:
    BENCH_MAP = bench_map.read()

OTHER_MAP = textwrap.dedent("""\
    name = "Another map"
    device_id = 0x0BADC0DE
    [[register]]
    name = "OTHER"
    offset = 0x04
    """)


class Case(unittest.TestCase):
    """A folder of the test's own with a configuration and its maps."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        os.mkdir(os.path.join(self.folder, "maps"))
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("CARDLNK", "LD_LIBRARY_PATH", "LD_PRELOAD"))}
        self.env.update(LC_ALL="C", HOME=self.folder, XDG_CONFIG_HOME=os.path.join(self.folder, "config"),
                        CARDLNK_CONFIG=os.path.join(self.folder, "cards.ini"))

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        return path

    def config(self, card_keys, state=False):
        self.write("cards.ini", "[driver]\nbackend = sim\n" + ("state = cards.state\n" if state else "") +
                   "[card.bench]\nid = 0x0BADC0DE\nname = Bench\nregisters = 8\nvalues = 00 00 00 00 85\n" +
                   card_keys)

    def run_tool(self, *args, cwd=None):
        result = subprocess.run([CARDLNK, *args], env=self.env, capture_output=True, timeout=30, check=False,
                                cwd=cwd)
        return result.returncode, result.stdout.decode(), result.stderr.decode()


class TestConfiguredMap(Case):
    """map = FILE in a card's section: taken relative to the configuration's folder, after --map."""

    def test_found_relative_to_the_configuration(self):
        self.write("maps/bench.regs.toml", BENCH_MAP)
        self.config("map = maps/bench.regs.toml\n")
        # Started elsewhere: the path is the configuration's, not the current folder's.
        code, out, err = self.run_tool("regs", "0", cwd="/")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("CONTROL", out)
        self.assertIn("MODE", out)
        code, out, err = self.run_tool("read", "0", "CONTROL", cwd="/")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("RUN", out)
        code, out, err = self.run_tool("read", "0", "CONTROL:MODE")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("RUN", out)

    def test_named_map_wins(self):
        self.write("maps/bench.regs.toml", BENCH_MAP)
        other = self.write("other.regs.toml", OTHER_MAP)
        self.config("map = maps/bench.regs.toml\n")
        code, out, err = self.run_tool("--map", other, "read", "0", "OTHER")
        self.assertEqual((code, err), (0, ""))
        self.assertIn("85", out)

    def test_missing_file_is_named(self):
        self.config("map = maps/missing.regs.toml\n")
        code, out, err = self.run_tool("read", "0", "CONTROL")
        self.assertNotEqual(code, 0)
        self.assertEqual(out, "")
        self.assertIn(os.path.join(self.folder, "maps", "missing.regs.toml"), err)
        self.assertIn("No such file or directory", err)
        # A read by offset would use the map too: refused, nothing read. A
        # write by offset needs no map.
        code, out, err = self.run_tool("read", "0", "4")
        self.assertEqual((code, out), (2, ""))
        self.assertIn("missing.regs.toml", err)
        self.assertEqual(self.run_tool("write", "0", "4", "85")[:2], (0, ""))

    def test_broken_map_is_not_passed_over(self):
        self.write("maps/bench.regs.toml", "name = \n")
        # A map that the device ID search would find: not taken instead.
        os.makedirs(os.path.join(self.folder, "config", "cardlnk", "maps"))
        self.write("config/cardlnk/maps/found.regs.toml", BENCH_MAP)
        self.config("map = maps/bench.regs.toml\n")
        code, _, err = self.run_tool("read", "0", "CONTROL")
        self.assertNotEqual(code, 0)
        self.assertIn(os.path.join(self.folder, "maps", "bench.regs.toml") + ":1:", err)

    def test_bad_values_are_refused_at_their_line(self):
        for value, said in [("", "map must name a file"),
                            ("maps/\x1b]0;x\x07.toml", "control characters")]:
            with self.subTest(value=value):
                self.config("map = " + value + "\n")
                code, out, err = self.run_tool("list")
                self.assertEqual(code, 1)
                self.assertEqual(out, "")
                self.assertIn("cards.ini:8:", err)
                self.assertIn(said, err)
                self.assertNotIn("\x1b", err)


class TestSharedMaskedWrites(Case):
    """Processes that each set and clear their own bit of one shared register lose no bit."""

    def test_processes_lose_no_bit(self):
        self.config("", state=True)
        self.assertEqual(self.run_tool("write", "0", "4", "00")[:2], (0, ""))
        scripts = []
        bits = [0x01, 0x02, 0x04, 0x08]
        for bit in bits:
            # --verify reads back its own bit: another process's stale write of
            # the register would turn it back.
            lines = [f"write 0 4 {bit:02x}:{bit:02x} --verify\nwrite 0 4 00:{bit:02x} --verify\n"] * 2000
            scripts.append(self.write(f"bit{bit}.txt", "".join(lines) + f"write 0 4 {bit:02x}:{bit:02x}\n"))
        processes = [subprocess.Popen([CARDLNK, "run", script], env=self.env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) for script in scripts]
        for process in processes:
            out, err = process.communicate(timeout=30)
            self.assertEqual((process.returncode, out, err), (0, b"", b""))
        self.assertEqual(self.run_tool("read", "0", "4")[:2], (0, "0f\n"))

    def test_field_writes_keep_the_other_fields(self):
        self.write("maps/bench.regs.toml", BENCH_MAP)
        self.config("map = maps/bench.regs.toml\n", state=True)
        writers = [
            ["write 0 CONTROL:MODE=RUN\nwrite 0 CONTROL:MODE=IDLE\n"] * 1500 + ["write 0 CONTROL:MODE=RUN\n"],
            ["write 0 CONTROL:ENABLE=0\nwrite 0 CONTROL:ENABLE=1\n"] * 1500,
        ]
        processes = []
        for i, lines in enumerate(writers):
            script = self.write(f"fields{i}.txt", "".join(lines))
            processes.append(subprocess.Popen([CARDLNK, "run", script], env=self.env, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE))
        for process in processes:
            out, err = process.communicate(timeout=30)
            self.assertEqual((process.returncode, out, err), (0, b"", b""))
        self.assertEqual(self.run_tool("read", "0", "4")[:2], (0, "85\n"))


if __name__ == "__main__":
    suite = sys.argv.pop(1)
    unittest.main(defaultTest="Test" + suite, verbosity=2)
