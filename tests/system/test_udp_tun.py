"""UDP with the Linux kernel as the peer, over a TUN device.

The station runs inside a network namespace of the test's own; its tun0
faces the namespace's host stack (192.0.2.1, the station 192.0.2.2). The
host talks to an AX.25-over-UDP tunnel of the station (port 10093 on both
ends) and to a closed port. Checked: frames in and out through the tunnel
with their FCS, the station's UDP checksums as tshark computes them, the
checksum rules on input (0 is accepted unverified, a wrong one is dropped
and counted, a bad FCS is dropped), and ICMP port unreachable from a closed
port as the kernel sees it (ECONNREFUSED). Needs root, iproute2, tshark and
nc; the namespace is removed at the end.
"""

import re
import shutil
import socket
import struct
import time
import unittest

from ax25wire import addr, fcs16, in_netns
from tunnet import HOST, STN, TunStationClassTest, run, tun_startup

PORT = 10093
SO_NO_CHECK = 11  # Linux: send UDP over IPv4 without a checksum


def ui_frame(src, text, dest="N0KRV", dssid=1):
    return addr(dest, dssid) + addr(src, 0, True) + b"\x03\xf0" + text


def udp_header(sport, dport, payload, csum):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), csum) + payload


@unittest.skipUnless(all(shutil.which(p) for p in ("tshark", "nc")), "needs tshark, nc")
class UdpOverTunTest(TunStationClassTest):
    STARTUP = tun_startup("ax25 mycall N0KRV",
                          'ax25 bctext "tunnel beacon"',
                          "attach axudp axu0 256 %s N0KRV-1 %d %d" % (HOST, PORT, PORT))
    NS_PREFIX = "krov-udp"

    def read_capture(self, path, filt, *fields):
        argv = ["tshark", "-r", path, "-o", "ip.check_checksum:TRUE",
                "-o", "udp.check_checksum:TRUE", "-Y", filt, "-T", "fields", "-E", "occurrence=f"]
        argv += sum((["-e", f] for f in fields), [])
        return [l.split("\t") for l in run(*argv).stdout.splitlines() if l.strip()]

    def heard(self):
        return self.st.cmd("ax25 heard axu0")

    def wait_heard(self, call, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if call in self.heard():
                return True
            time.sleep(0.2)
        return False

    def test_closed_port_answers_port_unreachable(self):
        proc, path = self.capture("unreach.pcap")
        # A kernel socket learns of the refusal: ECONNREFUSED.
        s = in_netns(self.ns, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self.addCleanup(s.close)
        s.connect((STN, 4444))
        s.settimeout(5)
        s.send(b"anyone there?")
        with self.assertRaises(ConnectionRefusedError):
            s.recv(100)
        # nc sends one datagram to another closed port.
        self.inns("nc", "-u", "-w", "1", STN, "4445", input="hello\n", check=False)
        self.stop_capture(proc)
        rows = self.read_capture(path, "icmp.type==3 && icmp.code==3", "ip.src", "ip.dst",
                                 "udp.dstport", "icmp.checksum.status")
        ports = sorted(r[2] for r in rows)
        self.assertEqual(ports, ["4444", "4445"], rows)
        for r in rows:
            self.assertEqual(r[:2], [STN, HOST])
            self.assertEqual(r[3], "1")  # checksum good
        out = self.st.cmd("udp status")
        m = re.search(r"\( 2\)udpNoPorts +(\d+)", out)
        self.assertIsNotNone(m, out)
        self.assertGreaterEqual(int(m.group(1)), 2)

    def test_remote_sends_control_datagrams(self):
        # The host listens where the station's remote command sends.
        socks = {}
        for port in (1234, 5000):
            sk = in_netns(self.ns, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
            self.addCleanup(sk.close)
            sk.bind((HOST, port))
            sk.settimeout(10)
            socks[port] = sk
        cases = [("remote -k abc %s reset" % HOST, 1234, b"\x01abc"),
                 ("remote %s exit" % HOST, 1234, b"\x02"),
                 ("remote -p 5000 -a 198.51.100.9 %s kick" % HOST, 5000, b"\x03\xc6\x33\x64\x09"),
                 ("remote -p 5000 %s kick" % HOST, 5000, b"\x03")]
        for line, port, want in cases:
            self.st.cmd(line)
            data, src = socks[port].recvfrom(100)
            self.assertEqual((data, src[0]), (want, STN), line)
        self.assertIn("Unknown host nowhere", self.st.cmd("remote nowhere reset"))
        self.assertIn("Unknown remote command status", self.st.cmd("remote %s status" % HOST))

    def test_tunnel_frames_both_ways_and_checksum_rules(self):
        proc, path = self.capture("tunnel.pcap")
        sock = in_netns(self.ns, lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        self.addCleanup(sock.close)
        sock.bind((HOST, PORT))
        raw = in_netns(self.ns, lambda: socket.socket(socket.AF_INET, socket.SOCK_RAW,
                                                      socket.IPPROTO_UDP))
        self.addCleanup(raw.close)
        errors_before = self.in_errors()

        def framed(src, text):
            fr = ui_frame(src, text)
            return fr + fcs16(fr)

        # Checksum computed by the kernel: taken.
        sock.sendto(framed("N1AAA", b"good"), (STN, PORT))
        # No checksum at all: taken unverified.
        sock.setsockopt(socket.SOL_SOCKET, SO_NO_CHECK, 1)
        sock.sendto(framed("N1BBB", b"no checksum"), (STN, PORT))
        sock.setsockopt(socket.SOL_SOCKET, SO_NO_CHECK, 0)
        # A wrong checksum: dropped and counted.
        raw.sendto(udp_header(PORT, PORT, framed("N1CCC", b"bad checksum"), 0x1234), (STN, 0))
        # A damaged frame: the FCS no longer fits.
        bad = bytearray(framed("N1DDD", b"bad fcs"))
        bad[-4] ^= 0x01
        sock.sendto(bytes(bad), (STN, PORT))
        # Too short to carry an FCS.
        sock.sendto(b"\x01\x02", (STN, PORT))
        # ...and then a good one again: only the good ones got through.
        sock.sendto(framed("N1EEE", b"last"), (STN, PORT))
        self.assertTrue(self.wait_heard("N1EEE"), self.heard())
        h = self.heard()
        for call in ("N1AAA", "N1BBB"):
            self.assertIn(call, h)
        for call in ("N1CCC", "N1DDD"):
            self.assertNotIn(call, h)
        self.assertEqual(self.in_errors(), errors_before + 1)

        # Out: a beacon through the tunnel, with its FCS, from port 10093.
        self.st.cmd("ax25 bc axu0")
        sock.settimeout(10)
        data, src = sock.recvfrom(2048)
        self.assertEqual(src, (STN, PORT))
        self.assertEqual(fcs16(data[:-2]), data[-2:])
        self.assertEqual(data[:6], addr("ID")[:6])
        self.assertEqual(data[7:13], addr("N0KRV")[:6])
        self.assertEqual(data[14:16], b"\x03\xf0")
        self.assertEqual(data[16:-2], b"tunnel beacon")
        self.stop_capture(proc)

        # tshark agrees: the checksum fixtures are what they claim, and every
        # datagram the station sent has a good checksum (status 1 good, 0
        # bad, 3 not present).
        rows = self.read_capture(path, "udp", "ip.src", "udp.checksum", "udp.checksum.status")
        from_stn = [r for r in rows if r[0] == STN]
        self.assertTrue(from_stn, rows)
        for r in from_stn:
            self.assertEqual(r[2], "1", r)
        host = [r for r in rows if r[0] == HOST]
        self.assertIn(("0x0000", "3"), [(r[1], r[2]) for r in host])
        self.assertIn(("0x1234", "0"), [(r[1], r[2]) for r in host])

    def in_errors(self):
        out = self.st.cmd("udp status")
        m = re.search(r"\( 3\)udpInErrors +(\d+)", out)
        self.assertIsNotNone(m, out)
        return int(m.group(1))


if __name__ == "__main__":
    unittest.main()
