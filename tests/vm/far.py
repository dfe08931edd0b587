"""The host's side of the remote group: this build's cardlnk on the host
reaches `cardlnk serve` in the guest through a virtio-serial port, which QEMU
puts on a UNIX socket; the remote backend's command is socat on that socket.
Each case is (name, verdict, transcript), as the guest's are. The window's
case (window.py) runs where the harness is given portpeek."""

import os
import re
import subprocess
import tempfile
import time

import window


def BogusAfterRemoval(values, card="010000ed", failed="--"):
    """What a watch showed that is neither the card's value nor a failed
    read, where the removal allows none: after the first failed read, and
    before it but for the one read that was on its way as the card went
    (QEMU answers it with zeros; cardlnk.conf(5) allows a tick). Empty when
    all is well."""
    first_failure = values.index(failed) if failed in values else len(values)
    before, after = values[:max(first_failure - 1, 0)], values[first_failure:]
    return " ".join(sorted({v for v in before if v != card} | {v for v in after if v != failed}))


def devices(folder):
    """What the machine gets for the remote group: the port, named cardlnk."""
    return ["-chardev", f"socket,id=far,path={os.path.join(folder, 'far.sock')},server=on,wait=off",
            "-device", "virtio-serial-pci,id=serial", "-device", "virtserialport,chardev=far,name=cardlnk"]


