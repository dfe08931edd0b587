"""The window, portpeek, on the host under an X server of its own: what a
user does with the mouse and keyboard (xdotool) and what the window shows
(screenshots with ImageMagick's import, kept for a person to look at). What
the window asked of the library is read from the library's access log
(CARDLNK_LOG), which names the card, the register and the result; the
pixels only tell whether a part of the window changed."""

import os
import re
import select
import subprocess
import time

# The window's client area, as tests/program/program_test.sh measures it:
# the card list spans the top edge (21 pixels), the scroll box follows with
# a 2-pixel border, row i at 8 + 32i inside it: its read button at x 10, its
# write button at x 42, its value box at x 74, 64 by 24; the status bar is
# the bottom 19 pixels.


def row_y(row):
    return 21 + 2 + 8 + 32 * row + 12


def read_button(row):
    return (2 + 8 + 12, row_y(row))


def write_button(row):
    return (2 + 40 + 12, row_y(row))


def value_box(row):
    return (2 + 72 + 3, 21 + 2 + 8 + 32 * row + 3, 58, 18)  # inside its frame: x, y, width, height


class Failed(Exception):
    """What the window case saw go wrong, in one line."""


class Window:
    """An X server of its own and portpeek on it; both end with the block."""

    def __init__(self, portpeek, env, folder, name="window"):
        self.portpeek, self.folder, self.name = portpeek, folder, name
        self.log = os.path.join(folder, f"{name}.log")
        self.env = dict(env, QT_QPA_PLATFORM="xcb", XAUTHORITY="/dev/null", CARDLNK_LOG=self.log)
        self.server = self.program = self.errors = None
        self.window = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def start(self):
        # -displayfd: the server picks a free display itself (see
        # tests/program/xvfb_run.sh); -noreset keeps it when a client leaves.
        reader, writer = os.pipe()
        try:
            self.server = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-noreset", "-nolisten", "tcp",
                                            "-screen", "0", "1024x768x24"], pass_fds=[writer],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except FileNotFoundError:
            os.close(reader)
            os.close(writer)
            raise Failed("Xvfb is not installed (xvfb)") from None
        os.close(writer)
        display = b""
        deadline = time.monotonic() + 15
        while not display.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([reader], [], [], 0.5)[0]:
                chunk = os.read(reader, 64)
                if not chunk:
                    break
                display += chunk
        os.close(reader)
        if not display.endswith(b"\n"):
            raise Failed("the X server gave no display in 15 s")
        self.env["DISPLAY"] = ":" + display.decode().strip()
        self.errors = open(os.path.join(self.folder, f"{self.name}.err"), "w+")
        self.program = subprocess.Popen([self.portpeek], env=self.env, stdout=self.errors, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.program.poll() is not None:
                raise Failed(f"portpeek ended (exit status {self.program.returncode}) before its window appeared")
            found = self.xdotool("search", "--onlyvisible", "--name", "^Portpeek$", check=False).split()
            if found:
                self.window = found[0]
                return
            time.sleep(0.1)
        raise Failed("no window titled Portpeek appeared in 60 s")

    def __exit__(self, *_):
        for process in (self.program, self.server):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        if self.errors is not None:
            self.errors.close()

    def xdotool(self, *args, check=True):
        try:
            result = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=10,
                                    check=False)
        except FileNotFoundError:
            raise Failed("xdotool is not installed") from None
        if check and result.returncode != 0:
            raise Failed(f"xdotool {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def click(self, point):
        self.xdotool("mousemove", "--window", self.window, str(point[0]), str(point[1]), "click", "1")

    def keys(self, *names):
        self.xdotool("key", "--window", self.window, *names)

    def type_into(self, row, text):
        """Replaces the text of row's value box."""
        self.click((value_box(row)[0] + 20, row_y(row)))
        self.keys("ctrl+a")
        self.xdotool("type", "--window", self.window, "--delay", "50", text)

    def calls(self):
        """The access log's lines, as dictionaries of their fields."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as log:
            return [dict(re.findall(r"(\w+)=(\S+)", line)) for line in log]

    def press(self, button, function, card, offset, timeout=10):
        """Clicks a row's button; returns the access log's line of the call
        it made, which must be function on card at offset."""
        before = len(self.calls())
        self.click(button)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            new = self.calls()[before:]
            if new:
                call = new[0]
                if (call.get("call"), call.get("card"), call.get("offset")) != (function, str(card), hex(offset)):
                    raise Failed(f"the button called {call.get('call')} on card {call.get('card')} at "
                                 f"{call.get('offset')}, not {function} on card {card} at {hex(offset)}")
                time.sleep(0.3)  # the window words the result after the call returns
                return call
            if self.program.poll() is not None:
                raise Failed(f"portpeek ended (exit status {self.program.returncode})")
            time.sleep(0.1)
        raise Failed(f"the button made no call in {timeout} s")

    def screenshot(self, path):
        try:
            subprocess.run(["import", "-window", self.window, path], env=self.env, capture_output=True, timeout=20,
                           check=True)
        except FileNotFoundError:
            raise Failed("import is not installed (imagemagick)") from None
        except subprocess.CalledProcessError as error:
            raise Failed(f"import could not take a screenshot: {error.stderr.decode(errors='replace').strip()}")
        return path


def pixels(path, box):
    """The raw RGB pixels of the box (x, y, width, height) of a screenshot."""
    x, y, width, height = box
    return subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "rgb:-"],
                          capture_output=True, timeout=20, check=True).stdout


def size(path):
    out = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, timeout=20,
                         check=True).stdout.split()
    return int(out[0]), int(out[1])


def status_bar(path):
    width, height = size(path)
    return (0, height - 19, width - 20, 19)  # without the size grip


def expected(portpeek, env, folder, read_ok, read_failed):
    """Screenshots of what the window shows for a read of FA in row 8 and
    for one that fails with ENODEV in row 9, on a simulated card whose
    register 9 fails so: the same program on an X server of the same kind
    draws the same pixels, so that a part of another window can be compared
    with them, text and all."""
    config = os.path.join(folder, "expected.ini")
    with open(config, "w") as out:
        out.write("[driver]\nbackend = sim\nstate = none\n[card.expected]\nid = 0x1\n"
                  "values = 00 00 00 00 00 00 00 00 fa\nfail = 9:ENODEV\n")
    env = {k: v for k, v in env.items() if not k.startswith("CARDLNK_")}
    env["CARDLNK_CONFIG"] = config
    with Window(portpeek, env, folder, "expected") as win:
        if win.press(read_button(8), "RelInPortB", 0, 8).get("value") != "0xfa":
            raise Failed("the simulated card did not read fa")
        win.screenshot(read_ok)
        if win.press(read_button(9), "RelInPortB", 0, 9).get("errno") != "ENODEV":
            raise Failed("the simulated card's register 9 did not fail with ENODEV")
        win.screenshot(read_failed)
