"""The mailbox's C command through an independent TNC: a user on the tip
line connects over the Dire Wolf pair to a station registered on Dire Wolf
B's AGW interface, talks both ways, escapes back; a hidden port is refused
and left out of P."""

import os
import re
import shutil
import tempfile
import unittest

import direwolf
from krovtest import StationTest
from test_mbx_tip import MBX_PROMPT, Line


@unittest.skipUnless(shutil.which("direwolf"), "direwolf missing")
class MailboxConnectTest(StationTest):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="krov-mbxc-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.link = direwolf.start_link(self, tmp)
        self.agw = self.link.agw
        self.agw.register("N1TST")
        self.line = Line(self)
        self.st = self.station(
            startup="ax25 mycall N0KRV\n"
                    "attach asy %s 0 ax25 tnc 4096 256 9600\n"
                    "attach asy %s 0 ax25 tip 256 256 9600\n"
                    "start tip tip m 0\n" % (self.link.dev, self.line.dev),
            files={"ftpusers": "n0usr-3 secret /tmp 0x18\n"})
        self.st.expect("Tip started on tip")
        self.st.cmd("remark ready", "ready")

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        r = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            direwolf.dump_links(self)
        return r

    def cmd(self, text):
        self.line.write(text.encode() + b"\r")
        got = self.line.read_until(MBX_PROMPT)[len(text) + 2:].replace(b"\r\n", b"\n")
        return re.sub(rb"(Area: \S+ )?Current msg# \d+\.\n\?,[^\n]*>\n$", b"", got)

    def test_connect_talk_and_escape(self):
        line = self.line
        line.read_until(b"login: ", 30)
        line.write(b"n0usr-3\r")
        line.read_until(b"Password: ")
        line.write(b"secret\r")
        line.read_until(MBX_PROMPT)
        self.assertEqual(self.cmd("P"), b"Available ports:\ntip    \ntnc    \n\n")

        m = self.agw.mark()
        line.write(b"C tnc N1TST\r")
        line.read_until(b"Trying...  The escape character is: CTRL-T\r\n")
        # Our side is the user's call with SSID 15 - 3.
        c = self.agw.wait_for(lambda f: f.kind == "C", 60, m)
        self.assertEqual(c.frm, "N0USR-12")
        line.read_until(b"*** connected to N1TST\r\n", 30)
        self.agw.write("N1TST", "N0USR-12", b"hello from B\r")
        line.read_until(b"hello from B", 30)
        line.write(b"hi B\r")
        self.agw.wait_data("N0USR-12", lambda g: b"hi B\r" in g, 30)
        # Control-T (the tip line hands over whole lines, so with Return):
        # the link to B goes down and the user is back.
        m = self.agw.mark()
        line.write(b"\x14\r")
        self.agw.wait_for(lambda f: f.kind == "d", 60, m)
        line.read_until(MBX_PROMPT, 30)

        self.assertIn(b"N1TST", self.cmd("J"))
        self.assertIn(b"N1TST", self.cmd("J tnc"))
        self.assertEqual(self.cmd("J nosuch"), b'Interface "nosuch" unknown\n')

        self.st.cmd("mbox hideport tnc on")
        self.assertEqual(self.cmd("J tnc"), b'Interface "tnc" unknown\n')
        self.assertEqual(self.cmd("C tnc N1TST"),
                         b"Unknown port tnc\nAvailable ports:\ntip    \n\n")
        self.assertEqual(self.cmd("C"), b"Syntax:\n'C <node>'        for NET/ROM connects\n"
                                        b"'C <port> <call>' for AX.25 connects\n\n")
        # NET/ROM connects need their own privilege.
        self.assertEqual(self.cmd("C nosuch"), b"Permission denied.\n")


if __name__ == "__main__":
    unittest.main()
