"""ARP over AX.25 with a KISS peer of the test's own on a pseudo-terminal.

The station's ax0 (44.0.0.1/8, call N0KRV) is a KISS port on one end of a
socat pty pair; the test plays the other stations on the other end. Checked:
a request for the station's address is answered with its call (and tshark
decodes the answer as ARP over AX.25); datagrams to an unknown neighbour
wait for one broadcast request, the queue holds Maxarpq + 1 of them and the
next one is refused with a Source Quench; the answer releases exactly the
queued ones to the learned call.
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

from ax25wire import addr, kiss, unkiss
from krovtest import PROMPT, StationTest

STN_IP = "44.0.0.1"
PID_IP, PID_ARP = 0xCC, 0xCD


def ip4(a):
    return socket.inet_aton(a)


def arp_packet(op, shw, sip, thw, tip):
    return struct.pack("!HHBBH", 3, PID_IP, 7, 4, op) + shw + ip4(sip) + thw + ip4(tip)


def ui(dest, src, pid, info, ssid=0):
    d = addr(dest)
    d = d[:6] + bytes([d[6] | 0x80])  # command
    return d + addr(src, ssid, True) + bytes([0x03, pid]) + info


def call_of(field):
    return "".join(chr(c >> 1) for c in field[:6]).strip()


@unittest.skipUnless(shutil.which("socat"), "socat missing")
class ArpKissTest(StationTest):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="krov-arp-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        dev, peer = self.socat_pair(self.tmp)
        self.st = self.station(startup="ax25 mycall N0KRV\n"
                               "attach asy %s 0 ax25 ax0 256 256 9600\n"
                               "ifconfig ax0 ipaddress %s\n"
                               "ifconfig ax0 netmask ff000000\n"
                               "remark ready\n" % (dev, STN_IP))
        self.st.expect("ready\n", 20)
        self.st.expect(re.escape(PROMPT))
        self.fd = os.open(peer, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, self.fd)
        tty.setraw(self.fd, termios.TCSANOW)
        self.buf = b""

    def frames(self, timeout):
        """Frames the station sends within timeout seconds."""
        got = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if r:
                self.buf += os.read(self.fd, 4096)
                fr, self.buf = unkiss(self.buf)
                got += fr
        return got

    def next_frame(self, want, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for fr in self.frames(0.2):
                if want(fr):
                    return fr
        self.fail("no matching frame from the station")

    def send(self, frame):
        os.write(self.fd, kiss(frame))

    def test_request_for_our_address_is_answered(self):
        req = arp_packet(1, addr("N1TST", 3), "44.0.0.2", bytes(7), STN_IP)
        self.send(ui("QST", "N1TST", PID_ARP, req, 3))
        fr = self.next_frame(lambda f: f[15] == PID_ARP)
        self.assertEqual(call_of(fr[0:7]), "N1TST")
        self.assertEqual(call_of(fr[7:14]), "N0KRV")
        hw, proto, hl, pl, op = struct.unpack("!HHBBH", fr[16:24])
        self.assertEqual((hw, proto, hl, pl, op), (3, PID_IP, 7, 4, 2))
        body = fr[24:]
        self.assertEqual(call_of(body[0:7]), "N0KRV")
        self.assertEqual(socket.inet_ntoa(body[7:11]), STN_IP)
        self.assertEqual(body[11:18], addr("N1TST", 3, True))
        self.assertEqual(socket.inet_ntoa(body[18:22]), "44.0.0.2")
        self.assertRegex(self.st.cmd("arp"),
                         r"44\.0\.0\.2 +AX\.25 +\d+ +N1TST-3 +ax0 ")
        if shutil.which("tshark"):
            self.assert_tshark_arp(fr, "2", STN_IP, "44.0.0.2")

    def assert_tshark_arp(self, frame, op, sip, tip):
        path = os.path.join(self.tmp, "arp.pcap")
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 3))
            f.write(struct.pack("<IIII", 0, 0, len(frame), len(frame)) + frame)
        r = subprocess.run(["tshark", "-n", "-r", path, "-T", "fields", "-e", "arp.opcode",
                            "-e", "arp.src.proto_ipv4", "-e", "arp.dst.proto_ipv4"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.stdout.split(), [op, sip, tip], r.stderr)

    def test_pending_queue_then_source_quench_then_release(self):
        target = "44.0.0.3"
        self.st.cmd("arp maxq 1")
        for _ in range(3):
            self.st.cmd("ping %s" % target)
        # One broadcast request, however many datagrams wait.
        reqs = [f for f in self.frames(1.5) if f[15] == PID_ARP]
        self.assertEqual(len(reqs), 1, reqs)
        fr = reqs[0]
        self.assertEqual(call_of(fr[0:7]), "QST")
        body = fr[24:]
        self.assertEqual(struct.unpack("!H", fr[22:24])[0], 1)
        self.assertEqual(call_of(body[0:7]), "N0KRV")
        self.assertEqual(socket.inet_ntoa(body[7:11]), STN_IP)
        self.assertEqual(socket.inet_ntoa(body[18:22]), target)
        # maxq 1: two wait, the third went back as a Source Quench.
        self.assertRegex(self.st.cmd("arp"), r"44\.0\.0\.3 +AX\.25 +\d+ 2 \[unknown\] +ax0 ")
        icmp = self.st.cmd("icmp status")
        self.assertRegex(icmp, r"\(19\)icmpOutSrcQuenchs +1\b")

        # The answer releases exactly the two, to the call it gave.
        rep = arp_packet(2, addr("N1TST", 5), target, addr("N0KRV"), STN_IP)
        self.send(ui("N0KRV", "N1TST", PID_ARP, rep, 5))
        ips = [f for f in self.frames(2.0) if len(f) > 15 and f[15] == PID_IP]
        self.assertEqual(len(ips), 2, ips)
        for f in ips:
            self.assertEqual(f[0:7][:6], addr("N1TST")[:6])
            self.assertEqual((f[6] >> 1) & 0x0F, 5)
            ip = f[16:]
            self.assertEqual(ip[9], 1)  # ICMP
            self.assertEqual(socket.inet_ntoa(ip[16:20]), target)
            self.assertEqual(ip[20], 8)  # echo request
        self.assertRegex(self.st.cmd("arp"), r"44\.0\.0\.3 +AX\.25 +\d+ +N1TST-5 +ax0 ")


if __name__ == "__main__":
    unittest.main()
