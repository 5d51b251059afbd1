"""The web status server over a TUN device inside the test's own namespace.

curl and Python in the namespace fetch every page and JSON endpoint of the
station (192.0.2.2:8080); the JSON parses and its numbers match the console
listings for the same state (a KISS interface on a pseudo-terminal carries
a few frames from N1TST so the heard list and counters are non-trivial).
Headless Chromium renders each page and takes screenshots of the
interfaces page and the heard list; an interface description holding
"<script>" shows as text in the DOM, never as an element. Admin actions
are refused without a login and without the form token, allowed with both.
Malformed, oversized and idle requests get their error replies.
Needs root, /dev/net/tun, iproute2, socat and curl; chromium for its part."""

import crypt
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import termios
import time
import tty
import unittest

from ax25wire import addr, kiss
from krovtest import PROMPT
from tunnet import STN, TunStationClassTest, run, tun_startup

BASE = "http://%s:8080" % STN
EVIL = "<script>alert(1)</script>"
ENDPOINTS = ("station", "interfaces", "heard", "ax25", "netrom", "routes", "arp", "tcp",
             "sessions")


def ui(dest, src, pid, info):
    return addr(dest) + addr(src, 0, True) + bytes([0x03, pid]) + info


def chromium_argv(profile, *args):
    argv = ["chromium", "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    return argv + list(args)


@unittest.skipUnless(shutil.which("socat") and shutil.which("curl"), "needs socat and curl")
class HttpOverTunTest(TunStationClassTest):
    NS_PREFIX = "krov-web"

    @classmethod
    def setUpClass(cls):
        cls.ptmp = tempfile.mkdtemp(prefix="krov-web-")
        cls.addClassCleanup(shutil.rmtree, cls.ptmp, True)
        a, b = os.path.join(cls.ptmp, "a"), os.path.join(cls.ptmp, "b")
        socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(lambda: (socat.terminate(), socat.wait(10)))
        for _ in range(100):
            if os.path.exists(a) and os.path.exists(b):
                break
            time.sleep(0.05)
        dev = os.path.realpath(a)[len("/dev/"):]
        lock = os.path.join("/var/lock", "LCK..pts" + dev.rsplit("/", 1)[1])
        cls.addClassCleanup(lambda: os.path.exists(lock) and os.unlink(lock))
        cls.STARTUP = tun_startup(
            "ax25 mycall N0KRV",
            "attach asy %s 0 ax25 ax0 256 256 9600" % dev,
            "ifconfig tun0 description " + EVIL,
            "start http 8080 admin on")
        super().setUpClass()
        cls.st.write("ftpusers", "op %s / 0x7f\nplain secret / 0x1f\n" %
                     crypt.crypt("goodpass", crypt.mksalt(crypt.METHOD_SHA512)))
        cls.fd = os.open(b, os.O_RDWR | os.O_NOCTTY)
        cls.addClassCleanup(os.close, cls.fd)
        tty.setraw(cls.fd, termios.TCSANOW)
        for i in range(3):
            os.write(cls.fd, kiss(ui("QST", "N1TST", 0xF0, b"hello %d" % i)))
        os.write(cls.fd, kiss(ui("CQ", "N2TST", 0xF0, b"hi")))
        time.sleep(1.0)

    def curl(self, path, *args):
        r = self.inns("curl", "-s", "-m", "20", "-w", "\n%{http_code}", *args, BASE + path,
                      timeout=40, check=False)
        body, _, code = r.stdout.rpartition("\n")
        return int(code or 0), body

    def api(self, name):
        code, body = self.curl("/api/" + name)
        self.assertEqual(code, 200, body)
        return json.loads(body)

    def raw(self, data, read_timeout=30):
        """Send bytes from the namespace on a fresh connection; the reply."""
        code = ("import socket,sys\n"
                "s=socket.create_connection(('%s',8080),timeout=%d)\n"
                "s.sendall(sys.stdin.buffer.read())\n"
                "out=b''\n"
                "while True:\n"
                "  d=s.recv(65536)\n"
                "  if not d: break\n"
                "  out+=d\n"
                "sys.stdout.buffer.write(out)\n") % (STN, read_timeout)
        r = subprocess.run(self.nsargv("/usr/bin/python3", "-c", code), input=data,
                           capture_output=True, timeout=read_timeout + 20)
        return r.stdout.decode("utf-8", "replace")

    def test_every_endpoint_is_json(self):
        index = self.api("")
        self.assertEqual(index["endpoints"], ["/api/" + e for e in ENDPOINTS])
        for e in ENDPOINTS:
            with self.subTest(endpoint=e):
                self.assertIsInstance(self.api(e), dict)
        code, body = self.curl("/api/nosuch")
        self.assertEqual(code, 404)
        json.loads(body)

    def test_numbers_match_the_console(self):
        st = self.st
        ifs = {i["name"]: i for i in self.api("interfaces")["interfaces"]}
        out = st.cmd("ifconfig ax0")
        m = re.search(r"sent: ip (\d+) tot (\d+).*\n.*recv: ip (\d+) tot (\d+)", out)
        self.assertIsNotNone(m, out)
        ax0 = ifs["ax0"]
        self.assertEqual([ax0["ip_sent"], ax0["sent"], ax0["ip_recv"], ax0["recv"]],
                         [int(g) for g in m.groups()])
        self.assertEqual(ax0["recv"], 4)
        self.assertEqual(ifs["tun0"]["descr"], EVIL)

        heard = self.api("heard")
        out = st.cmd("ax25 heard ax0")
        console = {c: int(n) for c, n in re.findall(r"(N\dTST)\s+\S+\s+(\d+)", out)}
        self.assertEqual({h["call"]: h["frames"] for h in heard["heard"]
                          if h["iface"] == "ax0"}, console)
        self.assertEqual(console, {"N1TST": 3, "N2TST": 1})
        self.assertEqual(heard["sources"], len(heard["heard"]))

        routes = self.api("routes")["routes"]
        out = st.cmd("route")
        lines = [l for l in out.splitlines()[2:] if re.match(r"^\S+\s+\d+\s+\S+", l)]
        self.assertEqual(len(routes), len(lines), out)
        self.assertIn("192.0.2.0/24", [r["dest"] for r in routes])

        station = self.api("station")
        self.assertEqual(station["call"], "N0KRV")
        self.assertEqual(station["hostname"], "krovstn")
        self.assertGreaterEqual(station["http_requests"], 1)
        names = [p["name"] for p in station["processes"]]
        self.assertIn("HTTP Server", names)  # the one answering this request
        self.assertEqual(len(self.api("ax25")["links"]), 0)
        self.assertEqual(self.api("sessions")["sessions"], [])
        # The TCP listing holds this very connection, like "tcp status".
        conns = self.api("tcp")["connections"]
        self.assertTrue(any(c["local"].startswith(STN + ":8080") and c["state"] == "Established"
                            for c in conns), conns)

    def test_pages_escape_outside_text(self):
        code, body = self.curl("/interfaces")
        self.assertEqual(code, 200)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", body)
        self.assertNotIn(EVIL, body)
        self.assertIn('http-equiv="refresh"', body)
        for e in ENDPOINTS:
            code, body = self.curl("/" + e)
            self.assertEqual(code, 200, e)
            self.assertLess(len(body), 30000, e)
            self.assertNotIn("<script", body)
        code, body = self.curl("/api/interfaces")
        self.assertNotIn("<", body)
        self.assertIn("\\u003cscript\\u003e", body)

    @unittest.skipUnless(shutil.which("chromium"), "needs chromium")
    def test_chromium_renders_the_pages(self):
        profile = tempfile.mkdtemp(prefix="krov-chr-")
        self.addCleanup(shutil.rmtree, profile, True)
        for e in ENDPOINTS:
            with self.subTest(page=e):
                r = self.inns(*chromium_argv(profile, "--dump-dom", BASE + "/" + e),
                              timeout=120, check=False)
                dom = r.stdout
                self.assertIn("N0KRV", dom, r.stderr[-2000:])
                self.assertIn("</h2>", dom)
                self.assertNotIn("<script", dom)
                if e == "interfaces":
                    self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", dom)
                if e == "heard":
                    self.assertIn("N1TST", dom)
        for e in ("interfaces", "heard"):
            shot = os.path.join(self.tmp, e + ".png")
            self.inns(*chromium_argv(profile, "--screenshot=" + shot, "--window-size=800,600",
                                     BASE + "/" + e), timeout=120, check=False)
            with open(shot, "rb") as fp:
                png = fp.read()
            self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"), e)
            self.assertGreater(len(png), 2000, e)
            keep = os.environ.get("KROV_SCREENSHOTS")
            if keep:
                shutil.copy(shot, keep)

    def login(self, user, password):
        jar = os.path.join(self.tmp, "jar-%s" % user)
        code, _ = self.curl("/admin/login", "-c", jar, "--data-urlencode", "user=" + user,
                            "--data-urlencode", "pass=" + password)
        return code, jar

    def test_admin_needs_login_and_token(self):
        st = self.st
        act = ("--data", "do=start&arg=finger")
        code, body = self.curl("/admin/action", *act)
        self.assertEqual(code, 403)
        self.assertEqual(self.login("op", "wrong")[0], 403)
        self.assertEqual(self.login("plain", "secret")[0], 403)  # not a sysop
        code, jar = self.login("op", "goodpass")
        self.assertEqual(code, 303)
        code, page = self.curl("/admin", "-b", jar)
        token = re.search(r'name="token" value="([0-9a-f]{32})"', page).group(1)
        # The cookie alone (what a cross-site form would send) is refused.
        code, body = self.curl("/admin/action", "-b", jar, *act)
        self.assertEqual(code, 403)
        code, body = self.curl("/admin/action", "-b", jar, "--data", "token=" + "0" * 32 +
                               "&do=start&arg=finger")
        self.assertEqual(code, 403)
        # The token alone, without the login, is refused too.
        code, body = self.curl("/admin/action", "--data", "token=%s&do=start&arg=finger" % token)
        self.assertEqual(code, 403)
        self.assertNotIn("finger", st.cmd("remark x"))
        code, body = self.curl("/admin/action", "-b", jar, "--data",
                               "token=%s&do=start&arg=finger" % token)
        self.assertEqual(code, 200)
        self.assertIn("start finger: done", body)
        code, body = self.curl("/admin/action", "-b", jar, "--data",
                               "token=%s&do=stop&arg=finger" % token)
        self.assertIn("stop finger: done", body)
        st.cmd("start http 8080 admin off")
        try:
            code, body = self.curl("/admin/action", "-b", jar, "--data",
                                   "token=%s&do=start&arg=finger" % token)
            self.assertEqual(code, 403)
        finally:
            st.cmd("start http 8080 admin on")

    def test_bad_requests(self):
        cases = [
            (b"GARBAGE\r\n\r\n", "400 Bad Request"),
            (b"GET / HTTP/2.0\r\n\r\n", "505 "),
            (b"DELETE / HTTP/1.1\r\n\r\n", "501 "),
            (b"GET /%00 HTTP/1.1\r\n\r\n", "400 "),
            (b"GET /" + b"a" * 2000 + b" HTTP/1.1\r\n\r\n", "414 "),
            (b"GET / HTTP/1.1\r\n" + b"X-Pad: " + b"b" * 900 + b"\r\n" * 1 + b"\r\n", "200 OK"),
            (b"GET / HTTP/1.1\r\n" + (b"X-Pad: " + b"b" * 900 + b"\r\n") * 6 + b"\r\n", "431 "),
            (b"POST /admin/login HTTP/1.1\r\nContent-Length: 999999\r\n\r\n", "413 "),
            (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "501 "),
        ]
        for data, want in cases:
            with self.subTest(request=data[:40]):
                self.assertIn("HTTP/1.1 " + want, self.raw(data))
        self.st.cmd("start http timeout 2")
        try:
            t0 = time.monotonic()
            out = self.raw(b"GET / HTTP/1.1\r\n", read_timeout=30)
            self.assertIn("HTTP/1.1 408 ", out)
        finally:
            self.st.cmd("start http timeout 20")
        station = self.api("station")
        self.assertGreaterEqual(station["http_bad"], len(cases))
        # A bad setting is refused and changes nothing.
        self.assertIn("http: bad setting timeout 0", self.st.cmd("start http timeout 0"))

    def test_client_cap(self):
        st = self.st
        st.cmd("start http maxclients 1")
        try:
            # One idle connection holds the only slot; the next is told busy.
            holder = self.py("import socket,time\n"
                             "s=socket.create_connection(('%s',8080))\n"
                             "s.send(b'GET / HTTP/1.1\\r\\n')\n"
                             "time.sleep(4)\n" % STN)
            self.addCleanup(lambda: holder.poll() is None and (holder.kill(), holder.wait(10)))
            time.sleep(1.0)
            self.assertIn("HTTP/1.1 503 ", self.raw(b"GET / HTTP/1.1\r\n\r\n"))
            holder.wait(20)
            self.assertGreaterEqual(self.api("station")["http_busy"], 1)
        finally:
            st.cmd("start http maxclients 32")


if __name__ == "__main__":
    unittest.main()
