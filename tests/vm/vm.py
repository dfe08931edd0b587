#!/usr/bin/env python3
"""Boots Debian's own kernel under QEMU with this build's cardlnk in an
initramfs, runs one group of cases (guest/GROUP.sh) on emulated devices that
nobody here wrote, and reads the results from the guest's serial console.

    vm.py --cardlnk FILE --library FILE --cache DIR --group NAME [--cases DIR]
          [--timeout S] [--boot-timeout S] [--kernel-package NAME]
          [--portpeek FILE --shots DIR]

Every case of the group is one block on the console:

    @@vm begin NAME
    ...what its commands printed...
    @@vm end NAME pass            (or: @@vm end NAME fail: WHY)

and the group ends with `@@vm done COUNT`. A case may ask the host for
something with `@@vm qmp COMMAND ARGUMENT...`; the host answers on the
guest's console input with `@@host ok [ANSWER]` or `@@host error WHY`.

Anything that keeps the cases from running (no kernel package, QEMU missing,
a guest that does not boot in time or prints garbage) is one line on
standard error that says which, and exit status 1; so is a failed case, after
its transcript.
"""

import argparse
import fcntl
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import far

HERE = os.path.dirname(os.path.abspath(__file__))

# The machine of every group: q35, whose PCIe root ports let QEMU unplug a
# card (device_del) and the guest's pciehp, built into Debian's kernel,
# remove it; the ISA pc-testdev for the port backend. Slots follow from the
# order: 00:01.0 and 00:02.0 are the root ports, their cards 01:00.0 and
# 02:00.0; QEMU's pci-testdev (1b36:0005), whose memory region takes
# accesses of any width, is 00:03.0, and a second one behind the root port
# 00:04.0, 03:00.0, is one that QEMU can unplug.
DEVICES = [
    "-device", "pcie-root-port,id=port1,chassis=1,slot=1",
    "-device", "pcie-root-port,id=port2,chassis=2,slot=2",
    "-device", "edu,id=edu1,bus=port1",
    "-device", "edu,id=edu2,bus=port2",
    "-device", "pc-testdev",
    "-device", "pci-testdev,id=testdev",
    "-device", "pcie-root-port,id=port3,chassis=3,slot=3",
    "-device", "pci-testdev,id=testdev2,bus=port3",
]

# The memory regions of the cards whose accesses a case may count.
TRACED_REGIONS = ("edu-mmio", "pci-testdev-mmio")


class Trace:
    """QEMU's trace of every access of a memory region, switched on and off
    through QMP around a case's command: what reached the card, each access
    with its width, as r4:010000ed (a 4-byte read that gave 0x010000ed)."""

    EVENTS = "memory_region_ops_*"
    LINE = re.compile(r"memory_region_ops_(read|write) .* value (0x[0-9a-f]+) size (\d+) name '([^']*)'")

    def __init__(self, folder):
        self.path = os.path.join(folder, "trace.log")
        self.start = 0

    def arguments(self):
        return ["-D", self.path]

    def on(self, qmp):
        self.start = os.path.getsize(self.path) if os.path.exists(self.path) else 0
        qmp.command("trace-event-set-state", name=self.EVENTS, enable=True)
        return ""

    def off(self, qmp):
        qmp.command("trace-event-set-state", name=self.EVENTS, enable=False)
        qmp.command("query-status")  # the log is written before QMP answers
        accesses = []
        with open(self.path, errors="replace") as log:
            log.seek(self.start)
            for line in log:
                found = self.LINE.search(line)
                if found and found.group(4) in TRACED_REGIONS:
                    way, value, size = found.group(1)[0], int(found.group(2), 16), int(found.group(3))
                    accesses.append(f"{way}{size}:{value:0{2 * size}x}")
        return " ".join(accesses) or "none"


# What a case may ask of the host, by the word the guest uses: QMP commands
# and the trace; what they answer follows "@@host ok".
def unplug(qmp, _trace, args):
    qmp.command("device_del", id=args[0])
    return ""


