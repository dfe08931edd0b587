#!/usr/bin/env python3
"""A configuration's simulated cards shared between cardlnk processes.

Without a state key the cards live in a file of the library's own in the
runtime folder (the test's own XDG_RUNTIME_DIR), one per configuration file;
state = none and CARDLNK_STATE=none give each process its own. Uses the
helpers and environment of test_cli.py. Usage: test_shared_config.py SUITE.
"""
import os
import sys
import unittest

from test_cli import CliCase, base_env, config_file, run

CARDS = "[card.a]\nregisters = 8\nvalues = 11 22\n"


class TestShared(CliCase):
    """cardlnk write in one process, cardlnk read in the next."""

    def test_write_then_read(self):
        rows = [
            # name, configuration, the reader's own file, environment, what register 5 reads
            ("no state key", CARDS, False, {}, "a5"),
            ("state = none", "[driver]\nstate = none\n" + CARDS, False, {}, "00"),
            ("CARDLNK_STATE=none", CARDS, False, {"CARDLNK_STATE": "none"}, "00"),
            ("the same text in another file", CARDS, True, {}, "00"),
            ("a state key's file", "[driver]\nstate = cards.state\n" + CARDS, False, {}, "a5"),
        ]
        for name, config, other, extra, expected in rows:
            with self.subTest(name):
                env = base_env()
                env.update(extra)
                env["CARDLNK_CONFIG"] = config_file(self, config)
                self.check(run(["write", "0", "5", "A5"], env), "", "", 0)
                if other:
                    env["CARDLNK_CONFIG"] = config_file(self, config)
                self.check(run(["read", "0", "5"], env), expected + "\n", "", 0)
                self.check(run(["read", "0", "0"], env), "11\n", "", 0)

    def test_changed_layout_starts_afresh(self):
        env = base_env()
        path = config_file(self, CARDS)
        env["CARDLNK_CONFIG"] = path
        self.check(run(["write", "0", "5", "A5"], env), "", "", 0)
        with open(path, "w", encoding="ascii") as f:
            f.write(CARDS.replace("registers = 8", "registers = 9"))
        self.check(run(["read", "0", "5"], env), "00\n", "", 0)
        self.check(run(["read", "0", "8"], env), "00\n", "", 0)


if __name__ == "__main__":
    if "XDG_RUNTIME_DIR" not in os.environ:
        sys.exit("needs the test's own XDG_RUNTIME_DIR")
    suite = sys.argv[1]
    sys.argv[1:] = [f"Test{suite}"]
    unittest.main(verbosity=2)
