#!/usr/bin/python3
"""The checks of the vm configuration: a QEMU guest on Debian 12's kernel,
three simulated phones of the host wired to it, two as USB serial adapters
(qemu-xhci + usb-serial, ftdi_sio: COM5 and COM7) and one as the UART
ttyS1 (isa-serial, 8250: COM6), and a phone inside the guest on its own USB
gadget with an ACM function (dummy_hcd, usb_f_acm; cdc_acm: COM8), its
agent a simulator in the guest bridged to the gadget's tty; the guest driven
over a virtio control port (guest_init.sh's agent), the adapters unplugged
and replugged through QMP, the gadget by unbinding it from its controller
and binding it again.

    vm_checks.py --work DIR --kernel VMLINUZ --initrd CPIO --phonesim PATH --results FILE
    vm_checks.py --names

SDSC_VM_CHECKS (names, blank-separated) runs only those checks.

Each check prints "vm: NAME passed|failed" and appends "NAME RESULT" to
FILE; DIR/vm.log keeps every command sent to the guest, its answer, the
simulator's output and the guest's console. The guest and QEMU, and the
simulator, are ended by their process ids whatever happens. Figures go to
DIR/bench.txt; nothing here judges a timing beyond "before the phone's
delayed answer was due" (the 180-second read time is never waited out)."""

import argparse
import base64
import json
import os
import shlex
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

from usbip_checks import UsbipChecks

CHECKS = [
    "vm_boot_udev",
    "vm_list_info",
    "vm_apdu_sizes",
    "vm_two_phones",
    "vm_unplug_idle",
    "vm_unplug_transmit",
    "vm_acm_unplug_idle",
    "vm_acm_unplug_transmit",
    "vm_acm_agent_not_running",
    "vm_replug_other_tty",
    "vm_bench",
    "vm_pcscd_unplug_idle",
    "vm_pcscd_acm_unplug",
    "vm_pcscd_unplug_session",
    "vm_usbip",
]

# The phones: port, name, how the guest sees it.
USB = {"COM5": ("usb5", "SDSC0005"), "COM7": ("usb7", "SDSC0007")}
UART = "COM6"
# The phone on the guest's USB gadget: its simulator and the bridge to the
# gadget's tty run in the guest.
ACM = "COM8"
GADGET = "/sys/kernel/config/usb_gadget/sdsc"
ACM_SIM = "/tmp/acm"
SELECT_ECHO = "00A4040006F00102030401"
SELECT_FILE = "00A4040006F00102030402"


def echo_command(n):
    data = bytes((i * 7 + 3) & 0xFF for i in range(n))
    if n > 255:
        return "80100000" + "00" + f"{n:04X}" + data.hex().upper()
    return "80100000" + f"{n:02X}" + data.hex().upper()


def pattern_command(n):
    return f"8012{n:04X}00"


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


class Log:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1)
        self.lock = threading.Lock()
        self.started = time.monotonic()

    def write(self, text):
        with self.lock:
            stamp = f"[{time.monotonic() - self.started:8.3f}] "
            for line in text.rstrip("\n").split("\n"):
                self.file.write(stamp + line + "\n")


