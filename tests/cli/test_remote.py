#!/usr/bin/env python3
"""cardlnk serve and the remote backend, run as programs.

Serve: the server's answers to well-formed and hostile request lines, a table.
Remote: cards of other "machines" through the tool: local servers of this
build, an ssh stand-in (tests/remote/fake_ssh.sh) for --host and
CARDLNK_REMOTE, and a server that never answers.
This process is a child subreaper, so that a server left behind by the tool
becomes its child and is seen. Usage: test_remote.py SUITE.
Environment: CARDLNK (the program), CLI_SOURCE (the source tree), PYTHON.
"""
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

CARDLNK = os.environ["CARDLNK"]
SOURCE = os.environ["CLI_SOURCE"]
PYTHON = os.environ.get("PYTHON", sys.executable)
CARDS_INI = os.path.join(SOURCE, "tests", "cli", "cards.ini")
REMOTE = os.path.join(SOURCE, "tests", "remote")

PR_SET_CHILD_SUBREAPER = 36


def base_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CARDLNK", "LD_PRELOAD", "FAKE_SSH"))}
    env["LC_ALL"] = "C"
    return env


def run(args, env, stdin=None, timeout=30):
    return subprocess.run([CARDLNK, *args], env=env, input=stdin, capture_output=True, timeout=timeout,
                          check=False)


def children():
    """Processes whose parent is this one: servers left behind end up here."""
    found = []
    for task in os.listdir(f"/proc/{os.getpid()}/task"):
        with open(f"/proc/{os.getpid()}/task/{task}/children", encoding="ascii") as listed:
            found += [int(pid) for pid in listed.read().split()]
    return found


def described(pid):
    """What ps would say of a process: its name, state, parent and group."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            text = stat.read()
    except OSError:
        return f"{pid} (gone)"
    name, rest = text[text.index("(") + 1:text.rindex(")")], text[text.rindex(")") + 2:].split()
    return f"{pid} ({name}) state {rest[0]} parent {rest[1]} group {rest[2]}"


def end_left_behind():
    """Kills and reaps what is left: a whole group where it leads one, else the
    process alone. Returns how each looked before."""
    left = [described(pid) for pid in children()]
    for pid in children():
        for kill in (os.killpg, os.kill):
            try:
                kill(pid, signal.SIGKILL)
                break
            except ProcessLookupError:
                pass
        os.waitpid(pid, 0)
    return left


def serve_command(config, *options):
    return " ".join(["env", "CARDLNK_BACKEND=", "CARDLNK_CONFIG=" + config, CARDLNK, "serve", *options])


def rpc(method, params=None, id_=1):
    request = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        request["params"] = params
    return json.dumps(request)


def ok(result, id_=1):
    return {"jsonrpc": "2.0", "id": id_, "result": result}


def err(code, message, id_=1):
    return {"jsonrpc": "2.0", "id": id_, "error": {"code": code, "message": message}}


def errno_err(error, name, id_=1):
    return {"jsonrpc": "2.0", "id": id_,
            "error": {"code": -32000, "message": os.strerror(error), "data": {"errno": error, "name": name}}}


BAD_PARAMS = "Invalid params: card and offset must be 32-bit numbers"
BAD_VALUE = "Invalid params: value must be a byte, 0 to 255"
NOT_REQUEST = "Invalid Request: needs \"jsonrpc\":\"2.0\" and a method"
# The program names itself as --version does.
VERSION = subprocess.run([CARDLNK, "--version"], capture_output=True, check=True, text=True).stdout.strip()
HELLO = {"protocol": 1, "program": VERSION, "read_only": False}


def identity(config):
    """This machine, user and configuration, as a hello's path names them."""
    try:
        with open("/etc/machine-id", encoding="ascii") as machine_id:
            machine = machine_id.readline().rstrip("\n")
    except OSError:
        machine = ""
    return f"{socket.gethostname()} {machine} uid {os.getuid()} {os.path.realpath(config) if config else 'default'}"


