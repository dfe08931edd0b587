#!/usr/bin/env python3
"""What the README shows is true of the build: its bench script runs on the
built-in simulated cards, and its table's commands that need no other file
or machine do what the table says.

Usage: test_readme.py SUITE. Environment as for test_cli.py.
"""
import os
import re
import sys
import unittest

from test_cli import SOURCE, CliCase, base_env, run, text

README = os.path.join(SOURCE, "README.md")


def builtin_env():
    """The built-in cards, of this process tree alone."""
    env = base_env()
    env["CARDLNK_STATE"] = "none"
    return env


class TestReadme(CliCase):
    def readme(self):
        with open(README, encoding="utf-8") as source:
            return source.read()

    def test_bench_script_runs(self):
        # The indented block after "A bench script".
        block = self.readme().split("A bench script", 1)[1]
        lines = re.findall(r"^    (\S.*)$", block.split("\n\n", 2)[1], re.MULTILINE)
        self.assertTrue(lines)
        # A pause with its unit, as a reader takes it.
        self.assertTrue(any(re.match(r"sleep \d+m?s\b", line) for line in lines))
        result = run(["run", "-"], builtin_env(), stdin=("\n".join(lines) + "\n").encode())
        self.assertEqual((result.returncode, text(result.stderr)), (0, ""))

    def test_table_commands(self):
        # Each row: the command as the table writes it, and the exit status it has on the built-in cards.
        rows = [
            ("cardlnk list", 0),
            ("cardlnk read 0 5", 0),
            ("cardlnk read 0 10 4", 0),
            ("cardlnk read --width 32 0 10", 0),
            ("cardlnk write 0 4 a5", 0),
            ("cardlnk write 0 4 a5 5a", 0),
            ("cardlnk write 0 4 08:08", 0),
            ("cardlnk write --verify 0 4 a5", 0),
            ("cardlnk read 2 CONTROL", 0),
            ("cardlnk write 2 CONTROL:GAIN=X4", 0),
            ("cardlnk wait 2 STATUS:READY=1 500", 0),
            ("cardlnk dump 0", 0),
        ]
        table = self.readme()
        for command, status in rows:
            with self.subTest(command):
                self.assertIn("`" + command + "`", table)
                # One process tree: the built-in cards are shared within it through no file.
                result = run(command.split()[1:], builtin_env())
                self.assertEqual(result.returncode, status, text(result.stderr))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "Test" + sys.argv[1]] + sys.argv[2:])
