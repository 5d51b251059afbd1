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
import select
import shutil
import socket
import struct
import subprocess
import termios
import time
import tty
import unittest

from ax25wire import addr, fcs16, in_netns, kiss, unkiss
from tunnet import HOST, STN, TunStationClassTest, tun_startup

PORT = 10093


@unittest.skipUnless(shutil.which("ax25ipd"), "needs ax25ipd")
class AxudpAx25ipdTest(TunStationClassTest):
    STARTUP = tun_startup("ax25 mycall N0KRV",
                          'ax25 bctext "via ax25ipd"',
                          "attach axudp axu0 256 %s N0KRV-1 %d %d" % (HOST, PORT, PORT))
    NS_PREFIX = "krov-axudp"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The test is ax25ipd's TNC: the master end of a pseudo-terminal.
        cls.master, cls.slave = os.openpty()
        cls.addClassCleanup(os.close, cls.master)
        cls.addClassCleanup(os.close, cls.slave)
        tty.setraw(cls.slave, termios.TCSANOW)
        conf = os.path.join(cls.tmp, "ax25ipd.conf")
        with open(conf, "w") as f:
            f.write("socket udp %d\nmode tnc\ndevice %s\nspeed 9600\nloglevel 2\n"
                    "route 0 %s udp %d d\n" % (PORT, os.ttyname(cls.slave), STN, PORT))
        cls.ipdlog = open(os.path.join(cls.tmp, "ax25ipd.log"), "w")
        cls.addClassCleanup(cls.ipdlog.close)
        cls.ipd = subprocess.Popen(cls.nsargv("ax25ipd", "-f", "-c", conf),
                                   stdout=cls.ipdlog, stderr=subprocess.STDOUT)
        cls.addClassCleanup(cls.stop_ipd)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            out = cls.inns("ss", "-Hnul", "sport", "= :%d" % PORT, check=False).stdout
            if out.strip():
                break
            time.sleep(0.1)
        else:
            raise AssertionError("ax25ipd did not bind its port")

    @classmethod
    def stop_ipd(cls):
        cls.ipd.terminate()
        try:
            cls.ipd.wait(10)
        except subprocess.TimeoutExpired:
            cls.ipd.kill()
            cls.ipd.wait(5)

    def failure_output(self):
        with open(os.path.join(self.tmp, "ax25ipd.log"), errors="replace") as f:
            return super().failure_output() + "\n---- ax25ipd ----\n%s\n----" % f.read()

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
