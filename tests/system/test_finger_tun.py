"""Finger with real peers over a TUN device inside a network namespace of
the test's own (host 192.0.2.1, the station 192.0.2.2).

The station's client asks Debian's fingerd (in.fingerd under socat on the
host's port 79) about a user and about everyone; Debian's finger client
asks the station's server for a user's file, a database line, an unknown
name, a name that climbs out of the finger directory, the list of users,
and the pseudo-users, with the pseudo-users both on and switched off.
Needs root, /dev/net/tun, iproute2, socat, finger and fingerd."""

import os
import re
import shutil
import subprocess
import time
import unittest

from tunnet import HOST, STN, TunStationClassTest, tun_startup

FINGERD = "/usr/sbin/in.fingerd"


@unittest.skipUnless(shutil.which("socat") and shutil.which("finger") and os.path.exists(FINGERD),
                     "needs socat, finger and fingerd")
class FingerOverTunTest(TunStationClassTest):
    STARTUP = tun_startup("start finger")
    NS_PREFIX = "krov-fgr"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        st = cls.st
        st.write("finger/n0krv", "Station operator, grid JO65\n")
        st.write("finger/dbase.dat", "n1tst  Test User, Springfield\nn1tst-2 another\n")
        st.write("secret.txt", "not for callers\n")
        cls.fingerd = subprocess.Popen(
            cls.nsargv("socat", "TCP-LISTEN:79,bind=%s,fork,reuseaddr" % HOST,
                       "EXEC:" + FINGERD), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(lambda: (cls.fingerd.kill(), cls.fingerd.wait(10)))
        time.sleep(0.5)

    def ask(self, request):
        """Debian's finger client asks the station; its output."""
        return self.inns("finger", "%s@%s" % (request, STN), timeout=30, check=False).stdout

    def client(self, arg, *patterns):
        st = self.st
        st.send("finger " + arg)
        for p in patterns:
            st.expect(p, 20)
        st.expect("Hit enter to continue", 20)
        st.send("")
        time.sleep(0.5)

    def test_client_against_fingerd(self):
        self.client("root@" + HOST,
                    r"root@192\.0\.2\.1 -- Resolving 192\.0\.2\.1\.\.\. trying 192\.0\.2\.1:\w+\n",
                    r"Login: root\s+Name: root\n", r"Directory: /root")
        # An empty user asks for everyone: fingerd's list of who is on.
        self.client("@" + HOST, r"@192\.0\.2\.1 -- Resolving", r"No one logged on\.\n")
        # An unknown host stops at that argument.
        self.client("x@no.such.host.invalid", r"Host no\.such\.host\.invalid unknown\n")

    def test_server_answers_the_finger_client(self):
        self.assertIn("Station operator, grid JO65", self.ask("n0krv"))
        self.assertIn("Station operator, grid JO65", self.ask("/W n0krv"))
        out = self.ask("N1TST")
        self.assertIn("n1tst  Test User, Springfield", out)
        self.assertNotIn("another", out)
        self.assertIn("No user info for n1ts", self.ask("n1ts"))
        for climb in ("../secret.txt", "../autoexec.lum", "sub/../../secret.txt"):
            out = self.ask(climb)
            self.assertIn("Invalid user name %s" % climb, out)
            self.assertNotIn("not for callers", out)
        out = self.ask("")
        self.assertRegex(out, r"Known users on this system:\r?\n(.*\n)*n0krv")
        log = ""
        for f in os.listdir(os.path.join(self.st.dir, "logs")):
            with open(os.path.join(self.st.dir, "logs", f)) as fp:
                log += fp.read()
        self.assertRegex(log, r"192\.0\.2\.1:\d+ - open Finger: n0krv")
        self.assertIn("close Finger", log)

    def test_pseudo_users_and_switching_them_off(self):
        st = self.st
        out = self.ask("help")
        self.assertIn("Available finger pseudo-users:", out)
        self.assertIn("help iheard mbxinfo mstat mpast users usersdat info", out)
        self.assertIn("ax25 aheard mailfor netrom socket tcpview asystat aprsstat", out)
        # Every pseudo-user answers something, and the station survives it.
        names = ("help iheard mbxinfo mstat mpast users usersdat info ax25 aheard mailfor "
                 "netrom socket tcpview asystat aprsstat").split()
        for name in names:
            with self.subTest(name=name):
                self.assertNotIn("No user info", self.ask(name))
        self.assertIsNone(st.proc.poll())
        self.assertRegex(self.ask("SOCKET"), r"S#\s+Type")
        # The mailbox fills in its pseudo-users.
        self.assertRegex(self.ask("mstat"), r"Logins: \d+\r?\nUsers: 0\r?\n")
        self.assertIn("Past users:", self.ask("mpast"))
        self.assertIn("KROV", self.ask("info"))
        # The command runs in a process of its own: its answer may follow
        # the prompt.
        st.send("finger -pseudo")
        st.expect("Finger pseudo-users: on\n")
        st.send("finger -pseudo off")
        st.send("finger -pseudo")
        st.expect("Finger pseudo-users: off\n")
        try:
            out = self.ask("help")
            self.assertIn("No user info for help", out)
            self.assertNotIn("Available", out)
        finally:
            st.send("finger -pseudo on")
            st.send("finger -pseudo")
            st.expect("Finger pseudo-users: on\n")

    def test_stop_and_start_the_server(self):
        st = self.st
        # Without a host the client asks the station's own server.
        self.client("n0krv", r"n0krv@localhost -- trying 127\.0\.0\.1:\w+\n",
                    r"Station operator, grid JO65\n")
        st.cmd("stop finger")
        self.assertIn("finger: can't stop", st.cmd("stop finger"))
        self.client("n0krv", r"n0krv@localhost -- trying 127\.0\.0\.1:\w+ -- Connect failed: ")
        st.cmd("start finger")
        self.assertIn("Station operator", self.ask("n0krv"))


if __name__ == "__main__":
    unittest.main()
