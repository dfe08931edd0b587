#!/usr/bin/env python3
"""The harness's own failures, each one line that says which, and the exit
status 1: what keeps a group from running must never pass or hang.

    test_harness.py VM.PY CARDLNK LIBRARY CACHE
"""
import os
import subprocess
import sys
import unittest

VM, CARDLNK, LIBRARY, CACHE = sys.argv[1:5]
SELFTEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "selftest")


def harness(*args):
    return subprocess.run([sys.executable, VM, "--cardlnk", CARDLNK, "--library", LIBRARY, "--cache", CACHE,
                           "--cases", SELFTEST, *args], capture_output=True, text=True, timeout=200)


class TestHarness(unittest.TestCase):
    def test_what_keeps_the_cases_from_running_is_one_line(self):
        rows = [
            ("unknown kernel package", ["--group", "failing", "--kernel-package", "linux-image-none-such"],
             "vm: the kernel package linux-image-none-such: apt-cache depends linux-image-none-such failed"),
            ("boot out of time", ["--group", "failing", "--boot-timeout", "0.5"],
             "vm: the guest did not boot in 0.5 s"),
            ("no such group", ["--group", "none-such"], "vm: the initramfs: no cases "),
            ("garbled console", ["--group", "garbled"],
             "vm: the guest's console is garbled: it ran 1 cases, 0 ended cleanly"),
        ]
        for name, args, line in rows:
            with self.subTest(name):
                result = harness(*args)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith(line), result.stderr)

    def test_failed_case_fails_the_group_with_its_transcript(self):
        result = harness("--group", "failing")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("ok   passes\n", result.stdout)
        self.assertIn("FAIL fails: fail: echo yes: no line matches /^no$/\n    | $ echo yes\n    | yes\n",
                      result.stdout)
        self.assertIn("vm: group failing: 1 of 2 cases passed", result.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
