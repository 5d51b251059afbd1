"""Connected AX.25 between two real stations joined by a KISS pty pair: the
connect command against the other station's ttylink call (text both ways,
status listings, disconnect), the AX.25 listener's mailbox and unattended
answers, and the connect/split command's path words and errors."""

import os
import re
import shutil
import tempfile
import unittest

from krovtest import PROMPT, StationTest

ESC = "\x1d"  # the console's session escape key


def attach(dev):
    return "attach asy %s 0 ax25 tnc 256 256 9600\n" % dev


@unittest.skipUnless(shutil.which("socat"), "socat missing")
class TwoStationTest(StationTest):
    def pair(self, a_startup="", b_startup=""):
        tmp = tempfile.mkdtemp(prefix="krov-axc-")
        self.addCleanup(shutil.rmtree, tmp, True)
        da, peer = self.socat_pair(tmp)
        # The other end is given as a link; attach wants its "pts/N" name.
        db = os.path.realpath(peer)[len("/dev/"):]
        a = self.station(startup="ax25 mycall N0KRV\n" + a_startup + attach(da))
        b = self.station(startup="ax25 mycall N1TST\nax25 ttycall N1TST-1\n" + b_startup +
                         attach(db) + "start ax25\n")
        a.expect(re.escape(PROMPT))
        b.expect(re.escape(PROMPT))
        return a, b

    def test_ttylink_chat_both_ways_then_disconnect(self):
        a, b = self.pair()
        a.send("connect tnc N1TST-1")
        a.expect(r"Trying N1TST-1 on port tnc\.\.\.\n")
        a.expect(r"AX25 session 1 connected to N1TST-1\n", 20)
        b.expect(r"\aIncoming AX25 session 1 from N0KRV on port tnc on \w{3} \w{3} ", 20)
        a.expect("Welcome to TTY-Link at ")
        a.send("hello from A")
        b.expect("hello from A\n")
        b.send("hi from B")
        a.expect("hi from B\n")

        # Back at A's command session: the link is listed everywhere.
        a.send(ESC, end="")
        a.expect(re.escape(PROMPT))
        out = a.cmd("ax25 status")
        self.assertRegex(out, r"&AXB     Snd-Q   Rcv-Q   Remote    Local     Iface  State\n"
                              r"[0-9a-f]{8} \d+ +\d+ +N1TST-1   N0KRV     tnc    Connected\n")
        self.assertRegex(a.cmd("socket"), r"AX25 I  [0-9a-f]+ N1TST-1 on port tnc +[0-9a-f]+ "
                                          r"connect")
        self.assertRegex(a.cmd("session"), r"\*1  (\d+) +M  AX25 +\d+ +\d+ Connected +N1TST-1 "
                                           r"\(N1TST-1 on port tnc\)")
        sock = re.search(r"(\d+) AX25 I", a.cmd("socket")).group(1)
        detail = a.cmd("socket " + sock)
        self.assertIn("AX25 I ", detail)
        self.assertIn(" ascii eol seq: 0d  Refcnt: ", detail)
        self.assertRegex(detail, r"&AXB     Local     Remote    Iface  RB V\(S\) V\(R\) Unack P "
                                 r"Retry State\n[0-9a-f]+ N0KRV     N1TST-1   tnc    ")
        b.send(ESC, end="")
        self.assertRegex(b.cmd("ax25 status", "Connected"),
                         r"N0KRV     N1TST-1   tnc    Connected\n")

        a.cmd("disconnect 1")
        a.send("session 1")
        a.expect(r"AX25 session 1 closed: Normal\n", 20)
        a.expect("Hit enter to continue")
        a.send("")
        a.expect(re.escape(PROMPT))
        b.send("session 1")
        b.expect(r"AX25 session 1 closed: Normal\n", 20)
        b.send("")
        b.expect(re.escape(PROMPT))
        # Both blocks are gone; B still listens.
        self.assertNotIn("Connected", a.cmd("ax25 status"))
        out = b.cmd("ax25 status")
        self.assertNotIn("Connected", out)
        self.assertIn("Listening", out)

    def test_listener_answers_mailbox_and_unattended_callers(self):
        a, b = self.pair(b_startup="attended off\n")
        # A call to the station call reaches the mailbox once the caller's
        # first line, which is not for the mailbox, has arrived.
        a.send("connect tnc N1TST")
        a.expect(r"AX25 session 1 connected to N1TST\n", 20)
        a.send("first line")
        a.expect(re.escape("[KROV-2.0-BFHIM$]\n"), 20)
        a.expect(re.escape("Z >\n"), 20)
        a.send("bye")
        a.expect("Thank you n0krv, for calling ", 20)
        a.expect(r"AX25 session 1 closed: Normal\n", 30)
        a.send("")
        a.expect(re.escape(PROMPT))

        a.send("connect tnc N1TST-1")
        a.expect(r"AX25 session 1 connected to N1TST-1\n", 20)
        a.expect(r"The sysop is unavailable just now\. Try again later\.\n", 20)
        a.expect(r"AX25 session 1 closed: Normal\n", 30)
        a.send("")
        a.expect(re.escape(PROMPT))
        b.expect(r"\nWhile you were busy N0KRV on port tnc called on \w{3} ")