REQUESTS = {
    "device_del": unplug,
    "trace": lambda qmp, trace, args: {"on": trace.on, "off": trace.off}[args[0]](qmp),
}


class Failure(Exception):
    """What kept the group from running, in one line."""


def run(command, what, **kwargs):
    try:
        return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)
    except FileNotFoundError:
        raise Failure(f"{what}: {command[0]} is not installed") from None
    except subprocess.CalledProcessError as error:
        last = (error.stderr or error.stdout or "").strip().splitlines()
        raise Failure(f"{what}: {' '.join(command)} failed: {last[-1] if last else error.returncode}") from None
    except subprocess.TimeoutExpired:
        raise Failure(f"{what}: {' '.join(command)} took longer than {kwargs.get('timeout')} s") from None


def kernel(cache, meta):
    """The kernel package that the package meta (linux-image-amd64) depends
    on, downloaded and unpacked once into the cache (not installed): its
    vmlinuz and its modules' folder."""
    cache = os.path.join(cache, meta)
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # groups run at once share one download
        root = os.path.join(cache, "kernel")
        if not os.path.exists(os.path.join(cache, "kernel.ok")):
            depends = run(["apt-cache", "depends", meta], f"the kernel package {meta}", timeout=60).stdout
            names = re.findall(r"Depends: (linux-image-[0-9]\S*)", depends)
            if not names:
                raise Failure(f"the kernel package: {meta} names no linux-image package (apt-get update?)")
            download = os.path.join(cache, "download")
            shutil.rmtree(download, ignore_errors=True)
            os.makedirs(download)
            run(["apt-get", "download", names[0]], f"the kernel package {names[0]}", cwd=download, timeout=600)
            debs = [f for f in os.listdir(download) if f.endswith(".deb")]
            if not debs:
                raise Failure(f"the kernel package {names[0]}: apt-get download left no .deb")
            shutil.rmtree(root, ignore_errors=True)
            run(["dpkg-deb", "-x", os.path.join(download, debs[0]), root], "the kernel package", timeout=300)
            shutil.rmtree(download)
            open(os.path.join(cache, "kernel.ok"), "w").close()
    boot = os.path.join(root, "boot")
    images = sorted(f for f in os.listdir(boot) if f.startswith("vmlinuz-")) if os.path.isdir(boot) else []
    if not images:
        raise Failure(f"the kernel package: no vmlinuz in {boot}; remove {cache} to fetch it again")
    version = images[-1][len("vmlinuz-"):]
    return os.path.join(boot, images[-1]), os.path.join(root, "lib/modules", version)


def libraries(files):
    """The shared libraries that ldd names for files, the loader included."""
    found = set()
    for path in files:
        out = run(["ldd", path], f"the libraries of {path}", timeout=30).stdout
        for line in out.splitlines():
            match = re.search(r"(/\S+) \(0x", line)
            if match and "not found" not in line:
                found.add(match.group(1))
        if "not found" in out:
            raise Failure(f"the libraries of {path}: {out.strip()}")
    return sorted(found)


