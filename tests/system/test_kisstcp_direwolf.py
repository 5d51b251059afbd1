"""KISS over TCP against Dire Wolf (see direwolf.py for the two-instance
radio channel): the station reaches Dire Wolf A through `attach kisstcp` on
A's KISS TCP port instead of a serial port, and Dire Wolf B is the far
station. Dire Wolf's kissutil is a user program on the station's KISS
server. Everything runs in the link's own network namespace, the station
too, so the fixed ports cannot clash with other runs.

Covered: a connected session carries 20 KB each way intact; killing and
restarting Dire Wolf A reconnects by itself and the link works again;
kissutil receives frames the station hears and sends one that goes out on
the radio; an AGW client of the test's own (direwolf.Agw, written from the
published protocol) registers a call, monitors, sends a UI frame and runs a
connected session through the station to Dire Wolf B."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import direwolf
from krovtest import PROMPT, Station, StationTest
from test_lapb_direwolf import EOL, ESCAPE, WELCOME, B_CONF, digest, shown_lines, text_lines

KISS_SERVER_PORT = 8101
AGW_SERVER_PORT = 8100
STARTUP = """\
hostname krov.test
ax25 mycall N0KRV
ax25 ttycall N0KRV-5
ax25 maxframe 7
ax25 t2 100
ax25 irtt 1000
attach kisstcp 127.0.0.1 {kiss} dw
kissserver {server} dw
agwserver {agw}
start ax25
"""


@unittest.skipUnless(shutil.which("direwolf"), "direwolf missing")
class KissTcpDireWolfTest(StationTest):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="krov-kt-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.link = direwolf.start_link(self, tmp, b_extra=B_CONF)
        # The station is A's KISS client now; the relay's pty is not used.
        self.link.relay.close()
        self.agw = self.link.agw
        self.agw.register("N1TST")
        self.kiss_port = direwolf.KISS_PORT if self.link.ns else None
        if self.link.ns is None:
            self.skipTest("needs a network namespace of its own")
        st = Station(startup=STARTUP.format(kiss=direwolf.KISS_PORT, server=KISS_SERVER_PORT,
                                    agw=AGW_SERVER_PORT))
        st.argv = ["ip", "netns", "exec", self.link.ns] + st.argv
        self.addCleanup(st.stop)
        st.start()
        self._stations = [st]
        self.st = st
        st.expect(re.escape(PROMPT))
        self.wait_ifconfig(r"connected\n\s+connects 1 ")
        self.tags = 0

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        r = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            for link in getattr(self, "_dw_links", []):
                for i in range(len(link.logs)):
                    print("---- direwolf %d ----\n%s" % (i, link.dw_log(i)[-4000:]))
        return r

    def wait_ifconfig(self, pattern, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            out = self.st.cmd("ifconfig dw")
            if re.search(pattern, out):
                return out
            if time.monotonic() > deadline:
                self.fail("ifconfig dw never matched %r:\n%s" % (pattern, out))
            time.sleep(0.5)

    def command_session(self):
        self.st.send(ESCAPE, end="")
        self.tags += 1
        self.st.cmd("remark sync%d" % self.tags, r"\nsync%d\n" % self.tags)

    def test_connected_session_20k_each_way_and_modem_restart(self):
        st, agw = self.st, self.agw
        agw.connect("N1TST", "N0KRV-5")
        num = st.expect(r"\aIncoming AX25 session (\d+) from N1TST on port dw on ", 40).group(1)
        agw.wait_for(lambda f: f.kind == "C", 20)
        agw.wait_data("N0KRV-5", lambda g: g.startswith(WELCOME), 20)

        to_st = text_lines("b", 20 * 1024)
        agw.write("N1TST", "N0KRV-5", "".join(l + "\r" for l in to_st).encode())
        st.expect(re.escape(to_st[-1]) + EOL, 150)
        self.assertEqual(shown_lines(st, "b"), to_st)

        m = agw.mark()
        from_st = text_lines("s", 20 * 1024)
        st.write("up.txt", "".join(l + "\n" for l in from_st))
        self.command_session()
        st.cmd("upload up.txt")
        st.send("session " + num)
        time.sleep(1)
        want = "".join(l + "\r" for l in from_st).encode()
        data = agw.wait_data("N0KRV-5", lambda g: len(g) >= len(want), 150, m)
        self.assertEqual(digest(data), digest(want))

        agw.disconnect("N1TST", "N0KRV-5")
        st.expect(r"AX25 session %s closed: Normal\n" % num, 60)
        st.send("")
        self.command_session()

        # The modem goes away and comes back: the station reconnects alone.
        a = self.link.procs[1]
        a.kill()
        a.wait(10)
        self.wait_ifconfig(r"lost 1 ")
        self.link._dw(0, "N2TNC", direwolf.AGW_PORT, direwolf.KISS_PORT, "")
        self.wait_ifconfig(r"connected\n\s+connects 2 lost 1 ", 60)
        # ...and the radio path works both ways again.
        st.send("connect dw N1TST")
        st.expect(r"AX25 session (\d+) connected to \S+\n", 60)
        agw.wait_for(lambda f: f.kind == "C" and b"N0KRV" in f.data, 20, m)

    def test_kissutil_hears_and_sends_through_the_station(self):
        agw = self.agw
        outdir = os.path.join(self.st.dir, "kissout")
        os.mkdir(outdir)
        ku = subprocess.Popen(["ip", "netns", "exec", self.link.ns, "kissutil", "-h", "127.0.0.1",
                               "-p", str(KISS_SERVER_PORT), "-o", outdir],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        self.addCleanup(lambda: ku.poll() is None and (ku.kill(), ku.wait(5)))
        deadline = time.monotonic() + 20
        while not re.search(r"^127\.0\.0\.1:", self.st.cmd("kissserver"), re.M):
            self.assertLess(time.monotonic(), deadline, "kissutil never connected")
            time.sleep(0.3)

        # Heard by the station: B's UI frame reaches kissutil.
        agw.send("M", frm="N1TST", to="CQ", data=b"hello kissutil", pid=0xF0)
        text = ""
        deadline = time.monotonic() + 30
        while "hello kissutil" not in text and time.monotonic() < deadline:
            time.sleep(0.3)
            for name in os.listdir(outdir):
                with open(os.path.join(outdir, name), errors="replace") as f:
                    text += f.read()
        self.assertIn("N1TST>CQ", text)
        self.assertIn("hello kissutil", text)

        # Sent by kissutil: out on the radio through the station, seen by B.
        m = agw.mark()
        agw.send("m")
        ku.stdin.write(b"N0KRV-9>CQ:from kissutil\n")
        ku.stdin.flush()
        f = agw.wait_for(lambda f: f.kind == "U" and b"from kissutil" in f.data, 30, m)
        self.assertEqual(f.frm, "N0KRV-9")
        self.assertRegex(self.st.cmd("kissserver"), r"127\.0\.0\.1:\d+\s+\S+\s+1\s+[1-9]")

    def test_agw_client_monitors_sends_and_connects_through_the_station(self):
        b = self.agw
        cl = direwolf.Agw(direwolf.connect_tcp(self.link.ns, AGW_SERVER_PORT))
        self.addCleanup(cl.close)
        cl.send("R")
        v = cl.wait_for(lambda f: f.kind == "R", 10)
        self.assertEqual(len(v.data), 8)
        cl.send("G")
        self.assertEqual(cl.wait_for(lambda f: f.kind == "G", 10).data, b"1;Port1 dw;")
        cl.register("N0KRV-3")
        # Another client cannot take the same call.
        other = direwolf.Agw(direwolf.connect_tcp(self.link.ns, AGW_SERVER_PORT))
        self.addCleanup(other.close)
        other.send("X", frm="N0KRV-3")
        self.assertEqual(other.wait_for(lambda f: f.kind == "X", 10).data, b"\x00")

        # Monitoring: a UI frame from B shows as U.
        cl.send("m")
        m = cl.mark()
        b.send("M", frm="N1TST", to="CQ", data=b"hello agw", pid=0xF0)
        f = cl.wait_for(lambda f: f.kind == "U" and b"hello agw" in f.data, 30, m)
        self.assertRegex(f.data.decode("latin-1"), r"^ 1:Fm N1TST To CQ <UI pid=F0 Len=9 >")

        # UI send: out on the radio, heard by B; the client sees it as T.
        bm = b.mark()
        b.send("m")
        cl.send("M", frm="N0KRV-3", to="BEACON", data=b"ui from agw", pid=0xF0)
        got = b.wait_for(lambda f: f.kind == "U" and b"ui from agw" in f.data, 30, bm)
        self.assertEqual(got.frm, "N0KRV-3")
        cl.wait_for(lambda f: f.kind == "T" and b"ui from agw" in f.data, 10, m)

        # Connected session through the station's LAPB to B.
        m = cl.mark()
        cl.connect("N0KRV-3", "N1TST")
        c = cl.wait_for(lambda f: f.kind == "C", 40, m)
        self.assertEqual((c.frm, c.to), ("N1TST", "N0KRV-3"))
        self.assertIn(b"CONNECTED", c.data)
        b.wait_for(lambda f: f.kind == "C" and b"N0KRV-3" in f.data, 20, bm)
        self.assertRegex(self.st.cmd("agwserver"), r"N0KRV-3\s+N1TST\s+1\s+Connected")
        to_b = b"".join(b"agw line %04d\r" % i for i in range(200))
        cl.write("N0KRV-3", "N1TST", to_b)
        self.assertEqual(b.wait_data("N0KRV-3", lambda g: len(g) >= len(to_b), 90, bm), to_b)
        to_cl = b"".join(b"b line %04d\r" % i for i in range(200))
        b.write("N1TST", "N0KRV-3", to_cl)
        self.assertEqual(cl.wait_data("N1TST", lambda g: len(g) >= len(to_cl), 90, m), to_cl)
        cl.send("Y", frm="N0KRV-3", to="N1TST")
        y = cl.wait_for(lambda f: f.kind == "Y", 10, m)
        self.assertEqual(len(y.data), 4)
        cl.disconnect("N0KRV-3", "N1TST")
        cl.wait_for(lambda f: f.kind == "d", 30, m)
        b.wait_for(lambda f: f.kind == "d", 30, bm)

        # The far station calls the registered call: the client's session.
        m, bm = cl.mark(), b.mark()
        b.connect("N1TST", "N0KRV-3")
        c = cl.wait_for(lambda f: f.kind == "C", 40, m)
        self.assertEqual((c.frm, c.to, c.data), ("N1TST", "N0KRV-3",
                                                 b"*** CONNECTED To Station N1TST\r"))
        b.wait_for(lambda f: f.kind == "C", 20, bm)
        b.write("N1TST", "N0KRV-3", b"hi from b\r")
        cl.wait_data("N1TST", lambda g: g == b"hi from b\r", 30, m)
        cl.write("N0KRV-3", "N1TST", b"hi from agw\r")
        b.wait_data("N0KRV-3", lambda g: g == b"hi from agw\r", 30, bm)
        b.disconnect("N1TST", "N0KRV-3")
        cl.wait_for(lambda f: f.kind == "d", 30, m)


if __name__ == "__main__":
    unittest.main()
