"""Downstream APRS clients of the station's feed (44825) with the gateway
running, over a TUN device inside the test's own namespace (host
192.0.2.1, the station 192.0.2.2).

A small APRS-IS server of the test's own (on the host, 14580) is the
gateway's upstream: what it sends goes through the gating rules, and what
the station gates upstream arrives there byte for byte.

- A raw client logged in with its passcode: its position reaches the
  upstream with the gate mark; an Internet message for its user name
  reaches it as the whole line, CR LF ended.
- Dire Wolf as an IGate client of the station: the login is logged with
  its software, and an Internet message for its call reaches it whole (its
  own log shows the line as it came from the server).
- aprx as a client: it logs in, and the station's keepalives keep it from
  giving up on a silent server (its heartbeat timeout is 120 s; with
  libfaketime running its clock ten times fast, 20 s of the test are more
  than 3 minutes to aprx) — one login for the whole time.
Needs root, /dev/net/tun and iproute2; direwolf and aprx for their parts."""

import ast
import glob
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from tunnet import HOST, STN, TunStationClassTest, tun_startup

UPSTREAM_PORT = 14580
FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") or [None])[0]


def passcode(call):
    call = call.upper().split("-")[0]
    h = 0x73E2
    for i in range(0, len(call), 2):
        h ^= ord(call[i]) << 8
        if i + 1 < len(call):
            h ^= ord(call[i + 1])
    return h & 0x7FFF


# The upstream: takes one connection at a time; lines from the station go to
# stdout as repr(bytes); lines on its stdin go to the station.
UPSTREAM = r"""
import select, socket, sys
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("%s", %d))
ls.listen(4)
print("listening", flush=True)
conns = []
while True:
    r, _, _ = select.select([ls, sys.stdin] + conns, [], [], 1.0)
    for s in r:
        if s is ls:
            c, a = ls.accept()
            c.sendall(b"# test upstream 1.0\r\n")
            conns.append(c)
        elif s is sys.stdin:
            line = sys.stdin.readline()
            if not line:
                sys.exit(0)
            for c in conns:
                c.sendall(line.rstrip("\n").encode() + b"\r\n")
        else:
            d = s.recv(4096)
            if not d:
                conns.remove(s)
                continue
            print(repr(d), flush=True)
""" % (HOST, UPSTREAM_PORT)

CLIENT = r"""
import socket, sys, time
s = socket.create_connection(("%s", 44825), timeout=30)
s.sendall(sys.argv[1].encode() + b"\r\n")
out = b""
end = time.time() + float(sys.argv[2])
sent = False
while time.time() < end:
    s.settimeout(max(0.1, end - time.time()))
    try:
        d = s.recv(4096)
    except socket.timeout:
        break
    if not d:
        break
    out += d
    if not sent and b"keepalive" in out:
        s.sendall(sys.argv[3].encode() + b"\r\n")
        sent = True
    print(repr(d), flush=True)
""" % STN


