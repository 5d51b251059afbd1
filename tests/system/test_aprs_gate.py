"""The APRS-IS gateway against a test upstream and a radio on a KISS pty.

The station runs on a TUN device in a namespace of the test's own; the
upstream is a plain TCP server the test holds inside that namespace, so
every byte of the protocol is checked: the login line and passcode, the
lines gated from RF with the gate mark, Internet lines gated to RF as
third-party frames (decode_aprs decodes them), the NOGATE/TCPXX/qAX/RFONLY
rules, the 512-byte line bound, the RF rate limit, acks and queries for the
station, beacons on both sides, a weather report, and server rotation.
"""

import glob
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from ax25wire import addr, in_netns, kiss, unkiss
from krovtest import StationTest
from tunnet import HOST, TunStationTest, tun_startup


def callpass(call):
    h = 0x73E2
    c = call.upper().split("-")[0]
    for i in range(0, len(c), 2):
        h ^= ord(c[i]) << 8
        if i + 1 < len(c):
            h ^= ord(c[i + 1])
    return h & 0x7FFF


def parse(frame):
    """(TNC2 header text, info bytes) of an AX.25 UI frame."""
    calls, i = [], 0
    while True:
        a = frame[i:i + 7]
        call = "".join(chr(b >> 1) for b in a[:6]).strip()
        ssid = (a[6] >> 1) & 15
        calls.append((call + ("-%d" % ssid if ssid else ""), bool(a[6] & 0x80)))
        i += 7
        if a[6] & 1:
            break
    assert frame[i:i + 2] == b"\x03\xf0", frame
    hdr = calls[1][0] + ">" + calls[0][0] + "".join(
        "," + c + ("*" if h else "") for c, h in calls[2:])
    return hdr, frame[i + 2:]


def decode_aprs(tmp, lines):
    path = os.path.join(tmp, "dec.txt")
    with open(path, "w") as f:
        for l in lines:
            f.write(l + "\n")
    out = subprocess.run(["decode_aprs", path], capture_output=True, timeout=60).stdout.decode("latin-1")
    return re.sub(r"\x1b\[[0-9;]*[mJ]", "", out)


class Upstream:
    """One accepted connection of the test's APRS-IS server."""

    def __init__(self, conn):
        self.c = conn
        self.c.settimeout(0.2)
        self.buf = b""

    def line(self, timeout=10):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            if time.monotonic() > deadline:
                raise AssertionError("no line from the station; have %r" % self.buf)
            try:
                d = self.c.recv(4096)
            except socket.timeout:
                continue
            except ConnectionResetError:
                d = b""
            if not d:
                raise AssertionError("station closed; have %r" % self.buf)
            self.buf += d
        l, self.buf = self.buf.split(b"\n", 1)
        return l.decode("latin-1")

    def wait_for(self, pred, timeout=10):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            try:
                l = self.line(max(0.1, deadline - time.monotonic()))
            except AssertionError:
                break
            seen.append(l)
            if pred(l):
                return l
        raise AssertionError("not seen; got %r" % seen)

    def quiet(self, secs):
        """Lines that arrive within secs."""
        got, deadline = [], time.monotonic() + secs
        while time.monotonic() < deadline:
            try:
                got.append(self.line(max(0.05, deadline - time.monotonic())))
            except AssertionError:
                break
        return got

    def send(self, line):
        self.c.sendall(line.encode("latin-1") + b"\r\n")


