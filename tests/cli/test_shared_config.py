#!/usr/bin/env python3
"""A configuration's simulated cards shared between cardlnk processes.

Without a state key the cards live in a file of the library's own in the
runtime folder (the test's own XDG_RUNTIME_DIR), one per configuration file;
state = none and CARDLNK_STATE=none give each process its own; an access to
registers another process holds locked fails after state_wait. Uses the
helpers and environment of test_cli.py. Usage: test_shared_config.py SUITE.
"""
import fcntl
import os
import sys
import unittest

from test_cli import CliCase, base_env, config_file, failure, run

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


class TestLocks(CliCase):
    """Registers that another process holds locked (this one, with lockf)."""

    def test_access_fails_after_state_wait(self):
        env = base_env()
        env["CARDLNK_CONFIG"] = config_file(self, "[driver]\nstate = cards.state\nstate_wait = 200\n" + CARDS)
        state = os.path.join(os.path.dirname(env["CARDLNK_CONFIG"]), "cards.state")
        self.check(run(["read", "0", "0"], env), "11\n", "", 0)  # makes the file
        fd = os.open(state, os.O_RDWR)
        self.addCleanup(os.close, fd)
        fcntl.lockf(fd, fcntl.LOCK_EX, 2, 64, os.SEEK_SET)  # registers 0 and 1 of card 0
        locked = f"cardlnk: {state}: card 0 offset 0x00: locked by process {os.getpid()} for more than 200 ms\n"
        rows = [
            # args, stdout, stderr, exit status
            (["write", "0", "0", "5A"], "", locked + failure("write", 0, 0, 16, "EBUSY"), 1),
            (["read", "0", "0", "2"], "-- 22\n", locked + failure("read", 0, 0, 16, "EBUSY"), 1),
            (["read", "0", "1"], "22\n", "", 0),  # a byte's read takes no lock
            (["write", "0", "2", "5A"], "", "", 0),
        ]
        for args, stdout, stderr, code in rows:
            with self.subTest(args=args):
                self.check(run(args, env), stdout, stderr, code)


if __name__ == "__main__":
    if "XDG_RUNTIME_DIR" not in os.environ:
        sys.exit("needs the test's own XDG_RUNTIME_DIR")
    suite = sys.argv[1]
    sys.argv[1:] = [f"Test{suite}"]
    unittest.main(verbosity=2)
