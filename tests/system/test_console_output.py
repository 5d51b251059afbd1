"""The station's own console output: it must never hold the station up.

A pipe console that nobody drains while the station prints megabytes of
listings: the KISS port on a pseudo-terminal keeps answering ARP requests
(the test plays the neighbour), the listing that did not fit is cut with an
"output lost" mark, and once the pipe is read again the console works on.
"""

import os
import re
import select
import shutil
import subprocess
import tempfile
import termios
import time
import tty
import unittest

from ax25wire import unkiss, kiss
from krovtest import KROV_BIN, PROMPT, StationTest
from test_arp_kiss import arp_packet, ui, call_of

STN_IP = "44.0.0.1"
ROUTES = 3000


@unittest.skipUnless(shutil.which("socat"), "socat missing")
class ConsoleStallTest(StationTest):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="krov-stall-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        dev, peer = self.socat_pair(self.tmp)
        with open(os.path.join(self.tmp, "autoexec.lum"), "w") as f:
            f.write("ax25 mycall N0KRV\n"
                    "attach asy %s 0 ax25 ax0 256 256 9600\n"
                    "ifconfig ax0 ipaddress %s\n"
                    "ifconfig ax0 netmask ff000000\n" % (dev, STN_IP))
            for i in range(ROUTES):
                f.write("route add 10.%d.%d.0/24 ax0\n" % (i // 256, i % 256))
            f.write("remark ready\n")
        self.proc = subprocess.Popen([KROV_BIN], cwd=self.tmp, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self._stop)
        self.out = b""
        self.read_until(b"ready\n", 60)
        self.read_until(PROMPT.encode(), 10)
        self.fd = os.open(peer, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, self.fd)
        tty.setraw(self.fd, termios.TCSANOW)

    def _stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()

    def read_until(self, needle, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while needle not in self.out:
            left = deadline - time.monotonic()
            r, _, _ = select.select([fd], [], [], max(0, min(left, 0.5)))
            if r:
                data = os.read(fd, 1 << 16)
                if not data:
                    break
                self.out += data
            elif left <= 0:
                break
        if needle not in self.out:
            self.fail("no %r on the console; its end:\n%r" % (needle, self.out[-2000:]))

    def arp_answered(self, timeout):
        """Sends one ARP request for the station's address; True when the
        answer comes back within timeout seconds."""
        req = arp_packet(1, bytes([ord(c) << 1 for c in "N0TST "]) + b"\x60", "44.0.0.9",
                         b"\x00" * 7, STN_IP)
        os.write(self.fd, kiss(ui("QST", "N0TST", 0xCD, req)))
        buf = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if not r:
                continue
            buf += os.read(self.fd, 4096)
            frames, buf = unkiss(buf)
            for fr in frames:
                if len(fr) > 16 and fr[15] == 0xCD and call_of(fr[0:7]) == "N0TST":
                    return True
        return False

    def test_undrained_console_does_not_stop_the_port(self):
        self.assertTrue(self.arp_answered(10), "no ARP answer even before the stall")
        # About 4 MB of listing into a pipe nobody reads.
        self.proc.stdin.write(b"route\n" * 20 + b"remark after-listings\n")
        self.proc.stdin.flush()
        time.sleep(2)
        for k in range(3):
            self.assertTrue(self.arp_answered(10),
                            "ARP request %d not answered while the console was stalled" % k)
        # Read again: the rest arrives, cut where text was dropped.
        self.read_until(PROMPT.encode() + b"after-listings\n", 60)
        self.assertIn(b"*** output lost ***\n", self.out)
        self.proc.stdin.write(b"remark still-alive\n")
        self.proc.stdin.flush()
        self.read_until(b"still-alive\n" + PROMPT.encode(), 20)


if __name__ == "__main__":
    unittest.main()