@unittest.skipUnless(shutil.which("socat"), "socat missing")
class ConnectCommandTest(StationTest):
    def station_on_pty(self):
        tmp = tempfile.mkdtemp(prefix="krov-axc-")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev, _ = self.socat_pair(tmp)
        # Nobody answers: a short T1 and one retry make a connect fail fast.
        st = self.station(startup="ax25 mycall N0KRV\nax25 irtt 100\nax25 retries 1\n" +
                          attach(dev))
        st.expect(re.escape(PROMPT))
        return st

    def test_errors(self):
        st = self.station_on_pty()
        cases = [
            ("connect nosuch N1TST", "Iface nosuch not defined or not an AX25 type interface\n"),
            ("connect tnc N1TST-99", "Bad callsign N1TST-99\n"),
            ("connect tnc N1TST A1 A2 A3 A4 A5 A6 A7 A8",
             "Too many digipeaters, or badly formed command.\n"),
            ("connect tnc N1TST via A1,A2,A3,A4 A5,A6,A7,A8",
             "Too many digipeaters, or badly formed command.\n"),
            ("split tnc N1TST A1,,A2", "Too many digipeaters, or badly formed command.\n"),
            ("connect tnc N1TST A1 TOOLONGCALL", "Bad digipeater TOOLONGCALL\n"),
            ("connect tnc N0KRV", "AX25 route add failed\n"),
            ("connect tnc", "Usage: connect <interface> <callsign>\n"),
            ("split tnc", "Usage: split <interface> <callsign>\n"),
        ]
        for line, text in cases:
            with self.subTest(line=line):
                # The command runs in its own process: the prompt may come first.
                st.send(line)
                st.expect(re.escape(line + "\n"))
                got = st.expect(r"(?s)(.*?)" + re.escape(text)).group(1)
                self.assertEqual(got.replace(PROMPT, ""), "")
        # None of them stored a route.
        self.assertEqual(st.cmd("ax25 route").split("ax25 route\n", 1)[-1],
                         "Target    Iface  Type  Mode Digipeaters\n" + PROMPT)

    def test_via_and_commas_store_the_same_route_as_blanks(self):
        st = self.station_on_pty()
        for line, target in (("split tnc N1TST via N2AAA,N3BBB", "N1TST"),
                             ("connect tnc N1TSU v N2AAA, N3BBB", "N1TSU"),
                             ("connect tnc N1TSV N2AAA N3BBB", "N1TSV")):
            with self.subTest(line=line):
                st.send(line)
                st.expect(r"Trying %s on port tnc\.\.\.\n" % target)
                # No peer: the link times out and the session reports it.
                st.expect(r"AX25 session 1 failed: Timeout errno \d+\n", 30)
                st.send("")
                st.expect(re.escape(PROMPT))
        out = st.cmd("ax25 route")
        for target in ("N1TST", "N1TSU", "N1TSV"):
            self.assertIn("%-10stnc    Auto   IF  N2AAA N3BBB\n" % target, out)


if __name__ == "__main__":
    unittest.main()