def copy_into(root, source, target=None):
    target = os.path.join(root, (target or source).lstrip("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy2(source, target, follow_symlinks=True)
    return target


def initramfs(cardlnk, library, modules, cases, group, folder):
    """busybox, the group's cases, this build's cardlnk and library where
    they find each other, what ldd names, libpci (loaded by the library for
    names) and its database, and the modules the group's guest loads."""
    root = os.path.join(folder, "root")
    busybox = shutil.which("busybox")
    if busybox is None or "static" not in run(["file", "-L", busybox], "busybox", timeout=30).stdout:
        raise Failure("the initramfs: busybox-static is not installed")
    copy_into(root, busybox, "/bin/busybox")
    for name in ("init", "lib.sh", "traced", f"{group}.sh"):
        source = os.path.join(cases if name == f"{group}.sh" else os.path.join(HERE, "guest"), name)
        if not os.path.exists(source):
            raise Failure(f"the initramfs: no cases {source}")
        os.chmod(copy_into(root, source, "/" + name if name == "init" else "/vm/" + name), 0o755)
    libpci = "/lib/x86_64-linux-gnu/libpci.so.3"
    for path in (cardlnk, library, libpci):
        if not os.path.exists(path):
            raise Failure(f"the initramfs: {path} is missing")
    # cardlnk finds its library through its RUNPATH, $ORIGIN/../lib/...
    copy_into(root, cardlnk, "/opt/portpeek/bin/cardlnk")
    copy_into(root, library, "/opt/portpeek/lib/x86_64-linux-gnu/libcardlnk.so.1")
    for path in libraries([cardlnk, library, libpci]) + [libpci]:
        copy_into(root, path)
    if os.path.exists("/usr/share/misc/pci.ids"):
        copy_into(root, "/usr/share/misc/pci.ids")
    wanted = os.path.join(cases, f"{group}.modules")
    if os.path.exists(wanted):
        for name in open(wanted).read().split():
            found = run(["find", modules, "-name", f"{name}.ko*"], "the modules", timeout=30).stdout.split()
            if not found:
                raise Failure(f"the initramfs: module {name} is not in {modules}")
            target = copy_into(root, found[0], f"/lib/modules/{name}.ko" + found[0].split(".ko", 1)[1])
            if target.endswith(".xz"):
                run(["xz", "-d", target], "the modules", timeout=60)
            with open(os.path.join(root, "lib/modules/order"), "a") as order:  # init loads them in this order
                order.write(f"/lib/modules/{name}.ko\n")
    image = os.path.join(folder, "initrd.cpio")
    files = subprocess.run(["find", "."], cwd=root, check=True, capture_output=True).stdout
    with open(image, "wb") as out:
        try:
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=files, stdout=out, check=True,
                           timeout=120)
        except FileNotFoundError:
            raise Failure("the initramfs: cpio is not installed") from None
    return image


def accelerator(kernel_image, cache):
    """TCG, unless PORTPEEK_VM_ACCEL=kvm asks for KVM and a probe shows that
    it works: a nested KVM may spin without booting. The probe boots the
    kernel without an initramfs, which panics at once where KVM works, and
    its answer is kept in the cache."""
    wanted = os.environ.get("PORTPEEK_VM_ACCEL", "tcg")
    if wanted not in ("tcg", "kvm"):
        raise Failure(f"PORTPEEK_VM_ACCEL={wanted}: use tcg or kvm")
    if wanted == "tcg":
        return "tcg"
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
    except OSError as error:
        raise Failure(f"PORTPEEK_VM_ACCEL=kvm: cannot open /dev/kvm: {error.strerror}") from None
    answer = os.path.join(cache, "kvm.probe")
    if not os.path.exists(answer):
        probe = ["qemu-system-x86_64", "-machine", "q35", "-accel", "kvm", "-cpu", "host", "-m", "256",
                 "-nodefaults", "-display", "none", "-no-reboot", "-serial", "stdio", "-kernel", kernel_image,
                 "-append", "console=ttyS0 panic=-1"]
        try:
            out = subprocess.run(probe, stdin=subprocess.DEVNULL, capture_output=True, timeout=15).stdout
            works = b"Kernel panic" in out
        except subprocess.TimeoutExpired:
            works = False
        except FileNotFoundError:
            raise Failure("QEMU: qemu-system-x86_64 is not installed (qemu-system-x86)") from None
        with open(answer, "w") as out:
            out.write("yes\n" if works else "no\n")
    if open(answer).read().strip() != "yes":
        print(f"vm: KVM did not boot a kernel in 15 s here (nested?); TCG instead (remove {answer} to probe again)",
              file=sys.stderr)
        return "tcg"
    return "kvm"


class Qmp:
    """QEMU's machine protocol on a UNIX socket: commands and their answers."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise Failure("QEMU: its QMP socket did not open") from None
                time.sleep(0.05)
        self.sock.settimeout(10)
        self.buffer = b""
        self.receive()  # the greeting
        self.command("qmp_capabilities")

    def receive(self):
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise Failure("QEMU: QMP did not answer in 10 s") from None
            if not chunk:
                raise Failure("QEMU: QMP closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, execute, **arguments):
        self.sock.sendall(json.dumps({"execute": execute, "arguments": arguments}).encode() + b"\n")
        while True:
            answer = self.receive()
            if "return" in answer:
                return answer["return"]
            if "error" in answer:
                raise RuntimeError(answer["error"].get("desc", str(answer["error"])))


def boot(kernel_image, image, group, folder, timeout, boot_timeout, cardlnk, accel, portpeek=None, shots=None):
    """Runs the guest; returns the cases as (name, verdict, transcript)."""
    qmp_path = os.path.join(folder, "qmp.sock")
    command = ["qemu-system-x86_64", "-machine", "q35", "-accel", accel, "-cpu", "max" if accel == "tcg" else "host",
               "-m", "512", "-smp", "1", "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
               "-serial", "stdio", "-qmp", f"unix:{qmp_path},server=on,wait=off",
               "-kernel", kernel_image, "-initrd", image,
               "-append", f"console=ttyS0 quiet panic=-1 portpeek.group={group}"] + DEVICES
    trace = Trace(folder)
    command += trace.arguments()
    if group == "remote":
        if shutil.which("socat") is None:
            raise Failure("the remote group: socat, the remote backend's command here, is not installed")
        command += far.devices(folder)
    try:
        qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except FileNotFoundError:
        raise Failure("QEMU: qemu-system-x86_64 is not installed (qemu-system-x86)") from None
    start = time.monotonic()
    cases = []
    try:
        qmp = Qmp(qmp_path, start + 10)
        host = far.Cases(cardlnk, folder, qmp, portpeek, shots)
        cases = console(qemu, qmp, trace, host, start, timeout, boot_timeout, accel)
    finally:
        if qemu.poll() is None:
            qemu.kill()
        qemu.wait()
    return cases, time.monotonic() - start


def console(qemu, qmp, trace, host, start, timeout, boot_timeout, accel):
    marker = re.compile(r"@@vm (\w+)(?: (.*))?$")
    booted = False
    cases = []
    host_cases = []  # run on the host while the guest waits
    current = None  # [name, transcript lines]
    pending = b""
    os.set_blocking(qemu.stdout.fileno(), False)
    while True:
        now = time.monotonic()
        if not booted and now - start > boot_timeout:
            hint = " under KVM (try without PORTPEEK_VM_ACCEL)" if accel == "kvm" else ""
            raise Failure(f"the guest did not boot in {boot_timeout} s{hint}")
        if now - start > timeout:
            where = f" in case {current[0]}" if current else ""
            raise Failure(f"the guest did not finish its cases in {timeout} s{where}")
        ready, _, _ = select.select([qemu.stdout], [], [], 0.5)
        if not ready:
            continue
        chunk = qemu.stdout.read()
        if not chunk:
            err = qemu.stderr.read().decode(errors="replace").strip().splitlines()
            why = f": {err[-1]}" if err else ""
            if not booted:
                raise Failure(f"QEMU ended before the guest booted{why}")
            raise Failure(f"the guest ended before it said it was done{' in case ' + current[0] if current else ''}{why}")
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for raw in lines:
            line = raw.decode(errors="replace").rstrip("\r")
            found = marker.search(line)
            if not found:
                if current is not None:
                    current[1].append(line)
                continue
            word, rest = found.group(1), found.group(2) or ""
            if word == "boot":
                booted = True
            elif word == "begin":
                current = [rest, []]
            elif word == "end" and current is not None and rest.split(" ", 1)[0] == current[0]:
                cases.append((current[0], rest.split(" ", 1)[1] if " " in rest else "", current[1]))
                current = None
            elif word == "qmp" and rest:
                answer(qemu, qmp, trace, rest.split())
            elif word == "host" and rest == "cases":
                host_cases = host.run(lambda device: gone(qemu, qmp, device))
                qemu.stdin.write(b"@@host ok\n")
                qemu.stdin.flush()
            elif word == "done":
                if not rest.isdigit() or int(rest) != len(cases):
                    raise Failure(f"the guest's console is garbled: it ran {rest} cases, "
                                  f"{len(cases)} ended cleanly")
                return cases + host_cases
            else:
                raise Failure(f"the guest's console is garbled: {line!r}")


def gone(qemu, qmp, device):
    """Whether QEMU has let go of the device within 30 s: the guest's
    pciehp has removed it and powered its slot off."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if not any(d.get("qdev_id") == device for bus in qmp.command("query-pci")
                   for d in bus.get("devices", []) + [x for b in bus.get("devices", [])
                                                      for x in b.get("pci_bridge", {}).get("devices", [])]):
            return True
        time.sleep(0.2)
    return False


