"""The station's NET/ROM transport against a far node the test plays
(tests/system/nrpeer.py) on a KISS pseudo-terminal: a megabyte uploaded into
a `netrom connect` session arrives intact and in order although the far node
loses one information frame and asks for it again with a NAK."""

import hashlib
import os
import re
import termios
import tty
import unittest

from krovtest import PROMPT, StationTest
from nrpeer import FarNode

STARTUP = """\
hostname a.test
ax25 mycall N0KRV
ax25 maxframe 7
ax25 paclen 256
ax25 t2 0
attach asy {dev} 0 ax25 tnc 8192 256 38400
attach netrom
netrom interface tnc 200
netrom route add PY N9PY tnc 200 N9PY
"""


class NetromFarNode(StationTest):
    def setUp(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave, termios.TCSANOW)
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, self.slave)
        dev = os.ttyname(self.slave)[len("/dev/"):]
        self.st = self.station(startup=STARTUP.format(dev=dev))
        self.node = FarNode(self.master)
        self.st.expect(re.escape(PROMPT))

    def test_megabyte_intact_past_a_nak(self):
        st, node = self.st, self.node
        node.lose = {3}
        line = ("The quick brown fox jumps over the lazy dog 0123456789 " * 2)[:99] + "\n"
        body = (line * (1024 * 1024 // len(line))).encode()
        st.write("big.txt", body.decode())
        st.send("netrom connect PY")
        node.pump(lambda: "connected to PY" in st.text(), 30)
        self.assertIn("NET/ROM session 1 connected to PY", st.text())
        st.send("\x1d", end="")
        node.pump(lambda: False, 0.3)
        st.send("upload big.txt")
        want = body.replace(b"\n", b"\r")
        node.pump(lambda: len(node.data) >= len(want), 300)
        self.assertEqual(len(node.data), len(want))
        self.assertEqual(hashlib.sha256(bytes(node.data)).hexdigest(),
                         hashlib.sha256(want).hexdigest())
        self.assertEqual(node.naks, [3])
        self.assertGreaterEqual(node.got_seqs.count(3), 2, "the NAKed frame came again")


if __name__ == "__main__":
    unittest.main()
