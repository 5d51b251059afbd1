"""The console's APRS message center on the full-screen console (tmux) with
a KISS pty as the radio: Dire Wolf's kissutil on the other end receives
what `aprsc` sends. A 70-character text goes out cut to 67 characters with
"{" and the next id, in one UI frame from the gateway's call to DOD116;
the session shows in the session list while it runs and is gone after
"/q", the command session back."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from krovtest import KROV_BIN, StationTest

TMUX = shutil.which("tmux")


@unittest.skipUnless(TMUX and shutil.which("socat") and shutil.which("kissutil"),
                     "needs tmux, socat and kissutil")
class AprscTmuxTest(StationTest):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="krov-aprsc-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.sock = "krov-aprsc-%d" % os.getpid()
        dev, self.peer = self.socat_pair(self.dir)
        with open(os.path.join(self.dir, "autoexec.lum"), "w") as f:
            f.write("ip address 192.0.2.2\n"
                    "ax25 mycall N0KRV\n"
                    "attach asy %s 0 ax25 tnc 256 256 9600\n"
                    "aprs logon N0KRV\n"
                    "aprs interface tnc\n"
                    "aprs flags -bconlyifhrd\n"
                    "remark aprsc station up\n" % dev)
        self.kiss_out = os.path.join(self.dir, "kissutil.out")
        self.recv = os.path.join(self.dir, "recv")
        send = os.path.join(self.dir, "send")
        os.mkdir(self.recv)
        os.mkdir(send)
        out = open(self.kiss_out, "w")
        self.addCleanup(out.close)
        ku = subprocess.Popen(["kissutil", "-p", self.peer, "-s", "9600", "-f", send, "-o", self.recv],
                              stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(ku.wait, 10)
        self.addCleanup(ku.terminate)
        cmd = "cd %s && TERM=screen %s 2>stderr.txt; sleep 30" % (self.dir, KROV_BIN)
        self.tmux("new-session", "-d", "-s", "k", "-x", "100", "-y", "30", cmd)
        self.addCleanup(lambda: subprocess.run([TMUX, "-L", self.sock, "kill-server"],
                                               capture_output=True))

    def tmux(self, *args):
        return subprocess.run([TMUX, "-L", self.sock] + list(args), capture_output=True,
                              text=True, timeout=10).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "k", *keys)

    def wait_for(self, pattern, timeout=15.0):
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            text = self.tmux("capture-pane", "-p", "-t", "k")
            if rx.search(text):
                return text
            if time.monotonic() > deadline:
                self.fail("no %r on the screen:\n%s" % (pattern, text))
            time.sleep(0.1)

    def received(self):
        """The frames kissutil wrote, one file each."""
        out = ""
        for n in sorted(os.listdir(self.recv)):
            with open(os.path.join(self.recv, n), errors="replace") as f:
                out += f.read()
        return out

    def test_aprsc_sends_a_cut_message_on_the_radio(self):
        self.wait_for(r"aprsc station up")
        self.keys("aprsc", "Enter")
        self.wait_for(r"Welcome to the LUMaprs 1\.16\+ Message Center")
        screen = self.wait_for(r"Ses: 1\b")
        self.assertIn("Messages will go out RF", screen)
        self.keys("/r n1tst", "Enter")
        self.wait_for(r"Recipient is now N1TST - not heard on any port\.")
        text = "".join(chr(ord("A") + i % 26) for i in range(70))
        self.keys(text, "Enter")
        self.wait_for(r"\* warning - msg cutoff at 67 \(max\) characters")
        msgid = re.search(r"\* sending with msgid (\d+) \*",
                          self.wait_for(r"sending with msgid \d+")).group(1)
        want = "N0KRV>DOD116::N1TST    :%s{%s" % (text[:67], msgid)
        deadline = time.monotonic() + 20
        while want not in self.received() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertIn(want, self.received())
        self.assertNotIn(text[:68], self.received())
        self.keys("/q", "Enter")
        # The session is gone and the command session is back.
        self.wait_for(r"\A\d\d:\d\d \d+ *Ses:\s*$")
        self.wait_for(r"^0 Command:")
        # The message is in the database, from the gateway, with its id.
        with open(os.path.join(self.dir, "msgdb", "msgdb.U%s.txt" % msgid)) as f:
            self.assertRegex(f.read(), r"^\d+ N0KRV N1TST %s %s\n$" % (msgid, text[:67]))


if __name__ == "__main__":
    unittest.main()