def answer(qemu, qmp, trace, words):
    request = REQUESTS.get(words[0])
    if request is None:
        reply = f"@@host error no such request {words[0]}"
    else:
        try:
            reply = f"@@host ok {request(qmp, trace, words[1:])}".rstrip()
        except (RuntimeError, IndexError, KeyError) as error:
            reply = f"@@host error {words[0]} {error}"
    qemu.stdin.write(reply.encode() + b"\n")
    qemu.stdin.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cardlnk", required=True, help="the tool to test")
    parser.add_argument("--library", required=True, help="the libcardlnk.so.1 it finds beside it")
    parser.add_argument("--cache", required=True, help="where the kernel package is kept between runs")
    parser.add_argument("--group", required=True, help="GROUP.sh holds the cases")
    parser.add_argument("--cases", default=os.path.join(HERE, "guest"), help="the folder of GROUP.sh")
    parser.add_argument("--kernel-package", default="linux-image-amd64", help="whose dependency is the kernel")
    parser.add_argument("--timeout", type=float, default=240, help="the whole guest, boot included")
    parser.add_argument("--boot-timeout", type=float, default=120, help="until the guest's first line")
    parser.add_argument("--portpeek", help="the window, which the remote group also runs on the host")
    parser.add_argument("--shots", help="where the window's screenshots are kept")
    args = parser.parse_args()
    try:
        kernel_image, modules = kernel(args.cache, args.kernel_package)
        accel = accelerator(kernel_image, args.cache)
        with tempfile.TemporaryDirectory(prefix=f"portpeek-vm-{args.group}-") as folder:
            image = initramfs(args.cardlnk, args.library, modules, args.cases, args.group, folder)
            cases, seconds = boot(kernel_image, image, args.group, folder, args.timeout, args.boot_timeout,
                                  args.cardlnk, accel, args.portpeek, args.shots)
    except Failure as failure:
        print(f"vm: {failure}", file=sys.stderr)
        return 1
    except (OSError, ValueError) as error:  # QMP's socket or answers, the folder
        print(f"vm: {error}", file=sys.stderr)
        return 1
    failed = [case for case in cases if case[1] != "pass"]
    for name, verdict, transcript in cases:
        print(f"{'ok  ' if verdict == 'pass' else 'FAIL'} {name}{'' if verdict == 'pass' else ': ' + verdict}")
        if verdict != "pass":
            print("\n".join("    | " + line for line in transcript))
    print(f"vm: group {args.group}: {len(cases) - len(failed)} of {len(cases)} cases passed in {seconds:.1f} s")
    return 1 if failed or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
