"""What the Python module's tests share: the library's environment, set
before its first call (it reads it once per process), and the access log,
which tells what reached the cards.

Environment: PYTHONPATH (the build tree's package), CARDLNK_PROGRAM (the
tool of this build, for cardlnk serve).
"""
import atexit
import os
import re
import shutil
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CARDS_INI = os.path.join(HERE, "cards.ini")
CARDLNK = os.environ.get("CARDLNK_PROGRAM", "cardlnk")

LINE = re.compile(r"^\S+ (.*)$")


class AccessLog:
    """The library's access log: one line per driver call."""

    def __init__(self, path):
        self.path = path

    def size(self):
        try:
            return os.path.getsize(self.path)
        except FileNotFoundError:
            return 0

    def calls(self, since=0):
        """The calls logged after byte `since`, each a dict of its fields."""
        try:
            with open(self.path, encoding="utf-8", errors="replace") as log:
                log.seek(since)
                text = log.read()
        except FileNotFoundError:
            return []
        calls = []
        for line in text.splitlines():
            match = LINE.match(line)
            if match:
                calls.append(dict(field.split("=", 1) for field in match.group(1).split(" ") if "=" in field))
        return calls

    def accesses(self, since=0):
        """The register accesses logged after byte `since`: the calls without
        a card's query, which looking for its map makes."""
        return [call for call in self.calls(since) if call.get("call", "").startswith("Rel")]

    def offsets_read(self, card, since=0):
        """Every register offset that a read call of `card` covered."""
        covered = set()
        for call in self.calls(since):
            if call.get("card") != str(card) or not call.get("call", "").startswith("RelIn"):
                continue
            first = int(call["offset"], 16)
            width = int(call.get("width", "1"))
            count = int(call.get("count", "1"))
            covered.update(range(first, first + width * count))
        return covered


def start(config=None, files=None):
    """Sets the library's environment for this process: `config` (a file, or
    None for the built-in cards), cards of this process's own and an access
    log in a folder of its own. `files` maps names in that folder to their
    texts, written first; a relative `config` is one of them. Call before the
    first call of cardlnk."""
    folder = tempfile.mkdtemp(prefix="cardlnk-python-")
    atexit.register(shutil.rmtree, folder, True)
    for name, text in (files or {}).items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as written:
            written.write(text)
    if config is not None:
        config = os.path.join(folder, config)
    for variable in ("CARDLNK_CONFIG", "CARDLNK_BACKEND", "CARDLNK_REMOTE", "CARDLNK_HOPS"):
        os.environ.pop(variable, None)
    if config is not None:
        os.environ["CARDLNK_CONFIG"] = config
    os.environ["CARDLNK_STATE"] = "none"
    os.environ["CARDLNK_LOG"] = os.path.join(folder, "access.log")
    return folder, AccessLog(os.environ["CARDLNK_LOG"])


def serve_command(config, *options):
    """A [remote.LABEL] command: this build's cardlnk serve on `config`."""
    return " ".join(["env", "CARDLNK_BACKEND=", "CARDLNK_LOG=", "CARDLNK_STATE=none", "CARDLNK_CONFIG=" + config,
                     CARDLNK, "serve", *options])
