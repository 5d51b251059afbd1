"""The client feed's 30-minute rule, with the station's clock run 100 times
fast by libfaketime (30 minutes are 18 s), over a TUN device inside the
test's own namespace: a client that sends nothing after its login is
closed ("disconnect, inactive client"), one that keeps sending stays.
Needs root, /dev/net/tun, iproute2 and libfaketime."""

import glob
import os
import re
import stat
import tempfile
import time
import unittest

from krovtest import KROV_BIN
from tunnet import HOST, STN, TunStationTest, tun_startup

FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") or [None])[0]
OTHER = "192.0.2.3"

CLIENT = r"""
import socket, sys, time
src, every, secs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
s = socket.socket()
s.bind((src, 0))
s.connect(("%s", 44825))
s.sendall(b"user N1TST pass 1 vers idle 1.0\r\n")
s.settimeout(0.5)
end = time.time() + secs
nxt = time.time() + every
while time.time() < end:
    if every > 0 and time.time() >= nxt:
        s.sendall(b"N1TST>APRS:>still here\r\n")
        nxt += every
    try:
        if s.recv(4096) == b"":
            print("closed %%.1f" %% (secs - (end - time.time())), flush=True)
            sys.exit(0)
    except socket.timeout:
        pass
    except ConnectionResetError:
        print("reset", flush=True)
        sys.exit(0)
print("open", flush=True)
""" % STN


def fast_station():
    """A wrapper that runs the station under libfaketime, 100 times fast."""
    d = tempfile.mkdtemp(prefix="krov-fast-")
    path = os.path.join(d, "krov-fast")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nLD_PRELOAD=%s FAKETIME='+0 x100' DONT_FAKE_MONOTONIC=0 exec %s \"$@\"\n"
                % (FAKETIME, os.path.abspath(KROV_BIN)))
    os.chmod(path, stat.S_IRWXU)
    return path


@unittest.skipUnless(FAKETIME, "needs libfaketime")
class FeedInactivityTest(TunStationTest):
    NS_PREFIX = "krov-idl"
    STARTUP = tun_startup("aprs logon N0KRV", "aprs log aprs.log",
                          "aprs client add %s 0" % HOST, "aprs client add %s 0" % OTHER,
                          "start aprs 44825")
    STATION_BIN = fast_station() if FAKETIME else None

    def test_silent_client_closed_busy_one_kept(self):
        self.inns("ip", "addr", "add", OTHER + "/24", "dev", "tun0")
        time.sleep(0.5)
        silent = self.py(CLIENT, HOST, "0", "45")
        busy = self.py(CLIENT, OTHER, "2", "30")
        out_busy, _ = busy.communicate(timeout=120)
        out_silent, _ = silent.communicate(timeout=120)
        self.assertEqual(out_busy.strip(), "open")
        m = re.match(r"closed ([\d.]+)|reset", out_silent.strip())
        self.assertIsNotNone(m, out_silent)
        log = self.st.read("aprs.log")
        self.assertRegex(log, r"%s:\d+ - disconnect, inactive client" % re.escape(HOST))
        self.assertNotRegex(log, r"%s:\d+ - disconnect, inactive client" % re.escape(OTHER))


if __name__ == "__main__":
    unittest.main()
