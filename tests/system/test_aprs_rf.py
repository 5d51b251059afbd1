"""APRS on the radio with real peers.

Ingest: Dire Wolf's kissutil sends UI frames over a KISS pty; each APRS
frame becomes one TNC2 line that the station sends to UDP port 93 of its
internal address, here the host end of a TUN device (aprs internal), where
the test captures it byte for byte. RFONLY, NOGATE and the station's own
frames produce no line; a CR in the information field ends the line.

Digipeater: frames sent over a KISS pty by the test itself come back
repeated as WIDEn-N rules say; the repeated frames decode cleanly in tshark
and decode_aprs.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from ax25wire import addr, kiss, unkiss
from krovtest import PROMPT, StationTest
from test_ax25_tshark import decode as tshark_decode
from tunnet import HOST, TunStationTest, tun_startup

LISTENER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("%s", 93))
s.settimeout(1)
print("bound", flush=True)
deadline = time.monotonic() + 40
while time.monotonic() < deadline:
    try:
        data, peer = s.recvfrom(2048)
    except socket.timeout:
        continue
    print(peer[1], data.hex(), flush=True)
    if data.startswith(b"N1END"):
        break
""" % HOST


@unittest.skipUnless(shutil.which("socat") and shutil.which("kissutil"), "socat or kissutil missing")
class IngestToInternalPort(TunStationTest):
    STARTUP = tun_startup("ax25 mycall N0KRV", "aprs logon N0GW", "aprs internal %s" % HOST,
                          "aprs hsize 50")

    def test_lines_on_the_internal_port(self):
        tmp = tempfile.mkdtemp(prefix="krov-aprs-")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev, b = StationTest.socat_pair(self, tmp)
        out = self.st.cmd("attach asy %s 0 ax25 tnc 256 256 9600" % dev)
        self.assertNotIn("Can't", out)
        lis = self.py(LISTENER)
        self.addCleanup(lis.stdout.close)
        self.addCleanup(lambda: lis.poll() is None and (lis.kill(), lis.wait(10)))
        self.assertEqual(lis.stdout.readline().strip(), "bound")
        send, recv = os.path.join(tmp, "send"), os.path.join(tmp, "recv")
        os.mkdir(send)
        os.mkdir(recv)
        ku = subprocess.Popen(["kissutil", "-p", b, "-s", "9600", "-f", send, "-o", recv],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(ku.wait, 10)
        self.addCleanup(ku.terminate)
        time.sleep(0.5)
        frames = [
            "N1TST-9>APRS,N0DIG*,WIDE2-1:!4903.50N/07201.75W-hello",
            "N1TST>APRS,RFONLY:>opted out",
            "N1TST>APRS,WIDE1-1,NOGATE:>opted out too",
            "N0GW>APRS:>our own",
            "N1TST>CQ:not aprs",
            "N1MIC-7>S32U6T:`c51l{>/]\"4(}",
            "N2PEER>DOD116:>a peer of ours",
            "N1END>APRS:>last",
        ]
        for i, line in enumerate(frames):
            name = os.path.join(send, "f%02d" % i)
            with open(name + ".tmp", "w") as f:
                f.write(line + "\n")
            os.rename(name + ".tmp", name + ".txt")
            time.sleep(0.4)
        got = []
        for line in lis.stdout:
            port, data = line.split()
            got.append((int(port), bytes.fromhex(data)))
            if data.startswith("4e31454e44"):
                break
        self.assertEqual([p for p, _ in got], [1315] * len(got))
        self.assertEqual([d for _, d in got], [
            b"N1TST-9>APRS,N0DIG*,WIDE2-1,N0GW,I:!4903.50N/07201.75W-hello\n",
            b"N1MIC-7>S32U6T,N0GW,I:`c51l{>/]\"4(}\n",
            b"N2PEER>DOD116,N0GW,I:>a peer of ours\n",
            b"N1END>APRS,N0GW,I:>last\n",
        ])
        status = self.st.cmd("aprs status")
        self.assertIn("Call: N0GW, Interface: not defined\n", status)
        # Opted-out stations are still in the table (two packets, last path).
        self.assertRegex(status, r"\nn1tst          >    \S+  2     I tnc, P wide1-1 nogate\n")
        self.assertRegex(status, r"\nn1tst-9        !    \S+  1     I tnc, P n0dig\* wide2-1\n")
        self.assertNotIn("n0gw ", status)


def hdr(dest, src, digis):
    out = addr(dest, 0)
    out += addr(*src, last=not digis)
    for i, (call, ssid, used) in enumerate(digis):
        a = bytearray(addr(call, ssid, last=i == len(digis) - 1))
        if used:
            a[6] |= 0x80
        out += bytes(a)
    return out


@unittest.skipUnless(shutil.which("socat") and shutil.which("tshark") and shutil.which("decode_aprs"),
                     "socat, tshark or decode_aprs missing")
class WideNDigipeater(StationTest):
    def test_wide_n(self):
        tmp = tempfile.mkdtemp(prefix="krov-digi-")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev, b = self.socat_pair(tmp)
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        st.cmd("ax25 mycall N0KRV")
        self.assertNotIn("Can't", st.cmd("attach asy %s 0 ax25 tnc 256 256 9600" % dev))
        st.cmd("aprs flags +digi")
        fd = os.open(b, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        buf = [b""]

        def exchange(frame, expect):
            os.write(fd, kiss(frame))
            got, deadline = [], time.monotonic() + (3 if expect else 1.5)
            while time.monotonic() < deadline and len(got) < expect + 1:
                import select
                r, _, _ = select.select([fd], [], [], 0.2)
                if r:
                    fr, buf[0] = unkiss(buf[0] + os.read(fd, 4096))
                    got += fr
                elif expect and len(got) >= expect:
                    break
            return got

        info = b"\x03\xf0!4903.50N/07201.75W-wide"
        # WIDE3-3 -> WIDE3-2, not marked.
        out = exchange(hdr("APRS", ("N1TST", 0), [("WIDE3", 3, False)]) + info + b"1", 1)
        self.assertEqual(out, [hdr("APRS", ("N1TST", 0), [("WIDE3", 2, False)]) + info + b"1"])
        repeated = list(out)
        # WIDE3-1 -> WIDE3 used.
        out = exchange(hdr("APRS", ("N1TST", 0), [("WIDE3", 1, False)]) + info + b"2", 1)
        self.assertEqual(out, [hdr("APRS", ("N1TST", 0), [("WIDE3", 0, True)]) + info + b"2"])
        repeated += out
        # The same packet again (as another digipeater's copy): not repeated.
        self.assertEqual(exchange(hdr("APRS", ("N1TST", 0), [("WIDE3", 2, False)]) + info + b"1", 0), [])
        # 25 distinct packets, each repeated once; the last ones stay suppressed.
        for i in range(25):
            f = hdr("APRS", ("N2TST", 0), [("WIDE2", 2, False)]) + info + b"-%d" % i
            self.assertEqual(len(exchange(f, 1)), 1, i)
        for i in (22, 23, 24):
            f = hdr("APRS", ("N2TST", 0), [("WIDE2", 1, False)]) + info + b"-%d" % i
            self.assertEqual(exchange(f, 0), [], i)
        # Off: nothing.
        st.cmd("aprs flags -digi")
        self.assertEqual(exchange(hdr("APRS", ("N3TST", 0), [("WIDE2", 2, False)]) + info, 0), [])

        dec = tshark_decode(repeated)
        self.assertEqual([d["vias"] for d in dec], [["WIDE3-2"], ["WIDE3"]])
        for d in dec:
            self.assertNotIn("Malformed", d["text"])
            self.assertEqual(d["pid"], 0xF0)
        with open(os.path.join(tmp, "rep.txt"), "w") as f:
            for fr in repeated:
                f.write(" ".join("%02x" % c for c in fr) + "\n")
        text = re.sub(r"\x1b\[[0-9;]*[mJ]", "",
                      subprocess.run(["decode_aprs", os.path.join(tmp, "rep.txt")], capture_output=True,
                                     timeout=60).stdout.decode("latin-1"))
        self.assertIn("N1TST>APRS,WIDE3-2:!4903.50N/07201.75W-wide1", text)
        self.assertIn("N1TST>APRS,WIDE3*:!4903.50N/07201.75W-wide2", text)
        self.assertNotIn("nvalid", text)
        self.assertEqual(text.count("N 49 03.5000, W 072 01.7500"), 2)


if __name__ == "__main__":
    unittest.main()
