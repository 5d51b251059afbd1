"""The mailbox over connected AX.25 with Dire Wolf as the far station (see
direwolf.py: Dire Wolf A is the station's KISS TNC, Dire Wolf B calls in
through its AGW interface over a simulated 9600 baud channel): the
transcript of a radio user from the identifier to the farewell, the idle
time-out, a port closed to the mailbox, and the mail-for beacon as Dire
Wolf hears it."""

import os
import re
import shutil
import tempfile
import unittest

import direwolf
from krovtest import PROMPT, StationTest

STARTUP = """\
hostname krov.test
ax25 mycall N0KRV
ax25 t2 100
ax25 irtt 1000
attach asy {dev} 0 ax25 tnc 4096 256 9600
start ax25
"""

MENU = b"?,A,B,C,D,E,F,H,I,IH,IP,J,K,L,M,N,NR,O,P,PI,R,S,T,U,V,W,X,Z >\r"


@unittest.skipUnless(shutil.which("direwolf"), "direwolf missing")
class MailboxOverAx25Test(StationTest):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="krov-mbxax-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.link = direwolf.start_link(self, tmp)
        self.agw = self.link.agw
        self.agw.register("N1TST")
        self.st = self.station(startup=STARTUP.format(dev=self.link.dev),
                               files={"spool/areas": "general\n"})
        os.makedirs(self.st.path("spool/mail"), exist_ok=True)
        self.st.expect(re.escape(PROMPT))

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        r = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            direwolf.dump_links(self)
        return r

    def call_in(self):
        """B calls the BBS call and sends the line its TNC would have."""
        m = self.agw.mark()
        self.agw.connect("N1TST", "N0KRV")
        self.agw.wait_for(lambda f: f.kind == "C", 40, m)
        self.agw.write("N1TST", "N0KRV", b"connect line\r")
        return m

    def say(self, text, want, start, timeout=40):
        m = self.agw.mark()
        self.agw.write("N1TST", "N0KRV", text)
        return self.agw.wait_data("N0KRV", lambda g: want in g, timeout, m), m

    def test_radio_user_session_then_idle_timeout_and_closed_port(self):
        m = self.call_in()
        got = self.agw.wait_data("N0KRV", lambda g: g.endswith(MENU), 60, m)
        self.assertEqual(got,
                         b"[KROV-2.0-BFHIM$]\r"
                         b"\rWelcome n1tst,\r"
                         b"to the N0KRV TCP/IP Mailbox (KROV 2.0 (Linux)).\r"
                         b"Currently 1 user.\r\r"
                         b"You have 0 messages.\r"
                         b"\r\aPlease type 'REGISTER' at the > prompt.\r"
                         b"Area: n1tst Current msg# 0.\r" + MENU)
        got, _ = self.say(b"M\r", MENU, m)
        self.assertEqual(got, b"Users:\r" + (b"%-36s  -> Idle\r" % b"Uplink   (N1TST)") +
                         b"\rArea: n1tst Current msg# 0.\r" + MENU)
        self.assertIn("n1tst", self.st.cmd("mbox reset"))
        got, _ = self.say(b"B\r", b"KROV.\r", m)
        self.assertEqual(got, b"\rThank you n1tst, for calling krov.test KROV.\r")
        self.agw.wait_for(lambda f: f.kind == "d", 40, m)
        self.assertRegex(self.st.read("spool/users.dat"), r"(?m)^n1tst \d+ M20   A       -n -h -e CA$")

        # An idle caller is disconnected after `mbox tdisc`.
        self.st.cmd("mbox tdisc 3")
        m = self.call_in()
        self.agw.wait_data("N0KRV", lambda g: g.endswith(MENU), 60, m)
        self.agw.wait_for(lambda f: f.kind == "d", 60, m)
        self.st.cmd("mbox tdisc 0")

        # A port closed to the mailbox: no identifier, just the hang-up.
        self.st.cmd("mbox noax25 tnc on")
        m = self.call_in()
        self.agw.wait_for(lambda f: f.kind == "d", 60, m)
        self.assertEqual(self.agw.received("N0KRV", m), b"")
        self.st.cmd("mbox noax25 tnc off")

        # A sysops-only port: refused until the user file makes N1TST a sysop
        # (over the air the password is never asked).
        self.st.cmd("mbox sysoponly tnc on")
        m = self.call_in()
        self.agw.wait_for(lambda f: f.kind == "d", 60, m)
        self.assertEqual(self.agw.received("N0KRV", m), b"")
        self.st.write("ftpusers", "n1tst unused /public 0x40\n")
        m = self.call_in()
        got = self.agw.wait_data("N0KRV", lambda g: g.endswith(MENU), 60, m)
        self.assertTrue(got.startswith(b"[KROV-2.0-BFHIM$]\r\rWelcome n1tst,\r"), got)

    def test_mail_for_beacon_is_heard(self):
        self.st.write("spool/mail/n1tst.txt",
                      "From sysop@krov.test Fri Dec 25 00:00:00 2026\n"
                      "Received: from a by krov.test (KROV2.0) with SMTP\n"
                      "\tid AA1 ; Fri, 25 Dec 2026 00:00:00 UTC\n"
                      "To: n1tst\nSubject: hi\n\nhello\n\n")
        self.st.write("spool/mail/k1abc.txt", "")
        m = self.agw.mark()
        self.agw.send("m")  # monitoring on
        self.st.cmd("mbox mailfor now")  # no mport yet: nothing sent
        self.st.cmd("mbox mport tnc on")
        self.st.cmd("mbox mailfor exclude k1abc")
        self.st.cmd("mbox mailfor now")
        f = self.agw.wait_for(lambda f: f.kind == "U" and b"Mail for:" in f.data, 60, m)
        self.assertIn(b"Fm N0KRV To MAIL <UI pid=F0", f.data)
        self.assertTrue(f.data.rstrip(b"\r\n\0").endswith(b"Mail for: n1tst"), f.data)
        out = self.st.cmd("mbox mailfor")
        self.assertIn("Mail-for timer: 0/0\nMail for: n1tst\n", out)


if __name__ == "__main__":
    unittest.main()
