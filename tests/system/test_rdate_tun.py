"""rdate against the test's own RFC 868 time server on the namespace's host
(192.0.2.1, port 37), with the station on a TUN device. The station must
print the time it received, log it, and leave the machine's clock alone
(clock setting is off, as by default); a value below 2^31 reads as the era
after the 2036 wrap; a server that sends too few bytes is logged as a bad
response. Needs root, /dev/net/tun and iproute2."""

import glob
import os
import textwrap
import time

from tunnet import HOST, TunStationClassTest, tun_startup

# Answers one connection per value given, then ends. "short" sends 2 bytes.
SERVER = textwrap.dedent("""\
    import socket, struct, sys
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((sys.argv[1], 37))
    ls.listen(4)
    ls.settimeout(30)
    print("listening", flush=True)
    for v in sys.argv[2:]:
        c, _ = ls.accept()
        c.sendall(b"\\x01\\x02" if v == "short" else struct.pack("!I", int(v)))
        c.close()
""")


class RdateOverTunTest(TunStationClassTest):
    STARTUP = tun_startup()
    NS_PREFIX = "krov-rdate"

    def log_text(self):
        text = ""
        for p in sorted(glob.glob(os.path.join(self.st.dir, "logs", "*"))):
            with open(p, errors="replace") as f:
                text += f.read()
        return text

    def wait_log(self, needle, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.log_text():
                return self.log_text()
            time.sleep(0.2)
        self.fail("no %r in the log:\n%s" % (needle, self.log_text()))

    def test_time_is_reported_and_the_clock_left_alone(self):
        st = self.st
        self.assertEqual(st.cmd("rdate setclock").split("\n")[1], "RDATE sets the host clock: off")
        server = self.py(SERVER, HOST, "3600000000", "1", "short")
        self.assertEqual(server.stdout.readline(), "listening\n")
        before = time.time()
        # 3 600 000 000 s after 1900 is 1 391 011 200 s after 1970: 2014-01-29.
        st.send("rdate server %s" % HOST)
        st.expect(r"\nTime received from 192\.0\.2\.1 - \w{3} Jan 29 \d\d:\d\d:\d\d 2014\n", 20)
        log = self.wait_log("clock not set")
        self.assertRegex(log, r"RDATE: Time \w{3} Jan 29 [\d:]{8} 2014 from 192\.0\.2\.1 "
                              r"\(delta -\d+\), clock not set")
        self.assertNotIn("Clock set", log)
        # Had the clock been set it would read 2014 now.
        self.assertGreaterEqual(time.time(), before)
        # 1 is past the 2036 wrap, not 1900.
        st.send("rdate server %s" % HOST)
        st.expect(r"\nTime received from 192\.0\.2\.1 - \w{3} Feb  [67] [\d:]{8} 2036\n", 20)
        st.send("rdate server %s" % HOST)
        self.wait_log("RDATE: No or bad response")
        server.wait(20)
        self.assertGreaterEqual(time.time(), before)