class Cases:
    def __init__(self, cardlnk, folder, qmp, portpeek=None, shots=None):
        self.cardlnk, self.qmp, self.folder = cardlnk, qmp, folder
        self.portpeek, self.shots = portpeek, shots or folder
        self.config = os.path.join(folder, "far.ini")
        with open(self.config, "w") as out:
            out.write("[driver]\nbackend = remote\n[remote.guest]\n"
                      f"command = socat - UNIX-CONNECT:{os.path.join(folder, 'far.sock')}\ntimeout = 5000\n")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("CARDLNK_")}
        self.env["CARDLNK_CONFIG"] = self.config
        self.results = []

    def tool(self, *args, timeout=30):
        return subprocess.run([self.cardlnk, *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def case(self, name, status, pattern, *args):
        try:
            result = self.tool(*args)
        except subprocess.TimeoutExpired:
            self.results.append((name, "fail: did not end in 30 s", []))
            return
        out = result.stdout + result.stderr
        transcript = [f"$ cardlnk {' '.join(args)}"] + out.splitlines()
        if result.returncode != status:
            verdict = f"fail: exit status {result.returncode}, not {status}"
        elif not re.search(pattern, out, re.MULTILINE):
            verdict = f"fail: no line matches /{pattern}/"
        else:
            verdict = "pass"
        self.results.append((name, verdict, transcript))

    def unplug_under_window(self, wait_gone):
        """The window shows the guest's cards; card 2, the guest's pci-testdev
        at 03:00.0, chosen in its card list, is written and read: 00 written
        to register 0 picks the card's test 0, whose header the card then
        answers, with fa in register 8. Once QEMU has unplugged it a read is
        an error in the status bar, and the value box stays empty. What the
        status bar and the value boxes show is compared with the window on a
        simulated card that reads FA and fails with ENODEV. The screenshots
        before and after the unplug, and the simulated card's, are kept in the
        shots folder."""
        name = "far-unplug-window"
        before = os.path.join(self.shots, "far-window-before.png")
        after = os.path.join(self.shots, "far-window-after.png")
        read_ok = os.path.join(self.shots, "far-window-expected-read.png")
        read_failed = os.path.join(self.shots, "far-window-expected-error.png")
        transcript = [f"screenshots {before} and {after}"]
        verdict = "pass"
        try:
            for shot in (before, after, read_ok, read_failed):  # none left from a run before
                if os.path.exists(shot):
                    os.remove(shot)
            with window.Window(self.portpeek, self.env, self.folder) as win:
                win.keys("shift+Tab", "Down", "Down")  # from row 0's read button to the card list, its third entry
                win.type_into(0, "00")
                call = win.press(window.write_button(0), "RelOutPortB", 2, 0)
                transcript.append(f"write: {call}")
                call = win.press(window.read_button(8), "RelInPortB", 2, 8)
                transcript.append(f"read before the unplug: {call}")
                if call.get("value") != "0xfa":
                    raise window.Failed(f"register 8 of the card's test 0 read {call.get('value')}, not 0xfa")
                win.screenshot(before)
                self.qmp.command("device_del", id="testdev2")
                if not wait_gone("testdev2"):
                    raise window.Failed("03:00.0 still in the guest 30 s after device_del")
                call = win.press(window.read_button(9), "RelInPortB", 2, 9)
                transcript.append(f"read after the unplug: {call}")
                if call.get("errno") != "ENODEV" or "value" in call:
                    raise window.Failed(f"a read of the card gone was not ENODEV: {call}")
                win.screenshot(after)
            window.expected(self.portpeek, self.env, self.folder, read_ok, read_failed)
            status = window.status_bar(before)
            if window.pixels(before, status) != window.pixels(read_ok, status):
                verdict = f"fail: the status bar does not say Read OK after the read ({before})"
            elif window.pixels(before, window.value_box(8)) != window.pixels(read_ok, window.value_box(8)):
                verdict = f"fail: the value box does not show FA after the read ({before})"
            elif window.pixels(after, status) != window.pixels(read_failed, status):
                verdict = f"fail: the status bar does not say Error 19 on read. after the unplug ({after})"
            elif window.pixels(after, window.value_box(9)) != window.pixels(read_failed, window.value_box(9)):
                verdict = f"fail: the value box shows something after a read of the card gone ({after})"
        except window.Failed as failure:
            verdict = f"fail: {failure}"
        except (subprocess.SubprocessError, OSError, RuntimeError) as error:
            verdict = f"fail: {error}"
        for errors in (os.path.join(self.folder, f"{which}.err") for which in ("window", "expected")):
            if verdict != "pass" and os.path.exists(errors):
                transcript += open(errors).read().splitlines()
        self.results.append((name, verdict, transcript))

    def unplug_under_watch(self, wait_gone):
        """Card 1, the guest's 02:00.0, hot-unplugged under the host's watch:
        the host gets errno 19 from the far side, not values."""
        name = "far-unplug-watch"
        with tempfile.TemporaryFile("w+") as out:
            watch = subprocess.Popen([self.cardlnk, "watch", "1", "0", "--width", "32", "--every", "50",
                                      "--timeout", "15000"], env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                     text=True)
            verdict = "pass"
            try:
                time.sleep(2)
                self.qmp.command("device_del", id="edu2")
                if not wait_gone("edu2"):
                    verdict = "fail: 02:00.0 still in the guest 30 s after device_del"
                status = watch.wait(timeout=20)
            except subprocess.TimeoutExpired:
                watch.kill()
                watch.wait()
                status, verdict = None, "fail: the watch did not end at its --timeout"
            out.seek(0)
            lines = out.read().splitlines()
        values = [line.split()[-1] for line in lines if re.match(r"^\d{4}-\S+ ", line)]
        if verdict == "pass":
            if status != 1:
                verdict = f"fail: exit status {status}, not 1"
            elif not any("No such device (ENODEV, 19)" in line for line in lines):
                verdict = "fail: no ENODEV from the far side"
            elif "010000ed" not in values:
                verdict = "fail: the card was never read"
            elif BogusAfterRemoval(values):
                verdict = "fail: a card gone read as a value: " + BogusAfterRemoval(values)
        self.results.append((name, verdict, lines[:3] + ["..."] + lines[-4:]))

    def run(self, wait_gone):
        self.case("far-list", 0, r"^\[1\] DID:123411E8 .*\(0000:02:00\.0\) \(guest\)$", "list")
        self.case("far-read-32", 0, r"^010000ed$", "read", "0", "0", "--width", "32")
        self.case("far-range", 0, r"^010000ed [0-9a-f]{8}$", "read", "1", "0", "2", "--width", "32")
        if self.portpeek:
            self.unplug_under_window(wait_gone)
        self.unplug_under_watch(wait_gone)
        return self.results
