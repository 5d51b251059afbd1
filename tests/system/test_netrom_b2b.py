"""NET/ROM between two real stations back to back over KISS on pseudo-
terminals, joined by a relay that logs every frame and can drop chosen ones:
NODES broadcasts fill the far route table with the quality the rule gives,
a circuit connects, carries the listener's text past a lost information
frame and disconnects with matching circuit identifiers, and tshark's
NET/ROM dissector reads every frame either station sent without a
malformed field."""

import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import direwolf

from krovtest import PROMPT, StationTest

TSHARK = shutil.which("tshark")

STARTUP = """\
hostname {host}
ip address {ip}
ax25 mycall {call}
ax25 alias {alias}
ax25 t2 100
attach asy {dev} 0 ax25 tnc 4096 256 38400
attach netrom
netrom interface tnc 192
start netrom
arp add {peerip} netrom {peer}
route add {peerip} netrom
"""

OPS = {0: "protocol", 1: "conreq", 2: "conack", 3: "discreq", 4: "discack", 5: "info", 6: "infoack"}


def pid_and_info(f):
    """PID and the bytes after it of an I or UI frame."""
    raw = f.raw
    i = 0
    while i + 7 <= len(raw):
        i += 7
        if raw[i - 1] & 1:
            break
    if i + 1 >= len(raw):
        return None, b""
    return raw[i + 1], raw[i + 2:]


def transport(f):
    """(opcode, flags, header bytes) of a NET/ROM datagram frame, else None."""
    if f.kind != "I":
        return None
    pid, info = pid_and_info(f)
    if pid != 0xCF or len(info) < 20:
        return None
    t = info[15:]
    return t[4] & 0x0F, t[4] & 0xF0, t


def write_pcap(path, frames):
    with open(path, "wb") as fp:
        fp.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 3))
        for i, fr in enumerate(frames):
            fp.write(struct.pack("<IIII", i, 0, len(fr), len(fr)))
            fp.write(fr)


