"""AX.25 input of the real station against Dire Wolf's kissutil on a KISS
pty pair: a frame sent via the station's call comes back repeated with the
H bit set, and the heard list shows its source with counts."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from krovtest import StationTest, PROMPT



@unittest.skipUnless(shutil.which("socat") and shutil.which("kissutil"), "socat or kissutil missing")
class KissutilDigipeatTest(StationTest):
    def test_repeats_via_our_call_and_lists_heard(self):
        tmp = tempfile.mkdtemp(prefix="krov-ax-")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev, b = self.socat_pair(tmp)
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        st.cmd("ax25 mycall N0KRV")
        out = st.cmd("attach asy %s 0 ax25 tnc 256 256 9600" % dev)
        self.assertNotIn("Can't", out)
        send, recv = os.path.join(tmp, "send"), os.path.join(tmp, "recv")
        os.mkdir(send)
        os.mkdir(recv)
        ku = subprocess.Popen(["kissutil", "-p", b, "-s", "9600", "-f", send, "-o", recv],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(ku.wait, 10)
        self.addCleanup(ku.terminate)
        time.sleep(0.5)
        for i, line in enumerate(["N1TST>APRS,N0KRV,WIDE2-1:digi me\n",
                                  "N1TST>APRS,OTHER:not via us\n",
                                  "N1TST>N0KRV:to us\n"]):
            name = os.path.join(send, "f%d" % i)
            with open(name + ".tmp", "w") as f:
                f.write(line)
            os.rename(name + ".tmp", name + ".txt")
        deadline = time.monotonic() + 15
        got = []
        while time.monotonic() < deadline:
            got = []
            for n in sorted(os.listdir(recv)):
                with open(os.path.join(recv, n), errors="replace") as f:
                    got.append(f.read())
            heard = st.cmd("ax25 heard tnc")
            if got and re.search(r"N1TST\s+\S+\s+3", heard):
                break
            time.sleep(0.3)
        text = "".join(got)
        # Only the frame via our call is repeated, with our H bit set.
        self.assertIn("N1TST>APRS,N0KRV*,WIDE2-1:digi me", text)
        self.assertNotIn("not via us", text)
        self.assertNotIn("to us", text)
        heard = st.cmd("ax25 heard tnc")
        self.assertIn("Interface  Station   Time since send  Pkts sent\n", heard)
        self.assertRegex(heard, r"tnc\s+N0KRV\s+\S+\s+1\n")
        self.assertRegex(heard, r"N1TST\s+\d+:\d+:\d+:\d+\s+3")


if __name__ == "__main__":
    unittest.main()