@unittest.skipUnless(shutil.which("socat") and shutil.which("decode_aprs"), "socat or decode_aprs missing")
class GatewayBothWays(TunStationTest):
    STARTUP = tun_startup("ax25 mycall N0KRV", "aprs logon N0GW", "aprs hsize 50", "aprs interface tnc",
                          "aprs calls fwdtorf N1RF N1FWD", "aprs calls postorf N4POS",
                          "aprs bc pos 4903.50N/07201.75W&igate", "aprs bc stat \"on the air\"",
                          "aprs bc timer 1", "aprs bc rftimer 30", "aprs txlimit 100 3",
                          "aprs log aprs.log", "aprs flags +debug", "smtp mode queue")

    def setUp(self):
        super().setUp()
        tmp = tempfile.mkdtemp(prefix="krov-gate-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.tmp2 = tmp
        dev, b = StationTest.socat_pair(self, tmp)
        self.assertNotIn("Can't", self.st.cmd("attach asy %s 0 ax25 tnc 256 256 9600" % dev))
        self.fd = os.open(b, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, self.fd)
        self.kbuf = b""
        self.srv = [in_netns(self.ns, lambda: socket.create_server((HOST, 0))) for _ in range(4)]
        for s in self.srv:
            self.addCleanup(s.close)
            s.settimeout(40)
        self.wx = os.path.join(tmp, "wx.txt")
        with open(self.wx, "w") as f:
            f.write("_10090556c220s004g005t077r000p000P000h50b09900 more\n")

    def radio(self, secs, want=None):
        """Frames from the station's radio port within secs (or until want of them)."""
        got, deadline = [], time.monotonic() + secs
        while time.monotonic() < deadline and (want is None or len(got) < want):
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if r:
                fr, self.kbuf = unkiss(self.kbuf + os.read(self.fd, 4096))
                got += [parse(f) for f in fr]
        return got

    def rf_send(self, src, dest, digis, info):
        f = addr(dest, 0) + addr(src[0], src[1], last=not digis)
        for i, (c, s) in enumerate(digis):
            f += addr(c, s, last=i == len(digis) - 1)
        os.write(self.fd, kiss(f + b"\x03\xf0" + info))

    def test_gateway(self):
        st = self.st
        st.cmd("aprs server add %s %d" % (HOST, self.srv[0].getsockname()[1]))
        for srv in self.srv[1:]:
            st.cmd("aprs server add %s %d" % (HOST, srv.getsockname()[1]))
        st.cmd("aprs wx call N0WX")
        st.cmd("aprs wx pos 4903.50N/07201.75W_")
        st.cmd("aprs wx data %s" % self.wx)
        st.cmd("aprs wx timer 1")
        st.cmd("aprs listen on")
        # RF beacon at start: position and status from the gateway to DOD116.
        rf = self.radio(10, 2)
        self.assertEqual(rf, [("N0GW>DOD116", b"=4903.50N/07201.75W&igate"),
                              ("N0GW>DOD116", b">LUMaprs 1.16+ on the air")])

        conn, _ = self.srv[0].accept()
        self.addCleanup(conn.close)
        up = Upstream(conn)
        self.assertEqual(up.line(), "user N0GW pass %d vers LUMaprs 1.16+" % callpass("N0GW"))
        up.send("# logresp N0GW verified, server T2TEST")
        # Internet beacons and the weather report on connecting.
        first = [up.line() for _ in range(4)] + [None]
        self.assertEqual(first[:2], ["N0GW>DOD116:=4903.50N/07201.75W&igate",
                                     "N0GW>DOD116:>LUMaprs 1.16+ on the air"])
        self.assertEqual(first[2:4], ["N0WX>DOD116,N0GW,I:!4903.50N/07201.75W_",
                                      "N0WX>DOD116,N0GW,I:_10090556c220s004g005t077r000p000P000h50b09900"])
        del first[4]
        text = decode_aprs(self.tmp2, first + ["%s:%s" % (h, i.decode()) for h, i in rf])
        self.assertEqual(text.count("N 49 03.5000, W 072 01.7500"), 3)
        self.assertEqual(text.count("Status Report\nLUMaprs 1.16+ on the air"), 2)
        self.assertIn("wind 4.0 mph, direction 220, gust 5, temperature 77", text)
        self.assertNotIn("nvalid", text)
        self.assertNotIn("Unknown", text)

        # RF to the Internet, with the gate mark; opted-out and query lines not.
        self.rf_send(("N1RF", 0), "APRS", [("WIDE1", 1)], b"!4903.50N/07201.75W-rf one")
        self.rf_send(("N1RF", 0), "APRS", [("NOGATE", 0)], b">opted out")
        self.rf_send(("N1RF", 0), "APRS", [("TCPIP", 0)], b">looped")
        self.rf_send(("N1RF", 0), "APRS", [], b"?APRS?")
        self.rf_send(("N1RF", 0), "APRS", [], b">after")
        got = [up.line(), up.line()]
        self.assertEqual(got, ["N1RF>APRS,WIDE1-1,N0GW,I:!4903.50N/07201.75W-rf one",
                               "N1RF>APRS,N0GW,I:>after"])

        # Internet to RF: a message for a heard station in fwdtorf, as third
        # party; the same with TCPXX, NOGATE, qAX or RFONLY never; a line over
        # 512 bytes dropped whole; a position from postorf to DOD116.
        # The path comes from the AX.25 route table: the recipient's, else DOD116's.
        st.cmd("ax25 route add N1RF tnc N0DIG")
        st.cmd("ax25 route add DOD116 tnc WIDE2-1")
        up.send("N9ZZZ>APRS,TCPXX*,qAX,T2X::N1RF     :no tcpxx{1")
        up.send("N9ZZZ>APRS,TCPIP*,qAX,T2X::N1RF     :no qax{1")
        up.send("N9ZZZ>APRS,NOGATE::N1RF     :no nogate{1")
        up.send("N9ZZZ>APRS,RFONLY::N1RF     :no rfonly{1")
        up.send("N9ZZZ>APRS,TCPIP*::N1RF     :" + "x" * 520)
        up.send("N9ZZZ>APRS,TCPIP*::N1OTH    :not in fwdtorf")
        up.send("N9ZZZ>APRS,TCPIP*,qAC,T2X::N1RF     :hello there{12")
        up.send("N4POS>APRS,TCPIP*,qAC,T2X:=4903.50N/07201.75W>pos")
        rf = self.radio(6, 2)
        self.assertEqual(rf, [("N0GW>DOD116,N0DIG", b"}N9ZZZ>APRS,TCPIP,N0GW*::N1RF     :hello there{12"),
                              ("N0GW>DOD116,WIDE2-1", b"}N4POS>APRS,TCPIP,N0GW*:=4903.50N/07201.75W>pos")])
        st.cmd("ax25 route drop N1RF tnc")
        st.cmd("ax25 route drop DOD116 tnc")
        self.assertEqual(self.radio(1.5), [])
        # decode_aprs names the outer frame third party and decodes the inner one.
        text = decode_aprs(self.tmp2, ["%s:%s" % (h, i.decode()) for h, i in rf] +
                           [i.decode()[1:] for _, i in rf])
        self.assertEqual(text.count("Third Party Header"), 2)
        self.assertIn('APRS Message 12 for "N1RF"', text)
        self.assertIn("N 49 03.5000, W 072 01.7500", text)
        self.assertNotIn("nvalid", text)

        # A message to the station from RF is acked on RF; a query from the
        # Internet is answered on the Internet with the path.
        self.rf_send(("N1RF", 0), "APRS", [("WIDE1", 1)], b":N0GW     :hi gateway{5")
        rf = self.radio(5, 1)
        if not rf:
            print(st.read("aprs.log"))
        self.assertEqual(rf, [("N0GW>DOD116", b":N1RF     :ack5")])
        up.send("N9ZZZ>APRS,TCPIP*,qAC,T2X::N0GW     :?APRST")
        self.assertEqual(up.wait_for(lambda l: l.startswith("N0GW>DOD116::")),
                         "N0GW>DOD116::N9ZZZ    :PATH= N9ZZZ>APRS,TCPIP*,qAC,T2X")
        self.assertIn("N1RF: hi gateway{5", st.text())

        # E-mail from a station heard on RF becomes a queue job for the
        # validated address, acked as from EMAIL; from the Internet none.
        self.rf_send(("N1RF", 0), "APRS", [], b":EMAIL    :op@example.org see you at 8{6")
        rf = self.radio(5, 1)
        if not rf:
            print(st.read("aprs.log")[-3000:])
        self.assertEqual(rf, [("N0GW>DOD116", b"}EMAIL>DOD116::N1RF     :ack6")])
        up.send("N9ZZZ>APRS,TCPIP*::EMAIL    :net@example.org from the net{7")
        self.rf_send(("N1RF", 0), "APRS", [], b":EMAIL    :bad<addr>@x see you{8")
        time.sleep(1.5)
        jobs = {}
        for w in glob.glob(self.st.path("spool/mqueue/*.txt")):
            with open(w) as f:
                jobs[w] = f.read()
        self.assertEqual(len(jobs), 1, jobs)
        mail = list(jobs.values())[0]
        self.assertIn("\nSubject: Message from APRS station N1RF\n", mail)
        self.assertIn("\n\nsee you at 8\n---\n", mail)
        self.assertIn("RF Path: N1RF>APRS,N0GW,I\n", mail)
        with open(list(jobs)[0][:-4] + ".wrk") as f:
            self.assertEqual(f.read().split("\n")[1:3], ["APRSSVR(N1RF)@krovstn", "op@example.org"])

        # The RF rate limit: 3 a minute per recipient (set afresh here).
        st.cmd("aprs txlimit 100 3")
        for i in range(5):
            up.send("N9ZZZ>APRS,TCPIP*::N1RF     :burst %d" % i)
        rf = self.radio(4, 5)
        self.assertEqual([i for _, i in rf], [b"}N9ZZZ>APRS,TCPIP,N0GW*::N1RF     :burst %d" % i
                                              for i in range(3)])

        # Rotation: kicked, the gateway logs in to the next server at once.
        st.cmd("aprs server kick")
        conn2, _ = self.srv[1].accept()
        self.addCleanup(conn2.close)
        up2 = Upstream(conn2)
        self.assertEqual(up2.line(), "user N0GW pass %d vers LUMaprs 1.16+" % callpass("N0GW"))
        status = st.cmd("aprs status")
        self.assertRegex(status, r"\n\* 192\.0\.2\.1 +%d " % self.srv[1].getsockname()[1])
        self.assertRegex(status, r"\n  192\.0\.2\.1 +%d +\S+ +\d+ +\d+ +\d+ +\d+\n" % self.srv[0].getsockname()[1])
        # Inactivity: a server that stays silent is dropped after the
        # timeout, and the next one is tried.
        st.cmd("aprs timeout 3")
        st.cmd("aprs server kick")
        conn3, _ = self.srv[2].accept()
        self.addCleanup(conn3.close)
        up3 = Upstream(conn3)
        self.assertEqual(up3.line(), "user N0GW pass %d vers LUMaprs 1.16+" % callpass("N0GW"))
        t0 = time.monotonic()
        with self.assertRaisesRegex(AssertionError, "station closed"):
            for _ in range(20):
                up3.line(15)
        self.assertGreater(time.monotonic() - t0, 2)
        self.assertIn("disconnect, inactive server", st.read("aprs.log"))
        conn4, _ = self.srv[3].accept()
        self.addCleanup(conn4.close)
        up2 = Upstream(conn4)
        self.assertTrue(up2.line().startswith("user N0GW "))
        st.cmd("aprs listen off")
        with self.assertRaisesRegex(AssertionError, "station closed"):
            for _ in range(20):
                up2.line(10)
        self.assertIn("currently: Off", st.cmd("aprs listen"))


if __name__ == "__main__":
    unittest.main()
