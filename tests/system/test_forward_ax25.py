"""BBS forwarding between two real stations over AX.25 on a pty pair: A's
forward file connects to B's mailbox call; plain forwarding ("mbox fbb 0")
sends a bulletin, B takes it with its send command, A's "F>" hands B the
turn, and B's reverse forward, with nothing for A, ends with "*** Done"."""

import os
import re
import shutil
import tempfile
import time
import unittest

from krovtest import PROMPT, StationTest

STARTUP = """\
hostname {host}
ax25 mycall {call}
ax25 t2 100
attach asy {dev} 0 ax25 tnc 4096 256 38400
mbox trace on
mbox tdisc 60
{extra}
start ax25
remark ready
"""

MSG = ("From alice@a.test Thu Dec 25 04:00:00 2026\n"
       "Received: by a.test (KROV2.0) with SMTP\n"
       "\tid AA7 ; Thu, 25 Dec 2026 04:00:00 UTC\n"
       "Message-Id: <7@a.test>\n"
       "From: alice@a.test\n"
       "To: all@ww\n"
       "Subject: Over the radio\n"
       "X-BBS-Msg-Type: B\n"
       "\nHello over AX.25.\n\n")


def wait_for(cond, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.3)
    return cond()


@unittest.skipUnless(shutil.which("socat"), "socat missing")
class ForwardAx25(StationTest):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="krov-fwdax-")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev_a, peer = self.socat_pair(tmp)
        dev_b = os.path.realpath(peer)[len("/dev/"):]
        files_a = {"spool/areas": "ww World\n",
                   # B waits for a first line from a caller it does not jump-start:
                   # the script sends an empty one.
                   "spool/forward.bbs": "n1tst\nax25 tnc N1TST\n.\nww\n",
                   "spool/mail/ww.txt": MSG}
        files_b = {"spool/areas": "ww World\n", "spool/rewrite": "*@ww ww@$h\n",
                   "ftpusers": "n0krv * /public 0x2000\n",
                   "spool/forward.bbs": "n0krv\nskip\nww\n"}
        self.a = self.station(startup=STARTUP.format(host="a.test", call="N0KRV", dev=dev_a,
                                                     extra="mbox fbb 0\nstart forward"), files=files_a)
        self.b = self.station(startup=STARTUP.format(host="b.test", call="N1TST", dev=dev_b, extra=""),
                              files=files_b)
        for st in (self.a, self.b):
            st.expect("ready\n", 20)
            st.expect(re.escape(PROMPT))

    def area(self, st):
        p = st.path("spool/mail/ww.txt")
        if not os.path.exists(p):
            return ""
        with open(p, encoding="latin-1") as f:
            return f.read()

    def test_plain_over_ax25(self):
        self.a.cmd("mbox kick n1tst")
        self.assertTrue(wait_for(lambda: "Hello over AX.25." in self.area(self.b), 90), self.b.text()[-3000:])
        # The link ends after B's turn: "*** Done" and the disconnect.
        self.assertTrue(wait_for(lambda: "MBOX fwd exit" in self.log(self.a), 90), self.a.text()[-3000:])
        self.assertIn("MBOX bbs mail sent: SB all @ ww < alice $7_a", self.log(self.a))
        # B ran the reverse forward of A's "F>" (A's loop ends when the link
        # goes after B's "*** Done" and A's "FQ"/disconnect).
        self.assertIn("MBOX forwarding mail to: n0krv", self.log(self.b))
        with open(self.a.path("spool/mail/ww.txt"), encoding="latin-1") as f:
            self.assertIn("X-Forwarded-To: n1tst", f.read())

    def log(self, st):
        d = st.path("logs")
        out = ""
        if os.path.isdir(d):
            for n in sorted(os.listdir(d)):
                with open(os.path.join(d, n), encoding="latin-1") as f:
                    out += f.read()
        return out


if __name__ == "__main__":
    unittest.main()
