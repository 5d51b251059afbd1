"""tip on the real station: a raw terminal on a serial port (a pty pair),
which keeps the port's own frames off the line while it runs and gives the
port back to its KISS framing afterwards."""

import os
import re
import select
import shutil
import tempfile
import termios
import time
import tty
import unittest

from krovtest import PROMPT, StationTest

ESC = "\x1d"


def read_for(fd, seconds):
    got = b""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return got
        r, _, _ = select.select([fd], [], [], left)
        if r:
            got += os.read(fd, 4096)


def read_until(fd, want, seconds=10):
    got = b""
    deadline = time.monotonic() + seconds
    while want not in got and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            got += os.read(fd, 4096)
    return got


@unittest.skipUnless(shutil.which("socat"), "socat missing")
class TipTest(StationTest):
    def test_raw_terminal_on_a_serial_port(self):
        tmp = tempfile.mkdtemp(prefix="krov-tip-")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev, peer = self.socat_pair(tmp)
        fd = os.open(peer, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        tty.setraw(fd, termios.TCSANOW)
        st = self.station(startup="ax25 mycall N0KRV\nax25 bctext tipbeacon\n"
                          "attach asy %s 0 ax25 tnc 256 256 9600\n"
                          "attach kiss tnc 1 tnc1\n" % dev)
        st.expect(re.escape(PROMPT))
        for line, text in (("tip nosuch", 'Interface "nosuch" unknown\n'),
                           ("tip tnc1", "Interface tnc1 not asy port\n")):
            with self.subTest(line=line):
                st.send(line)
                st.expect(re.escape(line + "\n"))
                st.expect(re.escape(text))

        st.send("tip tnc")
        time.sleep(0.5)
        # Bytes from the port are shown with bit 7 cleared.
        os.write(fd, b"hello \xe9there\r\n")
        st.expect("hello ithere")
        # Typed keys go out one by one, the line end as a carriage return.
        st.send("ATZ")
        self.assertEqual(read_until(fd, b"ATZ\r"), b"ATZ\r")

        st.send(ESC, end="")
        st.expect(re.escape(PROMPT))
        st.send("tip tnc")
        st.expect("tip or dialer session already active on tnc\n")
        # The port's own frames stay off the line meanwhile.
        st.cmd("ax25 bc tnc")
        self.assertEqual(read_for(fd, 1.0), b"")

        st.cmd("reset 1")
        st.send("session 1")
        st.expect("Hit enter to continue")
        st.send("")
        st.expect("\b{21} {21}\b{21}")
        time.sleep(0.5)
        # KISS framing has the port again.
        st.cmd("ax25 bc tnc")
        got = read_until(fd, b"tipbeacon\xc0")
        self.assertTrue(got.startswith(b"\xc0\x00"), got)
        self.assertIn(b"tipbeacon", got)


if __name__ == "__main__":
    unittest.main()