class TestServe(unittest.TestCase):
    """Request lines in, answer lines out, against the cards of cards.ini."""

    def answers(self, data, *options):
        env = dict(base_env(), CARDLNK_CONFIG=CARDS_INI)
        result = run(["serve", *options], env, stdin=data)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        return [json.loads(line) for line in result.stdout.decode("utf-8").splitlines()]

    def test_requests(self):
        long_ok = '{"jsonrpc":"2.0","id":1,"method":"count"' + " " * 65000
        long_ok += " " * (65535 - len(long_ok)) + "}"
        rows = [
            # request lines, answers
            ([rpc("hello", {"protocol": 1, "hops": 1})], [ok(HELLO)]),
            # Answered in the lower of the client's newest version and the server's.
            ([rpc("hello", {"protocol": 2, "hops": 1})], [ok(dict(HELLO, protocol=2))]),
            ([rpc("hello", {"protocol": 3, "hops": 1})], [ok(dict(HELLO, protocol=2))]),
            ([rpc("hello", {"protocol": 0, "hops": 1})],
             [err(-32602, "Invalid params: protocol must be a version number, 1 or more; this server speaks 1 to 2")]),
            ([rpc("hello", {"protocol": 1, "hops": 8})], [ok(HELLO)]),
            ([rpc("hello", {"protocol": 1, "hops": 9})], [errno_err(40, "ELOOP")]),
            # A refused hello ends the conversation: nothing behind it is answered.
            ([rpc("hello", {"protocol": 1, "hops": 9}), rpc("count", None, 2)], [errno_err(40, "ELOOP")]),
            # This machine and configuration on the way already: no loop, as this side's cards are its own.
            ([rpc("hello", {"protocol": 1, "hops": 2, "path": ["elsewhere", identity(CARDS_INI)], "machines": 5}),
              rpc("count", None, 2)], [ok(HELLO), ok(3, 2)]),
            ([rpc("hello", {"protocol": 1, "hops": 2, "path": ["elsewhere"], "machines": 5})], [ok(HELLO)]),
            ([rpc("hello", {"protocol": 1, "path": "x"})],
             [err(-32602, "Invalid params: path must be a list of at most 9 names")]),
            ([rpc("hello", {"protocol": 1, "machines": 33})],
             [err(-32602, "Invalid params: machines must be a count up to 32")]),
            ([rpc("hello", {"protocol": 1, "hops": "2"})], [err(-32602, "Invalid params: hops must be a count")]),
            ([rpc("count")], [ok(3)]),
            ([rpc("query", {"card": 0})], [ok({"device_id": 0x10EE7024, "name": "Bench PIO card"})]),
            ([rpc("query", {"card": 1})], [errno_err(13, "EACCES")]),
            ([rpc("query", {"card": 3})], [errno_err(19, "ENODEV")]),
            ([rpc("query", {})], [err(-32602, "Invalid params: card must be a 32-bit number")]),
            ([rpc("read", {"card": 0, "offset": 1})], [ok(255)]),
            ([rpc("read", {"card": 0, "offset": 5})], [errno_err(5, "EIO")]),
            ([rpc("read", {"card": -1, "offset": 0})], [errno_err(19, "ENODEV")]),
            ([rpc("read", {"card": 0, "offset": 20})], [errno_err(22, "EINVAL")]),
            ([rpc("write", {"card": 0, "offset": 6, "value": 0xA5}), rpc("read", {"card": 0, "offset": 6}, 2)],
             [ok(None), ok(0xA5, 2)]),
            # Wrong types and sizes of numbers.
            ([rpc("read", {"card": "0", "offset": 0})], [err(-32602, BAD_PARAMS)]),
            ([rpc("read", {"card": 0.0, "offset": 0})], [err(-32602, BAD_PARAMS)]),
            ([rpc("read", {"card": 2 ** 31, "offset": 0})], [err(-32602, BAD_PARAMS)]),
            ([rpc("read", {"card": -2 ** 31 - 1, "offset": 0})], [err(-32602, BAD_PARAMS)]),
            (['{"jsonrpc":"2.0","id":1,"method":"read","params":{"card":0,"offset":' + "9" * 30 + "}}"],
             [err(-32602, BAD_PARAMS)]),
            # Beyond a double: the JSON parser's own overflow.
            (['{"jsonrpc":"2.0","id":1,"method":"read","params":{"card":1e400,"offset":0}}'],
             [err(-32700, "Parse error", None)]),
            ([rpc("read", {"card": 0})], [err(-32602, BAD_PARAMS)]),
            ([rpc("write", {"card": 0, "offset": 6, "value": 256})], [err(-32602, BAD_VALUE)]),
            ([rpc("write", {"card": 0, "offset": 6, "value": -1})], [err(-32602, BAD_VALUE)]),
            ([rpc("write", {"card": 0, "offset": 6})], [err(-32602, BAD_VALUE)]),
            ([rpc("read", [0, 1])], [err(-32602, "Invalid params: must be an object")]),
            # Ranges: values as hex digits, 2 x width a register; a failure says how many were done.
            ([rpc("read_range", {"card": 0, "offset": 0, "width": 2, "count": 2})], [ok("ff004112")]),
            ([rpc("read_range", {"card": 0, "offset": 0, "width": 4, "count": 0})], [ok("")]),
            ([rpc("read_range", {"card": 0, "offset": 2, "width": 1, "count": 5})],
             [{"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": os.strerror(5), "data": {
                 "errno": 5, "name": "EIO", "done": 3, "values": "124142"}}}]),
            ([rpc("read_range", {"card": 0, "offset": 16, "width": 4, "count": 2})],
             [{"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": os.strerror(22), "data": {
                 "errno": 22, "name": "EINVAL", "done": 1, "values": "00000000"}}}]),
            ([rpc("read_range", {"card": 0, "offset": 1, "width": 2, "count": 1})],
             [{"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": os.strerror(22), "data": {
                 "errno": 22, "name": "EINVAL", "done": 0, "values": ""}}}]),
            ([rpc("read_range", {"card": 0, "offset": 0, "width": 3, "count": 1})],
             [err(-32602, "Invalid params: width must be 1, 2 or 4")]),
            ([rpc("read_range", {"card": 0, "offset": 0, "width": 4, "count": 4097})],
             [err(-32602, "Invalid params: count must be from 0 to 4096 registers of width 4")]),
            ([rpc("read_range", {"card": 0, "offset": 0, "width": 1, "count": 16384}),
              rpc("read_range", {"card": 0, "offset": 0, "width": 1, "count": 16385}, 2)],
             [{"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": os.strerror(5), "data": {
                 "errno": 5, "name": "EIO", "done": 5, "values": "00ff124142"}}},
              err(-32602, "Invalid params: count must be from 0 to 16384 registers of width 1", 2)]),
            ([rpc("write_range", {"card": 0, "offset": 6, "width": 2, "values": "beef"}),
              rpc("read_range", {"card": 0, "offset": 6, "width": 1, "count": 2}, 2)], [ok(None), ok("efbe", 2)]),
            ([rpc("write_range", {"card": 0, "offset": 6, "width": 2, "values": "bee"})],
             [err(-32602, "Invalid params: values must be hex digits, 4 a register, for at most 16384 bytes")]),
            ([rpc("write_range", {"card": 0, "offset": 6, "width": 1, "values": "xy"})],
             [err(-32602, "Invalid params: values must be hex digits, 2 a register, for at most 16384 bytes")]),
            ([rpc("write_range", {"card": 0, "offset": 0, "width": 1, "values": "00" * 16385})],
             [err(-32602, "Invalid params: values must be hex digits, 2 a register, for at most 16384 bytes")]),
            ([rpc("write_range", {"card": 0, "offset": 6, "width": 1, "values": 7})],
             [err(-32602, "Invalid params: values must be a string of hex digits")]),
            ([rpc("write_range", {"card": 0, "offset": 0, "width": 4, "values": "0000000000000000"})],
             [{"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": os.strerror(5), "data": {
                 "errno": 5, "name": "EIO", "done": 1}}}]),
            # A masked write in one step: the bits of mask take value's, the answer is the register before.
            ([rpc("modify", {"card": 0, "offset": 6, "width": 1, "value": 1, "mask": 0x0F}),
              rpc("read", {"card": 0, "offset": 6}, 2)], [ok(0x7E), ok(0x71, 2)]),
            ([rpc("modify", {"card": 0, "offset": 0, "width": 2, "value": 0x1200, "mask": 0xFF00}),
              rpc("read_range", {"card": 0, "offset": 0, "width": 1, "count": 2}, 2)], [ok(0xFF00), ok("0012", 2)]),
            ([rpc("modify", {"card": 0, "offset": 5, "width": 1, "value": 1, "mask": 1})], [errno_err(5, "EIO")]),
            ([rpc("modify", {"card": 0, "offset": 1, "width": 2, "value": 1, "mask": 1})], [errno_err(22, "EINVAL")]),
            ([rpc("modify", {"card": 0, "offset": 6, "width": 1, "value": 0x100, "mask": 1})],
             [err(-32602, "Invalid params: value and mask must be numbers from 0 to 255, the bits of a register "
                          "of width 1")]),
            ([rpc("modify", {"card": 0, "offset": 6, "width": 2, "value": 1})],
             [err(-32602, "Invalid params: value and mask must be numbers from 0 to 65535, the bits of a register "
                          "of width 2")]),
            ([rpc("modify", {"card": 0, "offset": 6, "width": 3, "value": 1, "mask": 1})],
             [err(-32602, "Invalid params: width must be 1, 2 or 4")]),
            # Requests that are not.
            ([rpc("format")], [err(-32601, "Method not found")]),
            (["not json"], [err(-32700, "Parse error", None)]),
            (['{"jsonrpc":"2.0","id":1,"method":"count"'], [err(-32700, "Parse error", None)]),
            ([b'{"jsonrpc":"2.0","id":1,"method":"co\xffunt"}'], [err(-32700, "Parse error", None)]),
            (["42"], [err(-32600, "Invalid Request: not an object", None)]),
            (['{"id":1,"method":"count"}'], [err(-32600, NOT_REQUEST)]),
            (['{"jsonrpc":"1.0","id":1,"method":"count"}'], [err(-32600, NOT_REQUEST)]),
            (['{"jsonrpc":"2.0","id":1,"method":7}'], [err(-32600, NOT_REQUEST)]),
            (['{"jsonrpc":"2.0","id":{},"method":"count"}'],
             [err(-32600, "Invalid Request: id must be a string, a number or null", None)]),
            ([rpc("count", None, "a")], [ok(3, "a")]),
            # Batches and notifications.
            (["[]"], [err(-32600, "Invalid Request: an empty batch", None)]),
            (["[" + ",".join([rpc("read", {"card": 0, "offset": 2}, 1), '{"jsonrpc":"2.0","method":"write",'
                              '"params":{"card":0,"offset":7,"value":9}}', rpc("read", {"card": 0, "offset": 7}, 3),
                              "5"]) + "]"],
             [[ok(0x12, 1), ok(9, 3), err(-32600, "Invalid Request: not an object", None)]]),
            (['[{"jsonrpc":"2.0","method":"count"}]', '{"jsonrpc":"2.0","method":"count"}'], []),
            (["[" * 100000 + "]" * 100000], [err(-32600, "Invalid Request: line longer than 65536 bytes", None)]),
            (["[" * 30000 + "]" * 30000], [[err(-32600, "Invalid Request: not an object", None)]]),
            # Lines: too long ones are refused and skipped, CR LF, blank ones, the last without its end.
            (["x" * 200000, rpc("count")],
             [err(-32600, "Invalid Request: line longer than 65536 bytes", None), ok(3)]),
            ([long_ok], [ok(3)]),
            ([long_ok + " ", rpc("count", None, 2)],
             [err(-32600, "Invalid Request: line longer than 65536 bytes", None), ok(3, 2)]),
            ([rpc("count") + "\r", "", "   "], [ok(3)]),
            # A NUL byte is not JSON text: the line is refused, not cut there.
            ([rpc("count")[:-1] + '\0, "x": 1}', rpc("count", None, 2)],
             [err(-32700, "Parse error: a NUL byte in the line", None), ok(3, 2)]),
            # Answers stay within the line limit: a batch whose answers could pass it is refused whole.
            (["[" + ",".join(rpc("write", {"card": 0, "offset": 6, "value": 1}, i) for i in range(100)) + "]",
              rpc("read", {"card": 0, "offset": 6}, 2)],
             [err(-32600, "Invalid Request: the answers to this batch could pass 65536 bytes; none was run: "
                          "send fewer requests in one batch", None), ok(0x7E, 2)]),
            (["[" + ",".join(rpc("count", None, i) for i in range(80)) + "]"], [[ok(3, i) for i in range(80)]]),
        ]
        for lines, expected in rows:
            data = b"".join((line if isinstance(line, bytes) else line.encode()) + b"\n" for line in lines)
            with self.subTest(request=data[:120]):
                self.assertEqual(self.answers(data), expected)
        with self.subTest(request="no newline at the end"):
            self.assertEqual(self.answers(rpc("count").encode()), [ok(3)])

    def test_read_only(self):
        data = "\n".join([rpc("hello", {"protocol": 1, "hops": 1}), rpc("write", {"card": 0, "offset": 6, "value": 1}, 2),
                          rpc("read", {"card": 0, "offset": 1}, 3),
                          rpc("write_range", {"card": 0, "offset": 6, "width": 1, "values": "01"}, 4),
                          rpc("modify", {"card": 0, "offset": 6, "width": 1, "value": 1, "mask": 1}, 5), ""]).encode()
        self.assertEqual(self.answers(data, "--read-only"),
                         [ok(dict(HELLO, read_only=True)), errno_err(30, "EROFS", 2), ok(255, 3),
                          errno_err(30, "EROFS", 4), errno_err(30, "EROFS", 5)])

    def test_answers_arrive_one_by_one(self):
        """Each answer is written before the next request is read."""
        env = dict(base_env(), CARDLNK_CONFIG=CARDS_INI)
        with subprocess.Popen([CARDLNK, "serve"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE) as server:
            for i in range(3):
                server.stdin.write((rpc("read", {"card": 0, "offset": 1}, i) + "\n").encode())
                server.stdin.flush()
                self.assertEqual(json.loads(server.stdout.readline()), ok(255, i))
            server.stdin.close()
            self.assertEqual(server.wait(timeout=10), 0)


class TestRemote(unittest.TestCase):
    """The tool on remote cards."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def tearDown(self):
        # A process that became ours may be ending right now: it is given a
        # moment, and reaped; one still running then was left behind. (In a
        # sanitizer build the leak check at exit runs in a clone of the
        # process, in its group: a server ended during it leaves that to us.)
        deadline = time.monotonic() + 2
        while children() and time.monotonic() < deadline:
            for pid in children():
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    print(f"ended after the tool: {pid}", file=sys.stderr)
            time.sleep(0.02)
        self.assertEqual(end_left_behind(), [])

    def config(self, text):
        path = os.path.join(self.folder, "remote.ini")
        with open(path, "w", encoding="utf-8") as config:
            config.write("[driver]\nbackend = remote\n" + text)
        return dict(base_env(), CARDLNK_CONFIG=path)

    def two_machines(self):
        return self.config(f"[remote.bench]\ncommand = {serve_command(CARDS_INI)}\n"
                           f"[remote.look]\ncommand = {serve_command('', '--read-only')}\n")

    def fake_ssh(self):
        """An environment whose ssh is the stand-in, and the file it logs to."""
        bin_dir = os.path.join(self.folder, "bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.join(REMOTE, "fake_ssh.sh"), os.path.join(bin_dir, "ssh"))
        log = os.path.join(self.folder, "ssh.log")
        env = dict(base_env(), PATH=bin_dir + ":" + os.environ["PATH"], FAKE_SSH_LOG=log,
                   FAKE_SSH_CONFIG=CARDS_INI, FAKE_SSH_PATH=os.path.dirname(CARDLNK), CARDLNK_CONFIG="")
        return env, log

    def test_two_machines(self):
        env = self.two_machines()
        rows = [
            (["list"], "[0] DID:10EE7024 Bench PIO card (bench)\n<Error 13>\n"
                       "[2] DID:000E Card without registers (bench)\n"
                       "[3] DID:5EED0024 Simulated digital I/O card, 24 lines (look)\n"
                       "[4] DID:5EED0108 Simulated relay card, 8 relays (look)\n"
                       "[5] DID:5EED1016 Simulated A/D converter, 16 channels (look)\n",
             "cardlnk: query card 1: Permission denied (EACCES, 13)\n", 1),
            (["read", "0", "0", "4"], "00 ff 12 41\n", "", 0),
            (["read", "3", "0x10", "2"], "24 01\n", "", 0),
            (["read", "0", "5"], "--\n", "cardlnk: read card 0 offset 0x05: Input/output error (EIO, 5)\n", 1),
            (["read", "0", "0x14"], "--\n", "cardlnk: read card 0 offset 0x14: Invalid argument (EINVAL, 22); "
                                           "card 0 has 20 registers (0x00 to 0x13)\n", 1),
            (["write", "3", "0", "1"], "",
             "cardlnk: write card 3 offset 0x00: Read-only file system (EROFS, 30)\n", 1),
            (["run", "-"], "", "", 0),
        ]
        for args, stdout, stderr, code in rows:
            with self.subTest(args=args):
                stdin = b"write 0 6 5a\nexpect 0 6 5a\n" if args[0] == "run" else None
                result = run(args, env, stdin=stdin)
                self.assertEqual((result.stdout.decode(), result.stderr.decode(), result.returncode),
                                 (stdout, stderr, code))
        listed = json.loads(run(["list", "--json"], env).stdout)
        self.assertEqual([card["name"] for card in listed][3], "Simulated digital I/O card, 24 lines (look)")

    def test_a_read_past_the_end_of_a_remote_card_reads_as_of_a_local_one(self):
        """Registers behind the end are refused at once, not asked for one by one; a register
        refusing EINVAL inside the card is no end."""
        inside = os.path.join(self.folder, "inside.ini")
        with open(inside, "w", encoding="utf-8") as config:
            config.write("[driver]\nbackend = sim\nstate = none\n[card.holed]\nregisters = 10\nfail = 5:EINVAL\n")
        log = os.path.join(self.folder, "far.log")
        for cards, args, most in ((CARDS_INI, ["read", "0", "0", "65536"], 40), (inside, ["read", "0", "0", "10"], 10)):
            with self.subTest(args=args):
                local = run(args, dict(base_env(), CARDLNK_CONFIG=cards))
                if os.path.exists(log):
                    os.remove(log)
                far = self.config(f"[remote.far]\ncommand = env CARDLNK_LOG={log} {serve_command(cards)}\n")
                remote = run(args, far)
                self.assertEqual((remote.stdout, remote.stderr.decode(), remote.returncode),
                                 (local.stdout, local.stderr.decode(), local.returncode))
                with open(log, encoding="ascii") as calls:
                    self.assertLessEqual(len([call for call in calls if "call=RelIn" in call]), most)

    def test_a_local_server_reads_its_own_configuration(self):
        """Not this side's CARDLNK_CONFIG, which would make it call itself."""
        env = self.config(f"[remote.plain]\ncommand = {CARDLNK} serve\n")
        result = run(["list"], env)
        self.assertEqual((result.stdout.decode(), result.stderr.decode(), result.returncode),
                         ("[0] DID:5EED0024 Simulated digital I/O card, 24 lines (plain)\n"
                          "[1] DID:5EED0108 Simulated relay card, 8 relays (plain)\n"
                          "[2] DID:5EED1016 Simulated A/D converter, 16 channels (plain)\n", "", 0))

    def test_host_option_and_environment_take_the_default_ssh_command(self):
        env, log = self.fake_ssh()
        expected = ("[0] DID:10EE7024 Bench PIO card (rack3)\n<Error 13>\n"
                    "[2] DID:000E Card without registers (rack3)\n")
        for args, extra in ((["--host", "rack3", "list"], {}), (["list"], {"CARDLNK_REMOTE": "rack3"})):
            with self.subTest(args=args, extra=extra):
                result = run(args, dict(env, **extra))
                self.assertEqual((result.stdout.decode(), result.stderr.decode(), result.returncode),
                                 (expected, "cardlnk: query card 1: Permission denied (EACCES, 13)\n", 1))
        with open(log, encoding="utf-8") as calls:
            self.assertEqual(calls.read().splitlines(), [
                "-T -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=5 -- rack3 cardlnk serve"] * 2)

    def test_host_lists_give_one_card_list_labelled_by_machine(self):
        """A machine that is down is reported; the others are served."""
        env, _ = self.fake_ssh()
        result = run(["list"], dict(env, CARDLNK_REMOTE="rack3,rack4"))
        self.assertEqual(result.stdout.decode().splitlines(),
                         ["[0] DID:10EE7024 Bench PIO card (rack3)", "<Error 13>",
                          "[2] DID:000E Card without registers (rack3)",
                          "[3] DID:10EE7024 Bench PIO card (rack4)", "<Error 13>",
                          "[5] DID:000E Card without registers (rack4)"])
        result = run(["list"], dict(env, CARDLNK_REMOTE="rack3,down"))
        self.assertEqual(result.stdout.decode().splitlines(),
                         ["[0] DID:10EE7024 Bench PIO card (rack3)", "<Error 13>",
                          "[2] DID:000E Card without registers (rack3)"])
        self.assertIn("cardlnk: remote down: ssh: connect to host down port 22: Connection refused\n"
                      "cardlnk: remote down: the command ended; no cards from it\n", result.stderr.decode())
        # One that never answers costs the one before it nothing.
        result = run(["--host", "rack3,blackhole,rack4", "list"], env)
        self.assertEqual(result.stdout.decode().splitlines(),
                         ["[0] DID:10EE7024 Bench PIO card (rack3)", "<Error 13>",
                          "[2] DID:000E Card without registers (rack3)"])
        self.assertEqual(result.stderr.decode(),
                         "cardlnk: remote blackhole: no answer within 5000 ms; the command was ended; no cards from it\n"
                         "cardlnk: remote rack4: no cards from it: their numbers follow the cards of blackhole, "
                         "which did not answer and has no cards = N in its section\n"
                         "cardlnk: query card 1: Permission denied (EACCES, 13)\n")
        for hosts in ("rack3,", "rack3,-oProxyCommand=x", "rack3,rack3"):
            with self.subTest(hosts=hosts):
                result = run(["list"], dict(env, CARDLNK_REMOTE=hosts))
                self.assertEqual(result.stdout, b"")
                self.assertTrue(result.stderr.decode().startswith("cardlnk: CARDLNK_REMOTE: "), result.stderr)

    def test_machines_that_reach_each_other_end_at_once(self):
        """Two sections whose far side reads this configuration again: no fan-out of processes."""
        path = os.path.join(self.folder, "remote.ini")
        starts = os.path.join(self.folder, "starts")
        again = f"sh -c 'echo >>{starts}; exec env CARDLNK_CONFIG={path} {CARDLNK} serve'"
        env = self.config(f"[remote.a]\ncommand = {again}\n[remote.b]\ncommand = {again}\n")
        start = time.monotonic()
        try:
            result = run(["list"], env, timeout=20)
        finally:
            for left in end_left_behind():  # a fan-out's leftovers; the count of starts below tells
                print(f"left behind: {left}", file=sys.stderr)
        self.assertLess(time.monotonic() - start, 5)
        # Each far side finds the loop as it starts and answers hello with it: the tool knows at once.
        step = f"{socket.gethostname()} ({os.path.realpath(path)})"
        self.assertEqual(result.stderr.decode(), "".join(
            f"cardlnk: remote {label}: hello refused: the machines reach each other in a loop: {step} -> {step}; "
            "its machines are not started; no cards from it\n" for label in ("a", "b")) + "cardlnk: no cards\n")
        self.assertEqual(result.returncode, 1)
        with open(starts, encoding="ascii") as started:
            self.assertEqual(len(started.read().splitlines()), 2)

    def test_a_host_without_cardlnk_gives_no_cards(self):
        env, _ = self.fake_ssh()
        env["FAKE_SSH_PATH"] = self.folder  # no cardlnk there
        env["PATH"] = env["PATH"].split(":")[0] + ":/usr/bin:/bin"
        result = run(["--host", "rack3", "list"], env)
        self.assertEqual(result.stdout, b"")
        self.assertTrue(result.stderr.decode().endswith(
            "cardlnk: remote rack3: the command ended; no cards from it\ncardlnk: no cards\n"), result.stderr)
        # A machine that gave no cards fails the list.
        self.assertEqual(result.returncode, 1)

    def test_a_server_that_never_answers_is_ended(self):
        pid_file = os.path.join(self.folder, "server.pid")
        env = self.config(f"[remote.mute]\ncommand = {PYTHON} {REMOTE}/fake_server.py silent {pid_file}\n"
                          "timeout = 2000\n")
        start = time.monotonic()
        result = run(["list"], env)
        self.assertLess(time.monotonic() - start, 10)
        self.assertEqual(result.stdout.decode(), "<Error 110>\n<Error 113>\n")
        self.assertEqual(result.stderr.decode(),
                         "cardlnk: remote mute: no answer within 2000 ms; the command was ended\n"
                         "cardlnk: query card 0: Connection timed out (ETIMEDOUT, 110); 2 cards failed\n")
        with open(pid_file, encoding="ascii") as pid:
            self.assertFalse(os.path.exists(f"/proc/{int(pid.read())}"))

    def test_ctrl_c_ends_a_watch_of_remote_cards_as_of_local_ones(self):
        """SIGINT is the tool's to take, whichever thread the system gives it to."""
        env = self.two_machines()
        for attempt in range(6):
            with self.subTest(attempt=attempt):
                with subprocess.Popen([CARDLNK, "watch", "0", "0", "--interval", "10"], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) as tool:
                    tool.stdout.readline()  # polling
                    tool.send_signal(signal.SIGINT)
                    _, stderr = tool.communicate(timeout=10)
                    self.assertEqual((tool.returncode, stderr), (0, b""))

    def test_servers_end_with_a_killed_tool(self):
        """A tool ended by a signal leaves its server without input: it ends."""
        env = self.two_machines()
        with subprocess.Popen([CARDLNK, "watch", "0", "0"], env=env, stdout=subprocess.PIPE) as tool:
            tool.stdout.readline()  # polling
            servers = [int(pid) for pid in open(f"/proc/{tool.pid}/task/{tool.pid}/children",
                                                encoding="ascii").read().split()]
            self.assertEqual(len(servers), 2)
            tool.send_signal(signal.SIGKILL)
            tool.wait(timeout=10)
        deadline = time.monotonic() + 10
        while servers and time.monotonic() < deadline:
            for pid in list(servers):
                if os.waitpid(pid, os.WNOHANG)[0] == pid:  # ours now, as the subreaper
                    servers.remove(pid)
            time.sleep(0.02)
        self.assertEqual(servers, [])


if __name__ == "__main__":
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("cannot become a child subreaper")
    suite = sys.argv[1]
    sys.argv[1:] = [f"Test{suite}"]
    unittest.main(verbosity=2)