class AprsClientsTest(TunStationClassTest):
    NS_PREFIX = "krov-apc"
    STARTUP = tun_startup(
        "aprs logon N0KRV",
        "aprs interface tun0",
        "aprs log aprs.log",
        "aprs client add %s 2" % HOST,
        "aprs server add %s %d" % (HOST, UPSTREAM_PORT),
        "start aprs 44825")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.up = subprocess.Popen(cls.nsargv("/usr/bin/python3", "-u", "-c", UPSTREAM),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.addClassCleanup(lambda: (cls.up.kill(), cls.up.wait(10)))
        assert cls.up.stdout.readline().strip() == "listening"
        cls.got = []
        import threading

        def reader():
            for line in cls.up.stdout:
                if line.startswith("b"):
                    cls.got.append(ast.literal_eval(line))
        threading.Thread(target=reader, daemon=True).start()
        cls.st.cmd("aprs listen on")
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline and not any(b"user N0KRV" in d for d in cls.got):
            time.sleep(0.2)
        assert any(b"user N0KRV" in d for d in cls.got), cls.got

    def upstream_send(self, line):
        self.up.stdin.write(line + "\n")
        self.up.stdin.flush()

    def upstream_text(self):
        return b"".join(self.got).decode("latin-1")

    def log(self):
        return self.st.read("aprs.log")

    def wait_for(self, what, pattern, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            text = what()
            m = re.search(pattern, text)
            if m:
                return m
            time.sleep(0.2)
        self.fail("no %r in:\n%s" % (pattern, what()[-3000:]))

    def test_raw_client_both_ways(self):
        login = "user N1TST-2 pass %d vers rawclient 0.1" % passcode("N1TST")
        p = self.py(CLIENT, login, "12", "N1TST-2>APZTST,WIDE1-1:!4903.50N/07201.75W-raw client")
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait(10)))
        self.wait_for(self.log, r"User \[N1TST-2\] logging in")
        # Upstream: the client's line as it sent it.
        self.wait_for(self.upstream_text,
                      r"N1TST-2>APZTST,WIDE1-1:!4903\.50N/07201\.75W-raw client\r?\n")
        # Downstream: an Internet message for the client's user, whole.
        line = "N2TST>APRS,TCPIP*,qAC,T2TEST::N1TST-2  :hello client{42"
        self.upstream_send(line)
        out, _ = p.communicate(timeout=60)
        got = b"".join(ast.literal_eval(l) for l in out.splitlines() if l.startswith("b"))
        self.assertIn(line.encode(), got)
        self.assertIn(b"N0KRV>DOD116:>keepalive\r\n", got)

    @unittest.skipUnless(shutil.which("direwolf"), "needs direwolf")
    def test_direwolf_as_client(self):
        tmp = tempfile.mkdtemp(prefix="krov-dwc-")
        self.addCleanup(shutil.rmtree, tmp, True)
        conf = os.path.join(tmp, "dw.conf")
        with open(conf, "w") as f:
            f.write("ADEVICE stdin null\nARATE 44100\nCHANNEL 0\nMYCALL N1TST-1\nMODEM 1200\n"
                    "AGWPORT 0\nKISSPORT 0\n"
                    "IGSERVER %s:44825\nIGLOGIN N1TST-1 %d\n" % (STN, passcode("N1TST")))
        out = open(os.path.join(tmp, "dw.out"), "w")
        dw = subprocess.Popen(self.nsargv("direwolf", "-c", conf, "-t", "0"), stdin=subprocess.PIPE,
                              stdout=out, stderr=subprocess.STDOUT, cwd=tmp)
        self.addCleanup(lambda: (dw.poll() is None and (dw.terminate(), dw.wait(10)), out.close()))
        self.wait_for(self.log, r"Software \[Dire-Wolf [^\]]*\]", timeout=30)
        self.assertIn("User [N1TST-1] logging in", self.log())
        line = "N2TST>APRS,TCPIP*,qAC,T2TEST::N1TST-1  :to dire wolf{7"
        time.sleep(1)
        self.upstream_send(line)
        def dwout():
            with open(os.path.join(tmp, "dw.out"), errors="replace") as f:
                return f.read()
        self.wait_for(dwout, re.escape(line))

    @unittest.skipUnless(shutil.which("aprx"), "needs aprx")
    def test_aprx_kept_connected_by_keepalives(self):
        tmp = tempfile.mkdtemp(prefix="krov-apx-")
        self.addCleanup(shutil.rmtree, tmp, True)
        conf = os.path.join(tmp, "aprx.conf")
        with open(conf, "w") as f:
            f.write("mycall N1TST-3\n<logging>\npidfile %s/aprx.pid\naprxlog %s/aprx.log\n</logging>\n"
                    "<aprsis>\nlogin N1TST-3\npasscode %d\nserver %s 44825\n</aprsis>\n"
                    % (tmp, tmp, passcode("N1TST"), STN))
        env = dict(os.environ)
        if FAKETIME:
            env.update(LD_PRELOAD=FAKETIME, FAKETIME="+0 x10", DONT_FAKE_MONOTONIC="0")
        out = open(os.path.join(tmp, "aprx.out"), "w")
        aprx = subprocess.Popen(self.nsargv("aprx", "-d", "-i", "-f", conf), stdout=out,
                                stderr=subprocess.STDOUT, env=env)
        self.addCleanup(lambda: (aprx.poll() is None and (aprx.terminate(), aprx.wait(10)),
                                 out.close()))
        before = self.log().count("User [N1TST-3] logging in")
        self.wait_for(self.log, r"Software \[aprx[^\]]*\]", timeout=60 if FAKETIME else 90)
        time.sleep(20 if FAKETIME else 150)
        self.assertIsNone(aprx.poll())
        self.assertEqual(self.log().count("User [N1TST-3] logging in") - before, 1, self.log()[-3000:])
        self.assertRegex(self.st.cmd("aprs status"), r"\* N1TST-3\s+192\.0\.2\.1")


if __name__ == "__main__":
    unittest.main()
