#!/usr/bin/env python3
"""cardlnk's output under hostile text and unwritable outputs, watch's ends,
partial reads, dump's columns, usage messages and the completion.

Usage: test_commands.py SUITE (one of the TestCase classes below, without
"Test"). Environment as for test_cli.py, whose helpers this file shares.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

from test_cli import CARDLNK, COMPLETION, CliCase, base_env, config_file, failure, run, sim_env, text

ESC = "\x1b[2J"


def unwritable(args, env, how):
    """The tool with standard output on /dev/full ("full") or closed ("closed")."""
    if how == "full":
        with open("/dev/full", "wb") as full:
            return subprocess.run([CARDLNK, *args], env=env, stdout=full, stderr=subprocess.PIPE,
                                  timeout=30, check=False)
    return subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', CARDLNK, *args], env=env,
                          stderr=subprocess.PIPE, timeout=30, check=False)


class TestEscape(CliCase):
    """Text from elsewhere reaches a terminal with its controls as \\xNN."""

    def assert_no_controls(self, data):
        for c in data.decode("utf-8"):  # strict: nothing that is not UTF-8 either
            self.assertFalse(c < " " and c != "\n" or "\x7f" <= c <= "\x9f" or c in "\u202e\u2067\u200f\u061c",
                             data)

    def test_messages_quoting_user_text(self):
        broken = config_file(self, f"[driver]\nbackend = sim\n[card.a]\nregisters = 5{ESC}\n",
                             name=f"cards{ESC}.ini")
        env_backend = dict(base_env(), CARDLNK_BACKEND=f"sim\u202e{ESC}")
        rows = [
            # args, environment, stdin, what stderr shows, exit status
            (["run", "-"], sim_env(), f"write 0 4 5{ESC}\n".encode(), r"'5\x1b[2J'", 2),
            (["run", "-"], sim_env(), b"frob\x9b1\n", r"frob\x9b1", 2),
            ([f"reed{ESC}"], sim_env(), None, r"unknown command 'reed\x1b[2J'", 2),
            (["help", "x\u202ey"], sim_env(), None, r"'x\xe2\x80\xaey'", 2),
            (["read", f"1{ESC}", "0"], sim_env(), None, r"'1\x1b[2J'", 2),
            (["run", f"/nonexistent/{ESC}"], sim_env(), None, r"/nonexistent/\x1b[2J: No such file", 2),
            # The library's own messages: a configuration path and value, a backend (no cards: list fails).
            (["list"], sim_env(broken), None, r"cards\x1b[2J.ini:4: registers must be", 1),
            (["list"], sim_env(broken), None, r"not '5\x1b[2J'", 1),
            (["list"], env_backend, None, r"unknown backend 'sim\xe2\x80\xae\x1b[2J'", 1),
        ]
        for args, env, stdin, shown, code in rows:
            with self.subTest(args=args, shown=shown):
                result = run(args, env, stdin=stdin)
                self.assertIn(shown, text(result.stderr))
                self.assert_no_controls(result.stderr)
                self.assertEqual(result.returncode, code)

    def test_list_names(self):
        rows = [
            # name as the driver gives it (bytes), the line cardlnk list prints
            ("C1 \udc9b31m raw", r"C1 \x9b31m raw"),
            ("C1 \u009b31m as UTF-8", r"C1 \xc2\x9b31m as UTF-8"),
            ("invoice\u202egpj.exe", r"invoice\xe2\x80\xaegpj.exe"),
            ("isolate\u2067x\u2069 mark\u200e", r"isolate\xe2\x81\xa7x\xe2\x81\xa9 mark\xe2\x80\x8e"),
            ("M\u00fcller \u2013 \u65e5\u672c", "M\u00fcller \u2013 \u65e5\u672c"),
            ("bad \udcc3( utf-8", r"bad \xc3( utf-8"),
        ]
        for name, shown in rows:
            with self.subTest(shown=shown):
                driver = self.scripted(name=name)
                result = run(["list"], driver.env)
                self.assertEqual(result.stdout, f"[0] DID:1000 {shown}\n".encode())
                self.assert_no_controls(result.stdout)
                # JSON stays JSON, with the name as it is where it is UTF-8 at all.
                entry = json.loads(run(["list", "--json"], driver.env).stdout)[0]
                if not any("\udc80" <= c <= "\udcff" for c in name):
                    self.assertEqual(entry["name"], name)


class TestOutput(CliCase):
    """Every output of the tool is checked, whatever the subcommand."""

    def test_unwritable_standard_output(self):
        script = config_file(self, "read 0 1 3\n", name="read.txt")
        rows = [
            ["--version"], ["--help"], ["help"], ["help", "read"], ["read", "--help"], ["list"],
            ["list", "--json"], ["read", "0", "0", "3"], ["read", "0", "0", "3", "--json"], ["dump", "0"],
            ["run", script], ["watch", "0", "0", "--count", "1"],
        ]
        causes = {"full": "No space left on device (ENOSPC, 28)", "closed": "Bad file descriptor (EBADF, 9)"}
        for args in rows:
            for how, cause in causes.items():
                with self.subTest(args=args, output=how):
                    result = unwritable(args, sim_env(), how)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(f"cardlnk: standard output: {cause}\n", text(result.stderr))


class TestWatchEnds(CliCase):
    """watch ends at --count, at --timeout, and when its reader goes away."""

    LINE = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} "

    def lines(self, result):
        lines = text(result.stdout).splitlines()
        for line in lines:
            self.assertRegex(line, self.LINE)
        return [line.split(" ", 1)[1] for line in lines]

    def test_count_and_timeout(self):
        rows = [
            # settings of the scripted driver, args, values of the lines, stderr, exit status
            ({"tick": 2}, ["0", "0x10", "--interval", "1", "--count", "3"], ["10", "11", "12"], "", 0),
            ({}, ["0", "0x10", "--count", "1"], ["10"], "", 0),
            ({}, ["0", "0x10", "2", "--interval", "5", "--timeout", "100"], ["10 11"], "", 0),
            ({}, ["0", "0x10", "--count", "5", "--timeout", "0"], ["10"], "", 0),
            # A register that failed fails the watch, as it fails a read.
            ({"fail": "5:5"}, ["0", "4", "2", "--timeout", "50"], ["04 --"], failure("read", 0, 5, 5, "EIO"), 1),
            # Every read failed: nothing was watched.
            ({"fail": "5:5"}, ["0", "5", "--interval", "5", "--timeout", "50"], ["--"],
             failure("read", 0, 5, 5, "EIO"), 1),
            ({"cards": 0}, ["0", "0", "--count", "1"], ["--"], failure("read", 0, 0, 19, "ENODEV"), 1),
        ]
        for settings, args, values, stderr, code in rows:
            with self.subTest(args=args):
                driver = self.scripted(**settings)
                result = run(["watch", *args], driver.env)
                self.assertEqual(self.lines(result), values)
                self.assertEqual((text(result.stderr), result.returncode), (stderr, code))

    def reader_goes_away(self, ignore_sigpipe):
        # A register that never changes: only its reader can end the watch.
        with subprocess.Popen([CARDLNK, "watch", "0", "0", "--interval", "10"], env=sim_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=(lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
                              if ignore_sigpipe else None) as tool:
            self.assertRegex(text(tool.stdout.readline()), self.LINE)
            tool.stdout.close()
            try:
                tool.wait(timeout=20)
            except subprocess.TimeoutExpired:
                tool.kill()
                tool.wait()
                self.fail("watch went on without a reader")
            return tool.returncode, text(tool.stderr.read())

    def test_reader_goes_away(self):
        self.assertEqual(self.reader_goes_away(False), (-signal.SIGPIPE, ""))

    def test_reader_goes_away_with_sigpipe_ignored(self):
        self.assertEqual(self.reader_goes_away(True), (1, "cardlnk: standard output: Broken pipe (EPIPE, 32)\n"))

    def test_full_output_ends_at_once(self):
        result = unwritable(["watch", "0", "0", "--interval", "10"], sim_env(), "full")
        self.assertEqual((result.returncode, text(result.stderr)),
                         (1, "cardlnk: standard output: No space left on device (ENOSPC, 28)\n"))

    def test_usage(self):
        for args, message in ((["--count", "0"], "'0'"), (["--count", "x"], "'x'"),
                              (["--timeout", "1e3"], "'1e3'"), (["--timeout"], "--timeout")):
            with self.subTest(args=args):
                result = run(["watch", "0", "0", *args], sim_env())
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertTrue(text(result.stderr).startswith("cardlnk: "), result.stderr)
                self.assertIn(message, text(result.stderr))


class TestPartialRead(CliCase):
    """read shows what it got and names what failed."""

    def test_text_and_json(self):
        def error(offset, errno, name, message):
            return {"offset": offset, "errno": errno, "name": name, "message": message}

        rows = [
            # driver settings, args, stdout, JSON values, JSON errors, stderr
            ({"fail": "5:5"}, ["0", "4", "3"], "04 -- 06\n", [4, None, 6], [error(5, 5, "EIO", "Input/output error")],
             failure("read", 0, 5, 5, "EIO")),
            ({"registers": 0x14}, ["0", "0x12", "4"], "12 13 -- --\n", [0x12, 0x13, None, None],
             [error(0x14, 22, "EINVAL", "Invalid argument"), error(0x15, 22, "EINVAL", "Invalid argument")],
             failure("read", 0, 0x14, 22, "EINVAL")[:-1] + "; card 0 has 20 registers (0x00 to 0x13); "
                                                           "2 registers failed\n"),
            ({"fail": "0:9999"}, ["0", "0"], "--\n", [None], [{"offset": 0, "errno": 9999, "name": None,
                                                              "message": "Unknown error 9999"}],
             "cardlnk: read card 0 offset 0x00: Unknown error 9999 (9999)\n"),
        ]
        for settings, args, stdout, values, errors, stderr in rows:
            with self.subTest(args=args):
                driver = self.scripted(**settings)
                self.check(run(["read", *args], driver.env), stdout, stderr, 1)
                result = run(["read", *args, "--json"], driver.env)
                self.assertEqual((text(result.stderr), result.returncode), (stderr, 1))
                answer = json.loads(result.stdout)
                self.assertEqual(list(answer), ["card", "offset", "width", "values", "errors"])
                self.assertEqual((answer["values"], answer["errors"]), (values, errors))


class TestDumpColumns(CliCase):
    """dump keeps every register in its column, as hexdump -C does."""

    def test_golden(self):
        full = "0000  00 ff 12 41 42 -- 7e 7f  20 0a 00 00 00 00 00 00  |...AB ~. .......|\n"
        rows = [
            (["0", "0", "16"], full + "0010\n"),
            (["0", "3", "5"],
             "0000           41 42 -- 7e 7f                           |   AB ~.|\n"
             "0008\n"),
            (["0", "0xe", "4"],
             "0000                                             00 00  |              ..|\n"
             "0010  00 00                                             |..|\n"
             "0012\n"),
            (["0", "5", "1"],
             "0000                 --                                 |      |\n"
             "0006\n"),
            (["0", "0x13"],
             "0010           00                                       |   .|\n"
             "0014\n"),
        ]
        for args, stdout in rows:
            with self.subTest(args=args):
                result = run(["dump", *args], sim_env())
                self.assertEqual(text(result.stdout), stdout)
                self.assertEqual(result.returncode, 1 if "--" in stdout else 0)

    def test_columns_line_up(self):
        # Every line of the table is as wide, each register under its column.
        result = run(["dump", "0", "7", "0xa"], sim_env())
        lines = text(result.stdout).splitlines()[:-1]
        self.assertEqual(lines[0][:6 + 7 * 3], "0000" + " " * (2 + 7 * 3))
        self.assertEqual(len({line.index("|") for line in lines}), 1)


class TestMessages(CliCase):
    """Usage errors a user can act on, and help."""

    def test_unknown_commands(self):
        commands = "help, list, read, write, expect, wait, dump, watch, run, serve, regs, map"
        rows = [
            (["reed"], "unknown command 'reed'; did you mean 'read'?"),
            (["raed", "0", "0"], "unknown command 'raed'; did you mean 'read'?"),
            (["--json", "lst"], "unknown command 'lst'; did you mean 'list'?"),
            (["wach", "0", "0"], "unknown command 'wach'; did you mean 'watch'?"),
            (["x"], f"unknown command 'x'; the commands are {commands}"),
            (["peek"], f"unknown command 'peek'; the commands are {commands}"),
            (["help", "dumb"], "unknown command 'dumb'; did you mean 'dump'?"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                driver = self.scripted()
                self.check(run(args, driver.env), "", f"cardlnk: {message}\nRun with --help for more information.\n",
                           2)
                self.assertEqual(driver.accesses(), [])

    def test_every_usage_error_starts_with_the_name(self):
        rows = [[], ["read"], ["read", "x", "0"], ["read", "0", "0x7FFFFFFF", "2"], ["list", "--bogus"],
                ["write", "--mask", "ff", "0", "0", "1"], ["help", "read", "write"]]
        for args in rows:
            with self.subTest(args=args):
                result = run(args, sim_env())
                self.assertEqual(result.returncode, 2)
                self.assertTrue(text(result.stderr).startswith("cardlnk: "), result.stderr)

    def test_help_subcommand(self):
        rows = [(["help"], ["--help"])] + [
            (["help", sub], [sub, "--help"]) for sub in ("list", "read", "write", "dump", "watch", "run", "help")]
        for args, same_as in rows:
            with self.subTest(args=args):
                result = run(args, sim_env())
                self.check(result, text(run(same_as, sim_env()).stdout), "", 0)
                self.assertIn("Usage: cardlnk", text(result.stdout))


class TestCompletionDetails(CliCase):
    """The completion as bash runs it: its replies and the options it sets."""

    def complete(self, words, env, cwd=None):
        # compopt works only while bash completes; here it records what it was asked.
        script = (f"source {COMPLETION}\n"
                  "compopt() { asked+=(\"compopt $*\"); }\n"
                  f"COMP_WORDS=({' '.join(repr(w) for w in words)})\n"
                  f"COMP_CWORD={len(words) - 1}\n"
                  "_cardlnk cardlnk \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                  "printf '%s\\n' \"${COMPREPLY[@]}\"\n"
                  "printf '%s\\n' \"${asked[@]}\" >&2\n")
        env = dict(env, PATH=os.path.dirname(CARDLNK) + ":" + os.environ.get("PATH", ""))
        result = subprocess.run(["bash", "--norc", "-c", script], env=env, capture_output=True, cwd=cwd,
                                timeout=30, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        return ([line for line in text(result.stdout).splitlines() if line],
                [line for line in text(result.stderr).splitlines() if line])

    def test_files_step_into_folders(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        os.mkdir(os.path.join(folder.name, "scripts"))
        open(os.path.join(folder.name, "scripts", "bench.txt"), "w").close()
        replies, options = self.complete(["cardlnk", "run", "scr"], sim_env(), cwd=folder.name)
        self.assertEqual((replies, options), (["scripts"], ["compopt -o filenames"]))
        replies, _ = self.complete(["cardlnk", "run", "scripts/"], sim_env(), cwd=folder.name)
        self.assertEqual(replies, ["scripts/bench.txt"])

    def test_cards(self):
        driver = self.scripted(cards=12, query_fail="11:13")
        rows = [
            # words, replies
            (["cardlnk", "dump", "1"], ["1 -- DID:1001 Scripted card 1", "10 -- DID:100A Scripted card 10",
                                        "11 -- <Error 13>"]),
            (["cardlnk", "watch", "--interval", "5", "10"], ["10"]),  # the number alone goes on the line
            (["cardlnk", "read", "2"], ["2"]),
            (["cardlnk", "write", "13"], []),
        ]
        for words, replies in rows:
            with self.subTest(words=words):
                self.assertEqual(self.complete(words, driver.env)[0], replies)

    def test_help_offers_subcommands(self):
        self.assertEqual(self.complete(["cardlnk", "help", "w"], sim_env())[0], ["write", "wait", "watch"])
        self.assertEqual(self.complete(["cardlnk", "help", "read", ""], sim_env())[0], [])


if __name__ == "__main__":
    suite = sys.argv[1]
    sys.argv[1:] = [f"Test{suite}"]
    unittest.main(verbosity=2)
