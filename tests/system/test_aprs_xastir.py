"""The gateway with xastir's APRS-IS server as its upstream and Dire Wolf's
kissutil as the radio.

xastir runs under Xvfb inside the test's namespace with its server port
(2023) on; the station logs in there with the passcode xastir's callpass
gives, and xastir logs no "Bad authentication". A second client of that
server (the test, logged in as N1TST) receives a frame kissutil sent on the
radio, byte for byte with the gate mark; its message for a heard station
in fwdtorf reaches kissutil as a third-party frame that decode_aprs
decodes, while the same message via TCPXX or NOGATE does not.
"""

import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from ax25wire import in_netns
from krovtest import StationTest
from test_aprs_gate import Upstream, decode_aprs
from tunnet import HOST, TunStationTest, tun_startup


def callpass(call):
    out = subprocess.run(["callpass", call], capture_output=True, text=True, timeout=30).stdout
    return int(re.search(r"(\d+)\s*$", out).group(1))


@unittest.skipUnless(all(shutil.which(p) for p in ("xastir", "Xvfb", "callpass", "kissutil", "socat",
                                                   "decode_aprs")),
                     "xastir, Xvfb, callpass, kissutil, socat or decode_aprs missing")
class XastirUpstream(TunStationTest):
    STARTUP = tun_startup("ax25 mycall N0KRV", "aprs logon N0GW", "aprs hsize 50", "aprs interface tnc",
                          "aprs calls fwdtorf N1RF")

    def start_xastir(self):
        home = os.path.join(self.tmp, "xa")
        os.makedirs(os.path.join(home, "config"))
        with open(os.path.join(home, "config", "xastir.cnf"), "w") as f:
            f.write("STATION_CALLSIGN:N0XAS\nENABLE_SERVER_PORT:1\n")
        xvfb = subprocess.Popen(self.nsargv("Xvfb", "-displayfd", "1", "-nolisten", "tcp"),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(xvfb.wait, 20)
        self.addCleanup(xvfb.terminate)
        display = xvfb.stdout.readline().strip()
        self.assertTrue(display.isdigit(), display)
        self.xlog = os.path.join(self.tmp, "xastir.log")
        env = dict(os.environ, DISPLAY=":" + display)
        xa = subprocess.Popen(self.nsargv("xastir", "-c", home), env=env,
                              stdout=open(self.xlog, "w"), stderr=subprocess.STDOUT)
        self.addCleanup(xa.wait, 20)
        self.addCleanup(xa.kill)
        deadline = time.monotonic() + 90
        while ":2023 " not in self.inns("ss", "-ltn").stdout:
            self.assertLess(time.monotonic(), deadline, "xastir's server never listened")
            self.assertIsNone(xa.poll(), "xastir ended")
            time.sleep(0.5)

    def test_xastir_and_kissutil(self):
        self.start_xastir()
        dev, b = StationTest.socat_pair(self, self.tmp)
        self.assertNotIn("Can't", self.st.cmd("attach asy %s 0 ax25 tnc 256 256 9600" % dev))
        send, recv = os.path.join(self.tmp, "send"), os.path.join(self.tmp, "recv")
        os.mkdir(send)
        os.mkdir(recv)
        ku = subprocess.Popen(["kissutil", "-p", b, "-s", "9600", "-f", send, "-o", recv],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(ku.wait, 10)
        self.addCleanup(ku.terminate)

        other = in_netns(self.ns, lambda: socket.create_connection((HOST, 2023), timeout=10))
        self.addCleanup(other.close)
        up = Upstream(other)
        up.send("user N1TST pass %d vers krovtest 1" % callpass("N1TST"))
        self.st.cmd("aprs server add %s 2023" % HOST)
        self.st.cmd("aprs listen on")
        # xastir relays every line to its other clients, the station's
        # login too: it carries the passcode callpass gives.
        self.assertEqual(up.wait_for(lambda l: l.startswith("user N0GW"), 30),
                         "user N0GW pass %d vers LUMaprs 1.16+" % callpass("N0GW"))
        time.sleep(1)

        def rf(line, n):
            name = os.path.join(send, "f%d" % n)
            with open(name + ".tmp", "w") as f:
                f.write(line + "\n")
            os.rename(name + ".tmp", name + ".txt")

        rf("N1RF>APRS,WIDE1-1:!4903.50N/07201.75W-via xastir", 0)
        self.assertEqual(up.wait_for(lambda l: l.startswith("N1RF"), 20),
                         "N1RF>APRS,WIDE1-1,N0GW,I:!4903.50N/07201.75W-via xastir")

        up.send("N9ZZZ>APRS,TCPXX*::N1RF     :not this one{1")
        up.send("N9ZZZ>APRS,NOGATE::N1RF     :nor this{2")
        up.send("N9ZZZ>APRS,TCPIP*::N1RF     :hello from xastir{3")
        deadline, text = time.monotonic() + 20, ""
        while time.monotonic() < deadline and "hello from xastir" not in text:
            time.sleep(0.5)
            text = ""
            for n in sorted(os.listdir(recv)):
                with open(os.path.join(recv, n), errors="replace") as f:
                    text += f.read()
        time.sleep(2)
        text = ""
        for n in sorted(os.listdir(recv)):
            with open(os.path.join(recv, n), errors="replace") as f:
                text += f.read()
        self.assertIn("N0GW>DOD116:}N9ZZZ>APRS,TCPIP,N0GW*::N1RF     :hello from xastir{3", text)
        self.assertNotIn("not this one", text)
        self.assertNotIn("nor this", text)
        dec = decode_aprs(self.tmp, ["N0GW>DOD116:}N9ZZZ>APRS,TCPIP,N0GW*::N1RF     :hello from xastir{3",
                                     "N9ZZZ>APRS,TCPIP,N0GW*::N1RF     :hello from xastir{3"])
        self.assertIn("Third Party Header", dec)
        self.assertIn('APRS Message 3 for "N1RF"', dec)

        with open(self.xlog, errors="replace") as f:
            log = f.read()
        self.assertNotIn("Bad authentication, user N0GW", log)
        self.assertIn("* 192.0.2.1", self.st.cmd("aprs status"))


if __name__ == "__main__":
    unittest.main()