def until(get, ok, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        r = get()
        if ok(r) or time.monotonic() > deadline:
            return r
        time.sleep(0.3)


class NetromBackToBack(StationTest):
    def setUp(self):
        sa, sb = socket.socketpair()
        self.ra, self.rb = direwolf.KissRelay(sa), direwolf.KissRelay(sb)
        self.addCleanup(self.rb.close)
        self.addCleanup(self.ra.close)
        self.a = self.station(startup=STARTUP.format(
            host="a.test", call="N0KRV", alias="KRVA", dev=self.ra.dev, ip="198.51.100.1",
            peer="N1TST", peerip="198.51.100.2"))
        self.b = self.station(startup=STARTUP.format(
            host="b.test", call="N1TST", alias="KRVB", dev=self.rb.dev, ip="198.51.100.2",
            peer="N0KRV", peerip="198.51.100.1"))
        for st in (self.a, self.b):
            st.expect(re.escape(PROMPT))

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        r = super().run(result)
        if result and len(result.failures) + len(result.errors) > before and hasattr(self, "ra"):
            print("---- frames seen at station A ----\n" + self.ra.trace())
        return r

    def route_info(self, st):
        return st.cmd("netrom route info").split("\n", 1)[1][:-len(PROMPT)]

    def tshark_clean(self):
        """Every frame either station sent, through tshark's dissectors."""
        if TSHARK is None:
            return
        # tshark's dissector knows no polls (0xFE + alias): it would read
        # one as a datagram too short for its header. They are checked by
        # their bytes instead.
        frames = [f.raw for f in self.ra.frames() if pid_and_info(f)[1][:1] != b"\xfe"]
        polls = [pid_and_info(f)[1] for f in self.ra.frames() if pid_and_info(f)[1][:1] == b"\xfe"]
        for p in polls:
            self.assertRegex(p, rb"^\xfeKRV[AB]  $")
        with tempfile.TemporaryDirectory(prefix="krov-nr-") as d:
            path = os.path.join(d, "nr.pcap")
            write_pcap(path, frames)
            r = subprocess.run([TSHARK, "-n", "-V", "-r", path], capture_output=True, timeout=120,
                               env=dict(os.environ, LC_ALL="C"))
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("NET/ROM", out)
        self.assertNotIn("Malformed", out)
        return out

    def test_bcnodes_quality_rule(self):
        a, b = self.a, self.b
        a.cmd("netrom route add FAR N9FAR tnc 200 N7NBR")
        a.cmd("netrom bcnodes tnc")
        want = "N9FAR:FAR              150   6 tnc      N0KRV     B 0    \n"
        info = until(lambda: self.route_info(b), lambda t: want in t)
        self.assertIn(want, info)
        self.assertIn("N0KRV:KRVA             192   6 tnc      N0KRV     B 0    \n", info)
        ui = [f for f in self.ra.frames("out", "UI") if pid_and_info(f)[0] == 0xCF]
        bc = [pid_and_info(f)[1] for f in ui if pid_and_info(f)[1][:1] == b"\xff"]
        self.assertTrue(bc)
        # Head, then 21-byte entries: the far node with its own quality.
        self.assertEqual(bc[-1][1:7], b"KRVA  ")
        self.assertEqual((len(bc[-1]) - 7) % 21, 0)
        entries = [bc[-1][7 + 21 * k:28 + 21 * k] for k in range((len(bc[-1]) - 7) // 21)]
        far = [e for e in entries if e[7:13] == b"FAR   "]
        self.assertEqual(len(far), 1)
        self.assertEqual(far[0][20], 200)
        out = self.tshark_clean()
        if out is not None:
            self.assertIn("FAR", out)

    def test_connect_lost_info_disconnect(self):
        a, b = self.a, self.b
        a.cmd("netrom bcnodes tnc")
        b.cmd("netrom bcnodes tnc")
        until(lambda: self.route_info(a), lambda t: "KRVB" in t)
        until(lambda: self.route_info(b), lambda t: "KRVA" in t)
        # Lose the first information frame from B to A.
        seen = [0]

        def rule(f):
            t = transport(f)
            if f.dir == "in" and t and t[0] == 5:
                seen[0] += 1
                return seen[0] == 1
            return False
        self.ra.drop = rule
        a.send("netrom connect KRVB")
        a.expect(r"NET/ROM session \d+ connected to KRVB\n", 30)
        a.expect(re.escape("[KROV-2.0-BFHIM$]\n"), 60)
        a.expect(re.escape("Z >\n"), 60)
        a.send("bye")
        a.expect(r"NET/ROM session \d+ closed: By Peer\n", 60)
        a.send("")            # the key the closed session waits for
        a.send("\x1d", end="")  # back to the command session
        a.cmd("remark done", r"\ndone\n")

        # Our acknowledgement of the disconnect may still be on its way.
        self.ra.wait_for(lambda f: f.dir == "out" and (transport(f) or (None,))[0] == 4)
        nr = [(f.dir, transport(f)) for f in self.ra.frames() if transport(f)]
        ops = [(d, OPS[t[0]]) for d, t in nr]
        self.assertIn(("out", "conreq"), ops)
        req = next(t[2] for d, t in nr if d == "out" and t[0] == 1)
        ack = next(t[2] for d, t in nr if d == "in" and t[0] == 2)
        self.assertEqual(ack[0:2], req[0:2], "the acknowledgement names our circuit")
        self.assertFalse(ack[4] & 0x80, "not refused")
        infos = [t[2] for d, t in nr if d == "in" and t[0] == 5]
        # The mailbox's greeting (lost once, then sent again), then its
        # answer to "bye".
        self.assertGreaterEqual(len(infos), 3, "one loss, one retransmission, the farewell")
        self.assertEqual(infos[0][:4], infos[1][:4])
        self.assertEqual(infos[0][0:2], req[0:2])
        b_frames = [t[2] for d, t in nr if d == "out" and t[0] in (4, 6)]
        self.assertTrue(b_frames)
        for t in b_frames:
            self.assertEqual(t[0:2], ack[2:4], "frames to B name B's circuit")
        self.assertEqual(ops[-2:], [("in", "discreq"), ("out", "discack")])
        self.assertEqual(len(self.ra.dropped), 1)
        # Only the listener's circuit is left.
        self.assertRegex(a.cmd("netrom status").split("\n", 1)[1][:-len(PROMPT)],
                         r"^&NCB     Snd-W Snd-Q Rcv-Q     LUser      RUser @Node     State\n"
                         r"[0-9a-f]{8,16}     0     0     0     N0KRV {22}Listening\n$")
        self.tshark_clean()

    def test_ip_over_netrom_ping(self):
        a, b = self.a, self.b
        a.cmd("netrom bcnodes tnc")
        b.cmd("netrom bcnodes tnc")
        until(lambda: self.route_info(a), lambda t: "KRVB" in t)
        until(lambda: self.route_info(b), lambda t: "KRVA" in t)
        a.cmd("ping 198.51.100.2")
        a.expect(r"198\.51\.100\.2: rtt \d+\n", 30)
        # Both ways as NET/ROM datagrams of family and protocol 0x0C.
        self.ra.wait_for(lambda f: f.dir == "in" and (transport(f) or (None,))[0] == 0)
        ip = [(f.dir, transport(f)[2][:2]) for f in self.ra.frames()
              if transport(f) and transport(f)[0] == 0]
        self.assertIn(("out", b"\x0c\x0c"), ip)
        self.assertIn(("in", b"\x0c\x0c"), ip)
        self.tshark_clean()


if __name__ == "__main__":
    unittest.main()
