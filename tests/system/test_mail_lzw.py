"""Two stations exchange mail with LZW compression on the wire. Both run in
one namespace of the test's own, each on a TUN device of its own (station A
192.0.2.2 on tun0, station B 198.51.100.2 on tun1), the Linux kernel
forwarding between them. tshark on tun1 sees the XLZW exchange in plain
text and the rest of the conversation compressed:

- A's SMTP client offers "XLZW 9 0", B's server answers "250 9 0 LZW Ok",
  and the message arrives intact in B's mail area.
- A's popmail fetches that message back from B's POP3 server after
  "+OK lzw 9 0"; it ends in A's local area and is gone from B's."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from krovtest import PROMPT, Station
from tunnet import host_side, in_ns, run
import mailspool

A_HOST, A_STN = "192.0.2.1", "192.0.2.2"
B_HOST, B_STN = "198.51.100.1", "198.51.100.2"
SPOOL = os.path.join("spool", "mail")


def startup(dev, addr, hostname, net, gw, extra=()):
    return "".join(l + "\n" for l in (
        "ip address %s" % addr, "attach tun %s 1500" % dev,
        "ifconfig %s ipaddress %s" % (dev, addr), "ifconfig %s netmask ffffff00" % dev,
        "route add %s %s %s" % (net, dev, gw), "hostname %s" % hostname) + tuple(extra) +
        ("remark ready",))


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/net/tun") and shutil.which("tshark"),
                     "needs root, /dev/net/tun and tshark")
class MailLzwTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = "krov-mlzw-%d" % os.getpid()
        run("ip", "netns", "add", cls.ns)
        cls.addClassCleanup(subprocess.run, ["ip", "netns", "del", cls.ns], capture_output=True)
        cls.tmp = tempfile.mkdtemp(prefix="krov-mlzw-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        run(*in_ns(cls.ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"))
        cls.a = cls.station(startup("tun0", A_STN, "krova", "198.51.100.0/24", A_HOST,
                                    ("smtp t4 30",)), "tun0", A_HOST)
        cls.b = cls.station(startup("tun1", B_STN, "krovb", "192.0.2.0/24", B_HOST,
                                    ("start smtp", "start pop3")), "tun1", B_HOST)
        cls.b.write("popusers", "bob:b0bpass:Bob\n")
        for st in (cls.a, cls.b):
            for d in ("spool/mqueue", SPOOL, "logs"):
                os.makedirs(st.path(d), exist_ok=True)

    @classmethod
    def station(cls, text, dev, host):
        st = Station(startup=text)
        st.argv = in_ns(cls.ns, *st.argv)
        st.start()
        cls.addClassCleanup(shutil.rmtree, st.dir, True)
        cls.addClassCleanup(st.stop)
        st.expect("ready\n", 20)
        st.expect(re.escape(PROMPT))
        host_side(cls.ns, dev, host)
        return st

    def capture(self, name):
        path = os.path.join(self.tmp, name)
        proc = subprocess.Popen(in_ns(self.ns, "tshark", "-q", "-i", "tun1", "-w", path),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait(10)))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = proc.stderr.readline()
            if not line or "Capture started" in line:
                break
        time.sleep(0.5)
        return proc, path

    def stream(self, proc, path, port):
        time.sleep(0.5)
        proc.terminate()
        proc.wait(20)
        r = run("tshark", "-r", path, "-q", "-z", "follow,tcp,raw,0", "-Y", "tcp.port==%d" % port)
        # The raw dump: one hex line per segment, the server's indented.
        segs = []
        for line in r.stdout.splitlines():
            s = line.strip()
            if re.fullmatch(r"[0-9a-f]+", s) and len(s) % 2 == 0:
                segs.append((line.startswith("\t"), bytes.fromhex(s)))
        return segs

    def wait_for(self, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = what()
            if r:
                return r
            time.sleep(0.2)
        self.fail("timed out:\nA:\n%s\nB:\n%s" % (self.a.text()[-2000:], self.b.text()[-2000:]))

    def test_smtp_then_pop3_with_lzw(self):
        body = "".join("This line repeats to show the compression at work, %d.\n" % (i % 3)
                       for i in range(60)) + ".a dot line\n"
        text = ("Date: Thu, 25 Dec 2026 04:00:00 UTC\nMessage-Id: <lzw1@krova>\nFrom: sysop@krova\n"
                "To: bob@krovb\nSubject: squeezed\n\n" + body)
        with open(self.a.path("spool/mqueue/950001.txt"), "w") as f:
            f.write(text)
        with open(self.a.path("spool/mqueue/950001.wrk"), "w") as f:
            f.write("%s\nsysop@krova\nbob@krovb\n" % B_STN)
        proc, path = self.capture("smtp.pcap")
        self.a.cmd("smtp kick")
        self.wait_for(lambda: not os.path.exists(self.a.path("spool/mqueue/950001.wrk")))
        area = self.wait_for(lambda: read(self.b.path(os.path.join(SPOOL, "bob.txt"))))
        self.assertIn("\nSubject: squeezed\n", area)
        self.assertIn("\n\n" + body + "\n", area)
        self.assertEqual(len(mailspool.check_area(self.b.path(SPOOL), "bob")), 1)
        segs = self.stream(proc, path, 25)
        client = b"".join(d for srv, d in segs if not srv)
        server = b"".join(d for srv, d in segs if srv)
        self.assertIn(b"XLZW 9 0\r\n", client)
        self.assertIn(b"250 9 0 LZW Ok\r\n", server)
        after = client[client.index(b"XLZW 9 0\r\n") + 10:]
        self.assertEqual(after[:2], b"\x03\x09")  # the compressed stream's header
        for plain in (b"MAIL FROM", b"RCPT TO", b"This line repeats"):
            self.assertNotIn(plain, after)
        self.assertLess(len(after), len(body) // 2)

        proc, path = self.capture("pop3.pcap")
        self.a.cmd("popmail addserver %s pop3 fetched bob b0bpass" % B_STN)
        self.a.cmd("popmail kick %s" % B_STN)
        got = self.wait_for(lambda: mailspool.check_area(self.a.path(SPOOL), "fetched"))
        self.assertEqual(len(got), 1)
        self.wait_for(lambda: not os.path.exists(self.b.path(os.path.join(SPOOL, "bob.txt"))))
        fetched = read(self.a.path(os.path.join(SPOOL, "fetched.txt")))
        self.assertTrue(fetched.startswith("From POP3@%s " % B_STN), fetched[:80])
        self.assertIn("\nSubject: squeezed\n", fetched)
        self.assertIn(body, fetched)
        segs = self.stream(proc, path, 110)
        client = b"".join(d for srv, d in segs if not srv)
        server = b"".join(d for srv, d in segs if srv)
        self.assertIn(b"XLZW 9 0\r\n", client)
        self.assertIn(b"+OK lzw 9 0\r\n", server)
        self.assertNotIn(b"This line repeats", server)
        self.assertNotIn(b"b0bpass", server)


if __name__ == "__main__":
    unittest.main()
