"""The host's side of the remote group: this build's cardlnk on the host
reaches `cardlnk serve` in the guest through a virtio-serial port, which QEMU
puts on a UNIX socket; the remote backend's command is socat on that socket.
Each case is (name, verdict, transcript), as the guest's are."""

import os
import re
import subprocess
import tempfile
import time


def devices(folder):
    """What the machine gets for the remote group: the port, named cardlnk."""
    return ["-chardev", f"socket,id=far,path={os.path.join(folder, 'far.sock')},server=on,wait=off",
            "-device", "virtio-serial-pci,id=serial", "-device", "virtserialport,chardev=far,name=cardlnk"]


class Cases:
    def __init__(self, cardlnk, folder, qmp):
        self.cardlnk, self.qmp = cardlnk, qmp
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
                if not wait_gone():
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
            elif any(value not in ("010000ed", "--") for value in values):
                verdict = "fail: a card gone read as a value"
        self.results.append((name, verdict, lines[:3] + ["..."] + lines[-4:]))

    def run(self, wait_gone):
        self.case("far-list", 0, r"^\[1\] DID:123411E8 .*\(0000:02:00\.0\) \(guest\)$", "list")
        self.case("far-read-32", 0, r"^010000ed$", "read", "0", "0", "--width", "32")
        self.case("far-range", 0, r"^010000ed [0-9a-f]{8}$", "read", "1", "0", "2", "--width", "32")
        self.unplug_under_watch(wait_gone)
        return self.results