class Simulator:
    """The phone simulator's control channel: one line out, one reply in."""

    def __init__(self, program, work, log):
        self.ports = os.path.join(work, "ports")
        os.makedirs(self.ports, exist_ok=True)
        ready = os.path.join(work, "phonesim.ready")
        if os.path.exists(ready):
            os.unlink(ready)
        self.output = open(os.path.join(work, "phonesim.log"), "w")
        self.process = subprocess.Popen(
            [program, "--port-dir", self.ports, "--control", "127.0.0.1:0", "--ready-file", ready,
             "--phone", "COM5:E:NOKIA", "--phone", "COM6:E:UART6", "--phone", "COM7:E:USB7"],
            stdout=self.output, stderr=subprocess.STDOUT)
        with open(os.path.join(work, "phonesim.pid"), "w") as f:
            f.write(f"{self.process.pid}\n")
        deadline = time.monotonic() + 20
        address = ""
        while not address and time.monotonic() < deadline and self.process.poll() is None:
            time.sleep(0.05)
            if os.path.exists(ready):
                address = open(ready).read().strip()
        check(address, "the phone simulator did not become ready")
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)))
        self.file = self.sock.makefile("rw", newline="\n")
        self.log = log

    def do(self, line):
        self.file.write(line + "\n")
        self.file.flush()
        reply = self.file.readline().rstrip("\r\n")
        if reply.startswith("ok lines="):
            return "\n".join(self.file.readline().rstrip("\r\n") for _ in range(int(reply[len("ok lines="):])))
        if reply == "ok" or reply.startswith("ok "):
            return reply[3:]
        raise Failure(f'simulator: "{line}": {reply}')

    def pts(self, port):
        return os.path.realpath(os.path.join(self.ports, port))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Guest:
    """QEMU with the guest, its QMP socket and the agent's control port."""

    def __init__(self, args, sim, log):
        self.log = log
        work = args.work
        self.console = os.path.join(work, "console.log")
        qmp_path = os.path.join(work, "qmp.sock")
        control_path = os.path.join(work, "control.sock")
        for path in (qmp_path, control_path):
            if os.path.exists(path):
                os.unlink(path)
        accel = os.environ.get("SDSC_VM_ACCEL", "tcg")
        command = [
            "qemu-system-x86_64", "-machine", f"pc,accel={accel}", "-m", "1024", "-smp", "2",
            "-nodefaults", "-display", "none", "-no-reboot", "-pidfile", os.path.join(work, "qemu.pid"),
            "-kernel", args.kernel, "-initrd", args.initrd,
            "-append", "console=ttyS0 rdinit=/init panic=-1 loglevel=7",
            "-chardev", f"file,id=console,path={self.console}", "-serial", "chardev:console",
            "-chardev", f"socket,id=control,path={control_path},server=on,wait=off",
            "-device", "virtio-serial-pci", "-device", "virtserialport,chardev=control,name=control",
            "-qmp", f"unix:{qmp_path},server=on,wait=off",
            "-device", "qemu-xhci,id=xhci,p2=8,p3=8",
        ]
        for port, (device, serial) in USB.items():
            command += ["-chardev", f"serial,id=chr{port},path={sim.pts(port)}",
                        "-device", f"usb-serial,id={device},chardev=chr{port},serial={serial},bus=xhci.0"]
        command += ["-chardev", f"serial,id=chr{UART},path={sim.pts(UART)}",
                    "-device", f"isa-serial,chardev=chr{UART},index=1"]
        log.write("qemu: " + shlex.join(command))
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.qemu_output = []
        threading.Thread(target=self._qemu_output, daemon=True).start()
        self.qmp = self._connect(qmp_path)
        self.qmp_file = self.qmp.makefile("rw", newline="\n")
        self._qmp_read()  # the greeting
        self.execute("qmp_capabilities")
        self.control = self._connect(control_path)
        self.answers = {}
        self.cond = threading.Condition()
        self.next_id = 1
        threading.Thread(target=self._read_answers, daemon=True).start()

    def _qemu_output(self):
        for line in self.process.stdout:
            self.log.write("qemu: " + line)

    def _connect(self, path):
        deadline = time.monotonic() + 20
        while True:
            check(self.process.poll() is None, "QEMU ended at its start")
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(path)
                return s
            except OSError:
                s.close()
                check(time.monotonic() < deadline, f"QEMU did not open {path}")
                time.sleep(0.05)

    def _qmp_read(self):
        while True:
            line = self.qmp_file.readline()
            check(line, "QMP closed")
            message = json.loads(line)
            if "event" in message:
                self.log.write("qmp event: " + line.strip())
                continue
            return message

    def execute(self, command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self.log.write("qmp: " + json.dumps(request))
        self.qmp_file.write(json.dumps(request) + "\n")
        self.qmp_file.flush()
        reply = self._qmp_read()
        check("return" in reply, f"QMP {command}: {reply}")
        return reply["return"]

    def _read_answers(self):
        buffer = b""
        while True:
            try:
                data = self.control.recv(65536)
            except OSError:
                data = b""
            if not data:
                with self.cond:
                    self.answers[None] = True
                    self.cond.notify_all()
                return
            buffer += data
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                parts = line.decode().split(" ")
                if len(parts) < 2 or not parts[0].isdigit():
                    continue
                output = base64.b64decode(parts[2]).decode(errors="replace") if len(parts) > 2 else ""
                with self.cond:
                    self.answers[int(parts[0])] = (int(parts[1]), output, time.monotonic())
                    self.cond.notify_all()

    def start(self, command):
        with self.cond:
            ident = self.next_id
            self.next_id += 1
        self.log.write(f"guest #{ident} $ {command}")
        self.control.sendall(f"{ident} {base64.b64encode(command.encode()).decode()}\n".encode())
        return ident

    def wait(self, ident, timeout=120):
        deadline = time.monotonic() + timeout
        with self.cond:
            while ident not in self.answers:
                check(None not in self.answers, "the guest's control port closed")
                left = deadline - time.monotonic()
                check(left > 0, f"guest command #{ident} did not end in {timeout} s")
                self.cond.wait(left)
            status, output, at = self.answers.pop(ident)
        self.log.write(f"guest #{ident} exit {status}\n{output}")
        return status, output, at

    def run(self, command, timeout=120):
        status, output, _ = self.wait(self.start(command), timeout)
        return status, output

    def ok(self, command, timeout=120):
        status, output = self.run(command, timeout)
        check(status == 0, f"guest: {command[:120]}: exit {status}: {output[-2000:]}")
        return output

    def wait_for(self, command, timeout=60):
        """Runs command in the guest every 100 ms until it succeeds."""
        self.ok(f"for i in $(seq {timeout * 10}); do ({command}) >/dev/null 2>&1 && exit 0; sleep 0.1; done; "
                f"echo 'never: {command}'; exit 1", timeout + 30)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.qmp_file.write('{"execute": "quit"}\n')
                self.qmp_file.flush()
                self.process.wait(10)
            except Exception:
                pass
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Checks(UsbipChecks):
    def __init__(self, args):
        self.args = args
        self.log = Log(os.path.join(args.work, "vm.log"))
        self.bench = []
        self.spacers = 0

    # --- helpers
    def link(self, port):
        return self.guest.ok(f"readlink /dev/sdsc/{port}").strip()

    def unplug(self, port):
        if port == ACM:
            # The gadget unbound from its controller: a USB disconnect. Timed
            # from the request, which the guest's agent takes some 0.1 s to run.
            unplugged = time.monotonic()
            self.guest.ok(f"echo > {GADGET}/UDC")
            return unplugged
        device = USB[port][0]
        self.guest.execute("device_del", id=device)
        return time.monotonic()

    def replug(self, port):
        if port == ACM:
            self.guest.ok(f"ls /sys/class/udc > {GADGET}/UDC")
            return
        device, serial = USB[port]
        self.guest.execute("device_add", driver="usb-serial", id=device, chardev=f"chr{port}", serial=serial,
                           bus="xhci.0")

    def wait_gone(self, port):
        # The device is gone when QEMU no longer lists it (DEVICE_DELETED)
        # and udev has removed the link.
        self.guest.wait_for(f"! test -e /dev/sdsc/{port}")
        if port == ACM:
            return
        device = USB[port][0]
        deadline = time.monotonic() + 30
        while any(d.get("qdev_id") == device for d in self._usb_devices()):
            check(time.monotonic() < deadline, f"QEMU still has {device}")
            time.sleep(0.1)

    def _usb_devices(self):
        found = []
        def walk(path):
            for item in self.guest.execute("qom-list", path=path):
                if item["type"].startswith("child<usb-serial"):
                    found.append({"qdev_id": item["name"]})
        walk("/machine/peripheral")
        return found

    def add_spacer(self):
        """A USB serial adapter without a phone, which takes the lowest free
        ttyUSBn, so that a replugged phone comes back on another."""
        self.spacers += 1
        name = f"spacer{self.spacers}"
        self.guest.execute("chardev-add", id=f"chr{name}", backend={"type": "null", "data": {}})
        self.guest.execute("device_add", driver="usb-serial", id=name, chardev=f"chr{name}", serial=f"SPACER{self.spacers}", **{"always-plugged": True},
                           bus="xhci.0")
        return name

    def sdsc(self, arguments, timeout=120):
        return self.guest.ok(f"sdsc {arguments}", timeout)

    def acm_sim(self, line):
        """A line to the guest's simulator (the ACM phone's) over its control
        port, with bash's /dev/tcp; its reply, as Simulator.do gives it."""
        script = (f"addr=$(cat {ACM_SIM}.ready); exec 7<>/dev/tcp/${{addr%:*}}/${{addr##*:}} || exit 1; "
                  f"printf '%s\\n' {shlex.quote(line)} >&7; read -r -t 60 reply <&7; reply=${{reply%$'\\r'}}; "
                  "echo \"$reply\"; case $reply in 'ok lines='*) for i in $(seq ${reply#ok lines=}); do "
                  "read -r -t 60 l <&7; echo \"${l%$'\\r'}\"; done;; esac")
        lines = self.guest.ok(script).split("\n")
        reply = lines[0]
        if reply.startswith("ok lines="):
            return "\n".join(lines[1:1 + int(reply[len("ok lines="):])])
        if reply == "ok" or reply.startswith("ok "):
            return reply[3:]
        raise Failure(f'guest simulator: "{line}": {reply}')

    def sim_do(self, port, line):
        return self.acm_sim(line) if port == ACM else self.sim.do(line)

    def start_acm_phone(self):
        """The simulator in the guest with the phone ACM8 on its COM8, and
        the phone's agent (the bridge to the gadget's tty) running."""
        self.guest.ok(f"mkdir -p {ACM_SIM}; rm -f {ACM_SIM}.ready; /opt/sdsc-vm/sdsc-phonesim --port-dir {ACM_SIM} "
                      f"--control 127.0.0.1:0 --ready-file {ACM_SIM}.ready --phone {ACM}:E:ACM8 "
                      f">{ACM_SIM}-phonesim.log 2>&1 & echo $! >{ACM_SIM}-phonesim.pid")
        self.guest.wait_for(f"test -s {ACM_SIM}.ready")
        self.acm_agent(True)

    def acm_agent(self, running):
        """Starts or ends the phone agent on the gadget's side: with it, the
        gadget's tty is read and answered; without it, nothing takes the
        PC's bytes."""
        if running:
            self.guest.ok(f"/opt/sdsc-vm/gadget_bridge /dev/ttyGS0 {ACM_SIM}/{ACM} >{ACM_SIM}-bridge.log 2>&1 & "
                          f"echo $! >{ACM_SIM}-bridge.pid")
            self.guest.wait_for(f"grep -qx ready {ACM_SIM}-bridge.log")
        else:
            self.guest.ok(f"pid=$(cat {ACM_SIM}-bridge.pid); kill $pid; for i in $(seq 100); do "
                          f"kill -0 $pid 2>/dev/null || exit 0; sleep 0.1; done; exit 1")

    # --- the checks
    def vm_boot_udev(self):
        self.guest.ok("true", 300)
        for port in list(USB) + [UART, ACM]:
            self.guest.wait_for(f"test -e /dev/sdsc/{port}")
        links = {p: self.link(p) for p in list(USB) + [UART, ACM]}
        print("links:", links)
        check(all(links[p].startswith("../ttyUSB") for p in USB), f"the USB phones' links: {links}")
        check(links[UART] == "../ttyS1", f"the UART's link: {links[UART]}")
        check(links[ACM].startswith("../ttyACM"), f"the gadget's link: {links[ACM]}")
        for port in list(USB) + [UART, ACM]:
            driver = self.guest.ok(f"basename $(readlink -f /sys/class/tty/$(basename $(readlink -f /dev/sdsc/{port}))/device/driver)").strip()
            # An ISA port's tty hangs off its PNP device, whose 8250 driver is "serial".
            expected = {ACM: ("cdc_acm",), UART: ("serial", "serial8250")}.get(port, ("ftdi_sio",))
            check(driver in expected, f"{port}: driver {driver}, not {expected}")
        for port, attributes in (("COM5", ("0403", "6001", "SDSC0005")), (ACM, ("1d6b", "0104", "SDSC0008"))):
            walk = self.guest.ok(f"udevadm info --attribute-walk /dev/sdsc/{port}")
            vendor, product, serial = attributes
            for attribute in (f'ATTRS{{idVendor}}=="{vendor}"', f'ATTRS{{idProduct}}=="{product}"',
                              f'ATTRS{{serial}}=="{serial}"'):
                check(attribute in walk, f"udevadm info --attribute-walk {port} shows no {attribute}")
        self.start_acm_phone()
        # The rule's ENV{ID_MM_DEVICE_IGNORE}, which keeps ModemManager away.
        self.guest.ok("udevadm info /dev/sdsc/COM5 | grep -q 'ID_MM_DEVICE_IGNORE=1'")

    def vm_list_info(self):
        listing = self.sdsc("list")
        for device in ("Symbian:E:-COM5", "Symbian:E:-COM6", "Symbian:E:-COM7", "Symbian:E:-COM8"):
            check(device in listing, f"sdsc list does not show {device}: {listing}")
        for port, name in (("COM5", "NOKIA"), ("COM6", "UART6"), ("COM7", "USB7"), (ACM, "ACM8")):
            info = self.sdsc(f"info {port}")
            check(name in info, f"sdsc info {port} does not name {name}: {info}")

    def vm_apdu_sizes(self):
        for port in ("COM5", "COM6", ACM):
            out = self.sdsc(f"apdu {port} {SELECT_ECHO} {echo_command(0)} {echo_command(251)} {echo_command(4085)} "
                            f"{pattern_command(4094)} {pattern_command(256)}")
            check(out.count("SW 9000") == 6, f"{port}: not every APDU answered 9000: {out[-3000:]}")
            # The largest command (4092 bytes) comes back as its data.
            data = bytes((i * 7 + 3) & 0xFF for i in range(4085)).hex()
            flat = "".join(c for c in out.lower() if c in "0123456789abcdef")
            check(data[:64] in flat and data[-64:] in flat, f"{port}: the 4085-byte echo did not come back")

    def vm_two_phones(self):
        loop = (f"for i in 1 2 3; do sdsc apdu {{port}} {SELECT_ECHO} {echo_command(1017)} {pattern_command(4094)} "
                f"| grep -c 'SW 9000'; done")
        ports = ("COM5", "COM6", "COM7", ACM)
        ids = [self.guest.start(loop.format(port=p)) for p in ports]
        for ident, port in zip(ids, ports):
            status, out, _ = self.guest.wait(ident, 300)
            check(status == 0 and out.split() == ["3", "3", "3"], f"{port} at once with the others: {out}")

    def unplug_idle(self, port, name):
        before = self.link(port)
        self.unplug(port)
        self.wait_gone(port)
        listing = self.sdsc("list")
        check(port not in listing, f"{port} is listed after its unplug: {listing}")
        self.guest.ok(f"sdsc info {port}; test $? -eq 2")
        self.replug(port)
        self.guest.wait_for(f"test -e /dev/sdsc/{port}")
        print(f"{port}: {before} unplugged, back as {self.link(port)}")
        check(name in self.sdsc(f"info {port}"), f"{port} after its replug")

    def vm_unplug_idle(self):
        self.unplug_idle("COM7", "USB7")

    def vm_acm_unplug_idle(self):
        self.unplug_idle(ACM, "ACM8")

    def transmit_until_unplug(self, port, due):
        """A 4092-byte transmit whose fetch the phone answers `due` seconds
        late, cut off by an unplug while it waits in its read: checks that it
        fails at once, without spinning; the seconds from the unplug to its
        end, its real time and its CPU time."""
        self.sim_do(port, f"clear-log {port}")
        self.sim_do(port, f"fault {port} transmit delay={due * 1000} phase=3 times=1")
        ident = self.guest.start(
            f"TIMEFORMAT='times: %R %U %S'; time sdsc apdu {port} {echo_command(4085)}; echo exit $?")
        # Wait until the body has reached the phone (the fetch is then pending).
        deadline = time.monotonic() + 60
        while "TRANSMIT fetch" not in self.sim_do(port, f"decode {port}"):
            check(time.monotonic() < deadline, "the transmit did not reach the phone")
            time.sleep(0.1)
        time.sleep(1)
        unplugged = self.unplug(port)
        status, out, at = self.guest.wait(ident, due + 60)
        times = [line.split()[1:] for line in out.splitlines() if line.startswith("times:")]
        check(times, f"no times: {out}")
        real, user, system = (float(x) for x in times[0])
        print(f"{port}: transmit during the unplug: ended {at - unplugged:.2f} s after it; "
              f"{real:.2f} s in all, CPU {user:.2f} s user + {system:.2f} s system")
        check("exit 1" in out, f"the transmit did not fail with the device gone: {out}")
        check(at - unplugged < due - 2, "the transmit waited for the phone's answer instead of ending with the device")
        # Spinning on end of file would take the whole time after the unplug.
        check(user + system < max(0.5, 0.5 * real), f"the process spent {user + system:.2f} s of CPU in {real:.2f} s")
        return at - unplugged, real, user + system

    def vm_unplug_transmit(self):
        due = 10
        self.transmit_unplug = self.transmit_until_unplug("COM5", due)
        self.wait_gone("COM5")
        # The phone sends its late answer into the unplugged line, where it
        # waits in the host's pty; QEMU passes it to the replugged adapter
        # once the guest reads from it, that is while the first probe runs.
        # The probe lets the line go quiet first, so the phone is found at
        # the first try all the same.
        deadline = time.monotonic() + due + 30
        while "-> TRANSMIT fetch" not in self.sim.do("decode COM5"):
            check(time.monotonic() < deadline, "the phone never sent its late answer")
            time.sleep(0.2)
        time.sleep(0.5)
        self.sim.do("clear COM5")
        self.sim.do("clear-log COM5")
        self.replug("COM5")
        self.guest.wait_for("test -e /dev/sdsc/COM5")
        check("NOKIA" in self.sdsc("info COM5"), "COM5 after its replug, its late answer still on the line")

    def vm_acm_unplug_transmit(self):
        due = 10
        # The agent ends with the unplug, before the phone's late answer is
        # due, and starts again after it: the bytes of the answer never reach
        # the gadget's tty, as on a phone whose USB connection went.
        self.transmit_unplug_acm = self.transmit_until_unplug(ACM, due)
        self.acm_agent(False)
        self.wait_gone(ACM)
        deadline = time.monotonic() + due + 30
        while f"-> TRANSMIT fetch" not in self.acm_sim(f"decode {ACM}"):
            check(time.monotonic() < deadline, "the phone never sent its late answer")
            time.sleep(0.2)
        self.acm_sim(f"clear {ACM}")
        self.acm_sim(f"clear-log {ACM}")
        self.acm_agent(True)
        self.replug(ACM)
        self.guest.wait_for(f"test -e /dev/sdsc/{ACM}")
        check("ACM8" in self.sdsc(f"info {ACM}"), f"{ACM} after its replug")

    def vm_acm_agent_not_running(self):
        """The phone plugged in, its agent not running: the gadget is bound
        and nothing reads its tty, so the PC's bytes are never taken. A
        listing costs the probe's time, not the port's closing wait; another
        process's listing and connect of a good phone meanwhile wait at most
        one probe's time more than alone; once the agent runs, the phone is
        listed at the next listing."""
        timed = "TIMEFORMAT='seconds: %R'; time {}"
        connect = f"sdsc apdu COM5 {SELECT_ECHO}"
        def seconds(out):
            return float([line for line in out.splitlines() if line.startswith("seconds:")][-1].split()[1])
        alone = [seconds(self.guest.ok(timed.format(connect))) for _ in range(2)]
        self.acm_agent(False)
        # Once its tty has been opened, the gadget takes and drops what comes
        # while it is closed; plugged in afresh with nobody on its tty, it
        # takes nothing, as a phone whose agent has not started yet.
        self.unplug(ACM)
        self.wait_gone(ACM)
        self.replug(ACM)
        self.guest.wait_for(f"test -e /dev/sdsc/{ACM}")
        try:
            listings = []
            for _ in range(2):
                out = self.guest.ok(timed.format("sdsc list"), 120)
                check(f"-{ACM}" not in out, f"{ACM} is listed while its agent does not run: {out}")
                listings.append(seconds(out))
            # Another process's listing and connect while a listing meets the
            # port that takes nothing.
            slow = self.guest.start(timed.format("sdsc list"))
            time.sleep(0.3)
            other = self.guest.start(timed.format("sdsc list") + "; " + timed.format(connect))
            _, slow_out, _ = self.guest.wait(slow, 120)
            status, other_out, _ = self.guest.wait(other, 120)
            check(status == 0, f"the other process's connect failed: {other_out}")
            other_list, other_connect = (float(line.split()[1]) for line in other_out.splitlines()
                                         if line.startswith("seconds:"))
        finally:
            self.acm_agent(True)
        after = self.sdsc("list")
        print(f"agent not running: listings {', '.join(f'{t:.2f}' for t in listings)} s; meanwhile another "
              f"process's listing {other_list:.2f} s and connect {other_connect:.2f} s (alone: "
              f"{min(alone):.2f} s); with the agent: {'listed' if f'-{ACM}' in after else 'not listed'}")
        self.agent_not_running = (listings, other_list, other_connect, min(alone))
        # The probe's read time is 1.5 s; the port's closing wait would be 30.
        for t in listings:
            check(t < 6, f"a listing took {t:.2f} s with the agent not running")
        check(other_list < 12, f"another process's listing took {other_list:.2f} s")
        check(other_connect < min(alone) + 1.5 + 3, f"another process's connect took {other_connect:.2f} s")
        check(f"Symbian:E:-{ACM}" in after, f"{ACM} is not listed once its agent runs: {after}")

    def vm_replug_other_tty(self):
        before = self.link("COM5")
        self.unplug("COM5")
        self.wait_gone("COM5")
        spacer = self.add_spacer()
        self.guest.wait_for(f"ls /dev/ttyUSB* | wc -l | grep -qx 2")
        self.replug("COM5")
        self.guest.wait_for("test -e /dev/sdsc/COM5")
        after = self.link("COM5")
        print(f"COM5: {before} unplugged, a spacer plugged, COM5 back as {after}")
        check(after != before, f"COM5 came back on the same tty {after}")
        check("Symbian:E:-COM5" in self.sdsc("list"), "COM5 is not listed again")
        out = self.sdsc(f"apdu COM5 {SELECT_ECHO} {echo_command(1017)}")
        check(out.count("SW 9000") == 2, f"COM5 on {after}: {out}")
        self.spacer = spacer

    def start_pcscd(self):
        self.guest.ok("sdsc reader-conf > /etc/reader.conf.d/brevoxa_sm && cat /etc/reader.conf.d/brevoxa_sm")
        self.guest.ok("pcscd --foreground --debug > /tmp/pcscd.log 2>&1 & echo $! > /tmp/pcscd.pid")
        self.guest.wait_for("test -S /run/pcscd/pcscd.comm")
        for port in ("COM5", "COM6", "COM7", ACM):
            self.guest.ok(f"/opt/sdsc-vm/pcsc_watch wait {port} present 60")

    def removal(self, port):
        """Unplugs port while pcsc_watch waits for the card to go, with the
        tty's hang-up and the link's removal watched beside it: the seconds
        from device_del to each of the three answers."""
        tty = self.guest.ok(f"readlink -f /dev/sdsc/{port}").strip()
        hangup = self.guest.start(f"/opt/sdsc-vm/pcsc_watch hangup {tty} 60")
        link = self.guest.start(f"/opt/sdsc-vm/pcsc_watch gone /dev/sdsc/{port} 60")
        watch = self.guest.start(f"/opt/sdsc-vm/pcsc_watch wait {port} absent 60")
        time.sleep(1)
        unplugged = self.unplug(port)
        status, out, at = self.guest.wait(watch, 90)
        check(status == 0, f"no removal event for {port}: {out}")
        _, _, hangup_at = self.guest.wait(hangup, 90)
        _, _, link_at = self.guest.wait(link, 90)
        return at - unplugged, hangup_at - unplugged, link_at - unplugged

    def vm_pcscd_unplug_idle(self):
        self.start_pcscd()
        before = self.link("COM5")
        self.removals = []
        for _ in range(5):
            self.removals.append(self.removal("COM5"))
            self.wait_gone("COM5")
            self.replug("COM5")
            self.guest.ok("/opt/sdsc-vm/pcsc_watch wait COM5 present 60")
        # A tty that a process still holds keeps its number after the
        # unplug, so the adapter may come back on another ttyUSBn.
        print(f"COM5 on {before}, now on {self.link('COM5')}; from device_del: removal event, tty hung up, "
              "link gone: " + ", ".join(f"{r:.2f} / {h:.2f} / {l:.2f} s" for r, h, l in self.removals))

    def vm_pcscd_acm_unplug(self):
        """The gadget unbound while pcscd holds its reader idle, then bound
        again: the card removed and inserted, three times."""
        self.acm_removals = []
        for _ in range(3):
            self.acm_removals.append(self.removal(ACM))
            self.wait_gone(ACM)
            self.replug(ACM)
            self.guest.ok(f"/opt/sdsc-vm/pcsc_watch wait {ACM} present 60")
        print(f"{ACM}: from the unbind: removal event, tty hung up, link gone: " +
              ", ".join(f"{r:.2f} / {h:.2f} / {l:.2f} s" for r, h, l in self.acm_removals))

    def vm_pcscd_unplug_session(self):
        before = self.link("COM5")
        session = self.guest.start("/opt/sdsc-vm/pcsc_watch session COM5 90 /tmp/session.ready")
        self.guest.wait_for("test -e /tmp/session.ready")
        time.sleep(1)
        self.unplug("COM5")
        status, out, _ = self.guest.wait(session, 120)
        check(status == 0, f"the session did not see the removal: {out}")
        self.wait_gone("COM5")
        # Back on another ttyUSBn: the spacer goes, another takes the tty
        # COM5 had, and the link follows the adapter.
        self.guest.execute("device_del", id=self.spacer)
        spacer = self.add_spacer()
        self.guest.wait_for("ls /dev/ttyUSB* | wc -l | grep -qx 2")
        self.replug("COM5")
        self.guest.ok("/opt/sdsc-vm/pcsc_watch wait COM5 present 60")
        after = self.link("COM5")
        print(f"COM5 in a session: {before} unplugged, the card inserted again on {after}")
        check(after != before, f"COM5 came back on the same tty {after}")
        self.guest.ok("/opt/sdsc-vm/pcsc_watch session COM5 90 /tmp/session2.ready & "
                      "for i in $(seq 300); do test -e /tmp/session2.ready && break; sleep 0.1; done; "
                      "kill %1; test -e /tmp/session2.ready")
        self.guest.ok("kill -INT $(cat /tmp/pcscd.pid); for i in $(seq 100); do kill -0 $(cat /tmp/pcscd.pid) "
                      "2>/dev/null || exit 0; sleep 0.1; done; exit 1")
        self.guest.execute("device_del", id=spacer)

    def vm_bench(self):
        out = self.guest.ok("for port in COM7 COM6 COM8; do echo \"== $port\"; "
                            "/opt/sdsc-vm/sdsc-bench --port $port --min-time 1 || exit 1; done", 900)
        self.bench_text = out
        print(out)

    def vm_usbip(self):
        self.run_usbip(check, SELECT_ECHO, echo_command(1017))

    # --- the run
    def run(self, names_only=False):
        results = open(self.args.results, "a")
        reported = []
        failed = 0
        self.sim = None
        self.guest = None
        def stop(*_):
            raise KeyboardInterrupt
        signal.signal(signal.SIGTERM, stop)
        started = time.monotonic()
        try:
            self.sim = Simulator(self.args.phonesim, self.args.work, self.log)
            self.guest = Guest(self.args, self.sim, self.log)
            broken = None
            # SDSC_VM_CHECKS="vm_boot_udev vm_bench" runs those checks alone
            # (vm_boot_udev first: it waits for the links and starts the
            # gadget's phone), for quick loops; the others are not reported.
            chosen = os.environ.get("SDSC_VM_CHECKS", "").split()
            for name in CHECKS:
                if chosen and name not in chosen:
                    reported.append(name)
                    continue
                result = "passed"
                if broken:
                    result = "failed"
                    print(f"{name}: not run, {broken}")
                else:
                    print(f"--- {name}", flush=True)
                    step = time.monotonic()
                    try:
                        getattr(self, name)()
                    except Failure as e:
                        result = "failed"
                        print(f"FAIL: {name}: {e}")
                        self.log.write(f"FAIL: {name}: {e}")
                        if self.guest.process.poll() is not None or None in self.guest.answers:
                            broken = "the guest is gone"
                    print(f"({time.monotonic() - step:.1f} s)")
                if result == "failed":
                    failed += 1
                reported.append(name)
                print(f"vm: {name} {result}", flush=True)
                results.write(f"{name} {result}\n")
                results.flush()
        except (Failure, KeyboardInterrupt) as e:
            print(f"FAIL: {e}" if isinstance(e, Failure) else "FAIL: stopped by a signal")
            for name in CHECKS:
                if name not in reported:
                    print(f"vm: {name} failed")
                    results.write(f"{name} failed\n")
            failed += 1
        finally:
            if self.guest:
                if self.guest.process.poll() is None and None not in self.guest.answers:
                    try:
                        self.guest.run("echo '--- dmesg'; dmesg; echo '--- pcscd'; cat /tmp/pcscd.log; "
                                       f"echo '--- the guest's simulator'; cat {ACM_SIM}-phonesim.log; "
                                       f"echo '--- the gadget's bridge'; cat {ACM_SIM}-bridge.log", 60)
                    except Failure:
                        pass
                self.guest.stop()
            if self.sim:
                self.sim.stop()
                self.log.write("phonesim output:\n" + open(os.path.join(self.args.work, "phonesim.log")).read())
            if os.path.exists(os.path.join(self.args.work, "console.log")):
                self.log.write("guest console:\n" + open(os.path.join(self.args.work, "console.log"),
                                                         errors="replace").read())
            self.write_bench()
            print(f"the guest's run: {time.monotonic() - started:.0f} s; log: {self.args.work}/vm.log")
        return 1 if failed else 0

    def write_bench(self):
        with open(os.path.join(self.args.work, "bench.txt"), "w") as f:
            for unplug, removals in (("device_del", "removals"), ("unbind", "acm_removals")):
                if not getattr(self, removals, None):
                    continue
                for i, what in enumerate(("removal seen by a PC/SC client", "the tty hung up (floor)",
                                          "udev removed the link")):
                    v = sorted(r[i] for r in getattr(self, removals))
                    f.write(f"{unplug} -> {what}: min {v[0]:.3f} median {statistics.median(v):.3f} "
                            f"max {v[-1]:.3f} s\n")
            for unplug, name in (("device_del", "transmit_unplug"), ("unbind", "transmit_unplug_acm")):
                if getattr(self, name, None):
                    a, real, cpu = getattr(self, name)
                    f.write(f"transmit during unplug: ended {a:.3f} s after {unplug}, {real:.2f} s in all, "
                            f"CPU {cpu:.2f} s\n")
            if getattr(self, "agent_not_running", None):
                listings, other_list, other_connect, alone = self.agent_not_running
                f.write(f"agent not running: listing {max(listings):.2f} s at most; another process's listing "
                        f"{other_list:.2f} s, connect {other_connect:.2f} s (alone {alone:.2f} s)\n")
            f.write(getattr(self, "bench_text", ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--names", action="store_true")
    parser.add_argument("--work")
    parser.add_argument("--kernel")
    parser.add_argument("--initrd")
    parser.add_argument("--phonesim")
    parser.add_argument("--results", default="/dev/null")
    args = parser.parse_args()
    if args.names:
        print(" ".join(CHECKS))
        return 0
    return Checks(args).run()


if __name__ == "__main__":
    sys.exit(main())
