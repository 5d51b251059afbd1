"""AX.25 over UDP against ax25ipd, an independent AXUDP gateway.

The station runs inside a network namespace of the test's own, its tun0
facing the namespace's host stack (192.0.2.1, the station 192.0.2.2).
ax25ipd runs in the same namespace in TNC mode: KISS on a pseudo-terminal
whose other end the test drives, AX.25 over UDP port 10093 to the station,
whose axudp tunnel uses 10093 on both ends (the port AXUDP nodes use).
Checked: a UI frame from the KISS side reaches the station; the station's
beacon and its answer to a connect request come out of ax25ipd's KISS port
(so ax25ipd accepted their FCS); a datagram with a bad FCS is dropped while
the same datagram with the right FCS is taken. Needs root, iproute2 and
ax25ipd (ax25-apps); the namespace is removed at the end.
"""

import os
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import termios
import time
import tty
import unittest

from ax25wire import addr, fcs16, in_netns, kiss, unkiss
from krovtest import PROMPT, Station

HOST, STN = "192.0.2.1", "192.0.2.2"
PORT = 10093

STARTUP = """\
ax25 mycall N0KRV
ax25 bctext "via ax25ipd"
ip address %s
attach tun tun0 1500
ifconfig tun0 ipaddress %s
ifconfig tun0 netmask ffffff00
attach axudp axu0 256 %s N0KRV-1 %d %d
remark ready
""" % (STN, STN, HOST, PORT, PORT)

def have_prereqs():
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        return False
    return all(shutil.which(p) for p in ("ip", "ax25ipd"))


def run(*argv, check=True, timeout=60, **kw):
    return subprocess.run(list(argv), capture_output=True, text=True, check=check,
                          timeout=timeout, **kw)


@unittest.skipUnless(have_prereqs(), "needs root, /dev/net/tun, iproute2, ax25ipd")
class AxudpAx25ipdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = "krov-axudp-%d-%d" % (os.getpid(), int(time.monotonic() * 1000) % 100000)
        run("ip", "netns", "add", cls.ns)
        cls.tmp = tempfile.mkdtemp(prefix="krov-axudp-")
        cls.ipd = None
        cls.master = cls.slave = -1
        try:
            cls.st = Station(startup=STARTUP)
            cls.st.argv = ["ip", "netns", "exec", cls.ns] + cls.st.argv
            cls.st.start()
            cls.st.expect("ready\n", 20)
            cls.st.expect(re.escape(PROMPT))
            for argv in (("ip", "link", "set", "lo", "up"),
                         ("sysctl", "-qw", "net.ipv6.conf.tun0.disable_ipv6=1"),
                         ("ip", "link", "set", "tun0", "up"),
                         ("ip", "addr", "add", HOST + "/24", "dev", "tun0")):
                run("ip", "netns", "exec", cls.ns, *argv)
            # The test is ax25ipd's TNC: the master end of a pseudo-terminal.
            cls.master, cls.slave = os.openpty()
            tty.setraw(cls.slave, termios.TCSANOW)
            conf = os.path.join(cls.tmp, "ax25ipd.conf")
            with open(conf, "w") as f:
                f.write("socket udp %d\nmode tnc\ndevice %s\nspeed 9600\nloglevel 2\n"
                        "route 0 %s udp %d d\n" % (PORT, os.ttyname(cls.slave), STN, PORT))
            cls.ipdlog = open(os.path.join(cls.tmp, "ax25ipd.log"), "w")
            cls.ipd = subprocess.Popen(["ip", "netns", "exec", cls.ns, "ax25ipd", "-f", "-c", conf],
                                       stdout=cls.ipdlog, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                out = run("ip", "netns", "exec", cls.ns, "ss", "-Hnul", "sport", "= :%d" % PORT,
                          check=False).stdout
                if out.strip():
                    break
                time.sleep(0.1)
            else:
                raise AssertionError("ax25ipd did not bind its port")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.ipd is not None:
            cls.ipd.terminate()
            try:
                cls.ipd.wait(10)
            except subprocess.TimeoutExpired:
                cls.ipd.kill()
                cls.ipd.wait(5)
            cls.ipdlog.close()
        st = getattr(cls, "st", None)
        if st is not None:
            st.stop()
        for fd in (cls.master, cls.slave):
            if fd >= 0:
                os.close(fd)
        subprocess.run(["ip", "netns", "del", cls.ns], capture_output=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        r = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            print("---- station output ----\n%s\n----" % self.st.text())
            with open(os.path.join(self.tmp, "ax25ipd.log"), errors="replace") as f:
                print("---- ax25ipd ----\n%s\n----" % f.read())
        return r

    def read_frame(self, want, timeout=10):
        """The first frame from ax25ipd's KISS port for which want() is true."""
        deadline = time.monotonic() + timeout
        buf = b""
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.master], [], [], 0.2)
            if not r:
                continue
            buf += os.read(self.master, 4096)
            frames, buf = unkiss(buf)
            for fr in frames:
                if want(fr):
                    return fr
        self.fail("no matching frame from ax25ipd")

    def wait_heard(self, call, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.st.cmd("ax25 heard axu0")
            if call in out:
                return out
            time.sleep(0.2)
        self.fail("%s not heard:\n%s" % (call, out))

    def test_ui_frame_from_kiss_reaches_the_station(self):
        fr = addr("N0KRV", 1) + addr("N1TST", 0, True) + b"\x03\xf0" + b"hello \xc0\xdb"
        os.write(self.master, kiss(fr))
        self.wait_heard("N1TST")

    def test_station_frames_are_accepted_by_ax25ipd(self):
        # A beacon: a UI frame to ID.
        self.st.cmd("ax25 bc axu0")
        fr = self.read_frame(lambda f: f[:6] == addr("ID")[:6])
        self.assertEqual(fr[7:13], addr("N0KRV")[:6])
        self.assertEqual(fr[14:16], b"\x03\xf0")
        self.assertEqual(fr[16:], b"via ax25ipd")
        # A connect request from the KISS side is answered (UA or DM).
        sabm = addr("N0KRV", 1) + addr("N1CON", 0, True) + b"\x3f"
        sabm = sabm[:6] + bytes([sabm[6] | 0x80]) + sabm[7:]  # command: C bit in dest
        os.write(self.master, kiss(sabm))
        fr = self.read_frame(lambda f: f[:6] == addr("N1CON")[:6])
        self.assertEqual(fr[7:13], addr("N0KRV")[:6])
        self.assertIn(fr[14] & ~0x10, (0x63, 0x0F), "control %#x" % fr[14])

    def test_bad_fcs_is_dropped(self):
        # Sent past ax25ipd from the same host and port pair, without a UDP
        # checksum (which the station then does not verify).
        raw = in_netns(self.ns, lambda: socket.socket(socket.AF_INET, socket.SOCK_RAW,
                                                      socket.IPPROTO_UDP))
        self.addCleanup(raw.close)

        def send(call, damage):
            fr = addr("N0KRV", 1) + addr(call, 0, True) + b"\x03\xf0" + b"fcs test"
            data = bytearray(fr + fcs16(fr))
            if damage:
                data[-1] ^= 0x80
            raw.sendto(struct.pack("!HHHH", PORT, PORT, 8 + len(data), 0) + bytes(data), (STN, 0))

        send("N1BAD", True)
        send("N1GUD", False)
        out = self.wait_heard("N1GUD")
        self.assertNotIn("N1BAD", out)


if __name__ == "__main__":
    unittest.main()
