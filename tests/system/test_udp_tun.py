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

import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from ax25wire import addr, fcs16, in_netns
from krovtest import PROMPT, Station

HOST, STN = "192.0.2.1", "192.0.2.2"
PORT = 10093
SO_NO_CHECK = 11  # Linux: send UDP over IPv4 without a checksum

STARTUP = """\
ax25 mycall N0KRV
ax25 bctext "tunnel beacon"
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
    return all(shutil.which(p) for p in ("ip", "tshark", "nc"))


def run(*argv, check=True, timeout=60, **kw):
    return subprocess.run(list(argv), capture_output=True, text=True, check=check,
                          timeout=timeout, **kw)


def ui_frame(src, text, dest="N0KRV", dssid=1):
    return addr(dest, dssid) + addr(src, 0, True) + b"\x03\xf0" + text


def udp_header(sport, dport, payload, csum):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), csum) + payload


@unittest.skipUnless(have_prereqs(), "needs root, /dev/net/tun, iproute2, tshark, nc")
class UdpOverTunTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = "krov-udp-%d-%d" % (os.getpid(), int(time.monotonic() * 1000) % 100000)
        run("ip", "netns", "add", cls.ns)
        cls.tmp = tempfile.mkdtemp(prefix="krov-udptun-")
        try:
            cls.st = Station(startup=STARTUP)
            cls.st.argv = ["ip", "netns", "exec", cls.ns] + cls.st.argv
            cls.st.start()
            cls.st.expect("ready\n", 20)
            cls.st.expect(re.escape(PROMPT))
            cls.inns("ip", "link", "set", "lo", "up")
            cls.inns("sysctl", "-qw", "net.ipv6.conf.tun0.disable_ipv6=1")
            cls.inns("ip", "link", "set", "tun0", "up")
            cls.inns("ip", "addr", "add", HOST + "/24", "dev", "tun0")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        st = getattr(cls, "st", None)
        if st is not None:
            st.stop()
        subprocess.run(["ip", "netns", "del", cls.ns], capture_output=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def inns(cls, *argv, **kw):
        return run("ip", "netns", "exec", cls.ns, *argv, **kw)

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        r = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            print("---- station output ----\n%s\n----" % self.st.text())
        return r

    def capture(self, name):
        path = os.path.join(self.tmp, name)
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns, "tshark", "-q", "-i", "tun0",
                                 "-w", path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # "Capturing on" comes a moment before the capture really runs.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = proc.stderr.readline()
            if not line and proc.poll() is not None:
                break
            if "Capturing on" in line:
                threading.Thread(target=proc.stderr.read, daemon=True).start()
                time.sleep(1.0)
                break
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc, path

    def stop_capture(self, proc):
        time.sleep(0.5)
        proc.terminate()
        proc.wait(20)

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
