"""USB/IP in the guest: COM7's USB serial adapter exported by usbipd and
attached again over the guest's loopback (usbip-host on the server side,
vhci-hcd on the client side, both in the one guest), so that the phone
comes back as a tty of vhci-hcd, found by the same udev rule.

A mixin of vm_checks.Checks, whose vm_usbip calls run_usbip with its
check and the APDUs to send; self.guest, self.link and self.sdsc are its."""

import json
import time


class UsbipChecks:
    def usbip_bus_id(self, serial):
        """The USB bus id (1-2) of the adapter with this serial number."""
        return self.guest.ok(
            "for d in /sys/bus/usb/devices/*; do "
            f"[ \"$(cat $d/serial 2>/dev/null)\" = {serial} ] && [ -e $d/idVendor ] && basename $d; done; true").split()

    def run_usbip(self, check, select_apdu, echo):
        g = self.guest
        g.ok("ip link set lo up && modprobe usbip-host && modprobe vhci-hcd && usbipd -D --pid=/tmp/usbipd.pid")
        g.wait_for("usbip list -r 127.0.0.1")
        local = self.link("COM7")
        buses = self.usbip_bus_id("SDSC0007")
        check(len(buses) == 1, f"COM7's adapter: {buses}")
        bus = buses[0]
        # Exported: the adapter leaves its local driver, its tty and link go.
        g.ok(f"usbip bind -b {bus}")
        g.wait_for("test ! -e /dev/sdsc/COM7")
        attached = time.monotonic()
        g.ok(f"usbip attach -r 127.0.0.1 -b {bus}")
        g.wait_for("test -e /dev/sdsc/COM7")
        remote = self.link("COM7")
        print(f"COM7: {local} exported as {bus}, attached as {remote} "
              f"({time.monotonic() - attached:.2f} s to the link)")
        check(self.usbip_bus_id("SDSC0007") != [bus], "the attached adapter is not a vhci-hcd device")
        check("USB7" in self.sdsc("info COM7"), "COM7 through USB/IP")
        out = self.sdsc(f"apdu COM7 {select_apdu} {echo}")
        check(out.count("SW 9000") == 2, f"COM7 through USB/IP: {out}")
        # sdsc doctor tells the attached adapter from a local one.
        doctor = [line for line in g.ok("sdsc doctor --json COM7 2>/dev/null; true").splitlines()
                  if line.startswith('{"ok"')]
        remote = [c for c in json.loads(doctor[-1])["checks"] if c["subject"] == "COM7" and c["check"] == "remote"] \
            if doctor else []
        check(len(remote) == 1 and remote[0]["ok"] and "attached over USB/IP" in remote[0]["detail"],
              f"sdsc doctor on COM7 through USB/IP: {remote or doctor}")
        if remote:
            print(f"COM7's doctor: {remote[0]['detail']}")
        self.usbip_bench = g.ok("/opt/sdsc-vm/sdsc-bench --port COM7 --iterations 30", 600)
        print(self.usbip_bench)
        self.usbip_cut(check, bus, select_apdu, echo)
        # Unbound on the server: the attached device goes (the library's
        # port with it), and the adapter is the guest's own again.
        g.ok(f"usbip unbind -b {bus}")
        g.wait_for("! usbip port | grep -q 'Port in Use' && test -e /dev/sdsc/COM7")
        print(f"COM7 after the unbind: {self.link('COM7')}")
        check("USB7" in self.sdsc("info COM7"), "COM7 on its own driver again after the unbind")
        g.ok("kill $(cat /tmp/usbipd.pid)")

    def usbip_cut(self, check, bus, select_apdu, echo):
        """The link cut silently: every packet between the two ends dropped
        (the guest's loopback down, their only path), with tcp_retries2 at 5
        as the guide advises for a USB/IP client's namespace. The kernel
        gives the connection up once its retransmissions end (about 12.6 s),
        vhci-hcd lets the adapter go, and the transmit fails in bounded time;
        with the link back, the server's export renewed and an attach again,
        the phone is back."""
        g = self.guest
        retries = "/proc/sys/net/ipv4/tcp_retries2"
        kept = g.ok(f"cat {retries}").strip()
        g.ok(f"echo 5 >{retries} && ip link set lo down")
        began = time.monotonic()
        status, out = g.run(f"timeout 120 sdsc apdu COM7 {select_apdu} {echo}", 180)
        failed = time.monotonic() - began
        g.run("for i in $(seq 600); do [ -e /dev/sdsc/COM7 ] || exit 0; sleep 0.1; done; exit 1", 90)
        gone = time.monotonic() - began
        g.ok(f"ip link set lo up && echo {kept} >{retries}")
        print(f"COM7 through USB/IP, the link cut: the transmit ended after {failed:.1f} s (exit {status}), "
              f"the port gone after {gone:.1f} s")
        check(status != 0 and "SW 9000" not in out and failed < 60,
              f"the transmit over a cut USB/IP link: exit {status} after {failed:.1f} s: {out[-500:]}")
        check(gone < 60, f"COM7 stayed {gone:.1f} s after the USB/IP link was cut")
        # The server's end had nothing to send, so it still stands (until its
        # keepalive, hours away) and keeps the bus id in use: the server lets
        # it go by an unbind and a bind again, and then it can be attached.
        g.ok(f"usbip unbind -b {bus} && usbip bind -b {bus}")
        g.wait_for("test ! -e /dev/sdsc/COM7")
        g.wait_for(f"usbip attach -r 127.0.0.1 -b {bus}", 30)
        g.wait_for("test -e /dev/sdsc/COM7")
        back = time.monotonic() - began
        out = self.sdsc(f"apdu COM7 {select_apdu} {echo}")
        check(out.count("SW 9000") == 2, f"COM7 through USB/IP after the cut: {out}")
        print(f"COM7 through USB/IP: attached again and answering {back:.1f} s after the cut")
