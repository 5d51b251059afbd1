"""The APRS server's TCP services over a TUN device inside the test's own
namespace (host 192.0.2.1 and 192.0.2.3, the station 192.0.2.2).

`aprs internal` points the gateway's internal ports at the host, so what
the station hands the gateway (UDP 93) and what it would put on the radio
(UDP 16161) arrive as datagrams the test reads byte for byte.

- The client feed on 44825: a configured client logs in (logged, with its
  software), gets keepalives, and its lines reach the gateway only with the
  passcode of its user name; a wrong passcode makes it receive-only; a
  login without "vers", the user EMAIL or the gateway's own call are
  refused; an address not in the list is closed at once; a second session
  of a client closes both. Dire Wolf and aprx log in as real clients.
- The status page on 14501: curl -si gets a Content-Length equal to the
  body, a request sent in pieces gets the whole page, a HEAD only the
  headers, and the page escapes a client's user name.
- The web message center on 45845 (with curl and a raw client): the allowed
  address sends a message with the form's token, which goes out once; a
  replayed or missing token, a bad addressee, control characters and an
  address not in ip45845 send nothing; "<script>" in a stored message
  shows escaped; max lines outside 1-7 become 7. Headless Chromium
  (through chromium-driver) sends a message with the form and the DOM shows
  the "<script>" text as text.
- `aprsc` at the console: the transcript of a session, a 70-character
  message cut to 67 with an id, "?APRST" without one.
Needs root, /dev/net/tun, iproute2 and curl; direwolf, aprx and
chromium-driver for their parts."""

import ast
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

from krovtest import PROMPT
from tunnet import HOST, STN, TunStationClassTest, tun_startup

OTHER = "192.0.2.3"  # a second host address, not a configured client


def passcode(call):
    """The APRS-IS passcode of call (its SSID ignored)."""
    call = call.upper().split("-")[0]
    h = 0x73E2
    for i in range(0, len(call), 2):
        h ^= ord(call[i]) << 8
        if i + 1 < len(call):
            h ^= ord(call[i + 1])
    return h & 0x7FFF


CLIENT = r"""
import socket, sys, time
src, port, lines, wait = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
s = socket.socket()
s.bind((src, 0))
s.settimeout(wait + 5)
s.connect(("%s", port))
for l in lines.split("|") if lines else []:
    s.sendall(l.encode() + b"\r\n")
    time.sleep(0.2)
out = b""
end = time.time() + wait
try:
    while time.time() < end:
        s.settimeout(max(0.1, end - time.time()))
        try:
            d = s.recv(4096)
        except socket.timeout:
            break
        if not d:
            out += b"<EOF>"
            break
        out += d
except ConnectionResetError:
    out += b"<RST>"
sys.stdout.write(repr(out))
""" % STN

UDPSINK = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("%s", int(sys.argv[1])))
s.settimeout(0.5)
print("bound", flush=True)
end = time.time() + float(sys.argv[2])
while time.time() < end:
    try:
        d, a = s.recvfrom(2048)
    except socket.timeout:
        continue
    print(repr(d), flush=True)
""" % HOST


@unittest.skipUnless(shutil.which("curl"), "needs curl")
class AprsServicesTest(TunStationClassTest):
    NS_PREFIX = "krov-aps"
    STARTUP = tun_startup(
        "aprs logon N0KRV",
        "aprs internal %s" % HOST,
        "aprs hsize 50",
        "aprs log aprs.log",
        "aprs client add %s 3" % HOST,
        "aprs client add 198.51.100.7 0",
        "aprs calls ip45845 %s" % HOST,
        "aprs contact t <b>sysop</b>",
        "ax25 mycall N0KRV",
        "start telnet",
        "start aprs 14501",
        "start aprs 44825",
        "start aprs 45845")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.inns("ip", "addr", "add", OTHER + "/24", "dev", "tun0")
        cls.st.write("ftpusers", "n1tst secret /public 0x10\nn2tst plain /public 0\n"
                                 "n0krv sys /public 0x7f\n")
        os.makedirs(cls.st.path("spool/mail"), exist_ok=True)
        time.sleep(0.5)

    # -- helpers --
    def client(self, lines, wait, src=HOST, port=44825):
        """A raw TCP client from src: sends lines (each CR LF, a little
        apart), reads for wait seconds; what it got ("<EOF>" at the end
        when the station closed)."""
        r = self.inns("/usr/bin/python3", "-c", CLIENT, src, str(port), "|".join(lines),
                      str(wait), timeout=wait + 30, check=False)
        return self.took(r.stdout)

    @staticmethod
    def took(text):
        """A client's output (the repr of its bytes) as text."""
        return ast.literal_eval(text).decode("latin-1") if text.startswith("b") else text

    def raw(self, *argv, data=None):
        """argv in the namespace; its output as bytes, unaltered."""
        return subprocess.run(self.nsargv(*argv), input=data, capture_output=True,
                              timeout=60).stdout

    def client_bg(self, lines, wait, src=HOST):
        return self.py(CLIENT, src, "44825", "|".join(lines), str(wait))

    def udpsink(self, port, seconds):
        """A UDP reader on the host's port; returns the process once bound.
        Its output: one repr(bytes) per datagram."""
        p = self.py(UDPSINK, str(port), str(seconds))
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait(10)))
        self.assertEqual(p.stdout.readline().strip(), "bound")
        return p

    @staticmethod
    def datagrams(p):
        out, _ = p.communicate(timeout=60)
        return [eval(l) for l in out.splitlines() if l.startswith("b")]

    def log(self):
        return self.st.read("aprs.log")

    def wait_log(self, pattern, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = re.search(pattern, self.log())
            if m:
                return m
            time.sleep(0.2)
        self.fail("no %r in the APRS log:\n%s" % (pattern, self.log()[-3000:]))

    def curl(self, path, *args, port=45845, src=HOST):
        r = self.inns("curl", "-s", "-m", "20", "--interface", src, "-w", "\n%{http_code}",
                      *args, "http://%s:%d%s" % (STN, port, path), timeout=40, check=False)
        body, _, code = r.stdout.rpartition("\n")
        return int(code or 0), body

    # -- the client feed --
    def test_feed_login_keepalive_and_gating(self):
        sink = self.udpsink(93, 14)
        login = "user N1TST-5 pass %d vers pytest 1.0 filter r/1/2/3" % passcode("N1TST")
        out = self.client([login, "N1TST-5>APRS,TCPIP*:>hello from a client"], 8)
        # Keepalives every 3 s, whole CR LF lines.
        keep = out.count("N0KRV>DOD116:>keepalive\r\n")
        self.assertGreaterEqual(keep, 2, out)
        self.assertNotIn("<EOF>", out)
        got = self.datagrams(sink)
        self.assertIn(b"N1TST-5>APRS,TCPIP*:>hello from a client\n", got)
        log = self.wait_log(r"Software \[pytest 1\.0\]").string
        self.assertIn("User [N1TST-5] logging in", log)
        self.assertIn("keepalive set for 3 seconds", log)
        self.assertNotIn(str(passcode("N1TST")), log)  # never logged
        status = self.st.cmd("aprs status")
        self.assertRegex(status, r"N1TST-5\s+192\.0\.2\.1\s+14825")

    def test_feed_wrong_passcode_receives_only(self):
        sink = self.udpsink(93, 8)
        out = self.client(["user N1TST pass 12345 vers pytest 1.0", "N1TST>APRS:>should not pass"], 4)
        self.assertIn("keepalive", out)
        self.assertEqual([d for d in self.datagrams(sink) if b"should not pass" in d], [])
        self.wait_log(r"User \[N1TST\] not verified, receive only")

    def test_feed_refusals(self):
        cases = [
            (["N1TST>APRS:>no login"], r"No user authentication"),
            (["user N1TST pass %d" % passcode("N1TST")], r"software not specified"),
            (["user EMAIL pass %d vers x 1" % passcode("EMAIL")], r"user name refused"),
            (["user N0KRV pass %d vers x 1" % passcode("N0KRV")], r"user name refused"),
            (["user <b>x</b> pass 1 vers x 1"], r"user name refused"),
        ]
        for lines, why in cases:
            with self.subTest(lines=lines):
                before = self.log().count(why)
                out = self.client(lines, 5)
                self.assertTrue(out.endswith("<EOF>") or out.endswith("<RST>"), out)
                self.assertNotIn("keepalive", out)
                self.assertGreater(self.log().count(why), before)

    def test_feed_address_not_in_list_closed_at_once(self):
        t0 = time.monotonic()
        out = self.client([], 10, src=OTHER)
        self.assertTrue(out.endswith("<EOF>") or out.endswith("<RST>"), out)
        self.assertLess(time.monotonic() - t0, 9)  # long before the read gave up
        self.wait_log(r"%s:\d+ - disconnect, not a configured client" % re.escape(OTHER))

    def test_feed_duplicate_session_closes_both(self):
        login = "user N1TST pass %d vers pytest 1.0" % passcode("N1TST")
        first = self.client_bg([login], 8)
        self.wait_log(r"User \[N1TST\] logging in")
        time.sleep(0.5)
        second = self.client([login], 4)
        out1 = self.took(first.communicate(timeout=40)[0])
        self.assertTrue(out1.endswith("<EOF>") or out1.endswith("<RST>"), out1)
        self.assertTrue(second.endswith("<EOF>") or second.endswith("<RST>"), second)
        self.wait_log(r"disconnect, old session being terminated")
        # Both ended: the slot is free again for a new session.
        time.sleep(1)
        again = self.client([login], 4)
        self.assertIn("keepalive", again)

    # -- the status page --
    def test_status_page_content_length(self):
        raw = self.raw("curl", "-si", "-m", "20", "http://%s:14501/" % STN)
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        clen = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        self.assertEqual(clen, len(body))
        self.assertIn(b"Server: LUMaprs 1.16+", head)
        self.assertIn(b"APRS Server & Internet Gateway - BRELIK-LUMaprs 1.16+", body)
        self.assertIn(b"<td>n0krv</td>", body)
        self.assertIn(b"&lt;b&gt;sysop&lt;/b&gt;", body)
        self.assertIn(b"Client Connections", body)
        self.assertIn(b"<a href=\"http://198.51.100.7:14501\">198.51.100.7</a>", body)
        self.assertTrue(body.endswith(b"</center></html>\r\n"))

    def test_status_page_slow_client_and_head(self):
        code = ("import socket,time\n"
                "s=socket.create_connection(('%s',14501),timeout=30)\n"
                "for part in (b'GET / HT', b'TP/1.1\\r\\nHo', b'st: x\\r\\n', b'\\r\\n'):\n"
                "  s.send(part); time.sleep(0.7)\n"
                "out=b''\n"
                "while True:\n"
                "  d=s.recv(65536)\n"
                "  if not d: break\n"
                "  out+=d\n"
                "import sys; sys.stdout.buffer.write(out)\n") % STN
        out = self.raw("/usr/bin/python3", "-c", code)
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), out[:200])
        self.assertEqual(int(re.search(rb"Content-Length: (\d+)", head).group(1)), len(body))
        self.assertTrue(body.endswith(b"</center></html>\r\n"))
        r = self.inns("curl", "-sI", "-m", "20", "http://%s:14501/" % STN, timeout=40)
        self.assertIn("Content-Length:", r.stdout)

    # -- the web message center --
    def page_token(self, body):
        m = re.search(r'name="Tok" value="([0-9a-f]{32})"', body)
        self.assertIsNotNone(m, body)
        return m.group(1)

    def set_options(self, maxlines=9):
        """Options through the options page's form: RF, ids on."""
        code, body = self.curl("/msg.cmd?Cmd.ChangeOptions=Change+Options")
        self.assertEqual(code, 200)
        tok = self.page_token(body)
        code, body = self.curl("/msg.cmd?Tok=%s&Opt.Refresh=30&Opt.MaxLines=%d&Opt.MsgIds=yes"
                               "&Opt.Destiny=rf" % (tok, maxlines))
        self.assertIn("refresh 30 seconds", body)

    def test_web_center_send_with_token(self):
        self.set_options()
        code, body = self.curl("/msg.cmd?Cmd.ReadyToSend=Send+a+Message")
        self.assertIn("waiting for user to send message", body)
        tok = self.page_token(body)
        sink = self.udpsink(16161, 6)
        send = "/msg.cmd?Tok=%s&Msg.To=n1tst&Msg.Data=%%3Cscript%%3Ealert(1)%%3C%%2Fscript%%3E+hi" \
               "&Cmd.Send=Send+the+Message" % tok
        code, body = self.curl(send)
        self.assertIn("Message sent to N1TST.", body)
        # The same request again (a replayed token) sends nothing.
        code, body = self.curl(send)
        self.assertIn("Refused", body)
        got = self.datagrams(sink)
        sent = [d for d in got if b"alert(1)" in d]
        self.assertEqual(len(sent), 1, got)
        m = re.fullmatch(rb":N1TST    :<script>alert\(1\)</script> hi\{(\d+)", sent[0])
        self.assertIsNotNone(m, sent[0])
        msgid = m.group(1).decode()
        rec = self.st.read("msgdb/msgdb.U%s.txt" % msgid)
        self.assertRegex(rec, r"^\d+ N0KRV N1TST %s <script>alert\(1\)</script> hi\n$" % msgid)
        code, body = self.curl("/")
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt; hi", body)
        self.assertNotIn("<script>", body)
        # Max lines 9 became 7: at most seven message rows.
        self.assertLessEqual(body.count("<tr><td>"), 7)

    def test_web_center_refusals(self):
        code, body = self.curl("/msg.cmd?Cmd.ReadyToSend=x")
        tok = self.page_token(body)
        sink = self.udpsink(16161, 8)
        bad = [
            "Tok=%s&Msg.To=N1TST&Msg.Data=a%%0Db&Cmd.Send=x" % tok,          # control character
            "Tok=%s&Msg.To=N1TST&Msg.Data=a%%7Cb&Cmd.Send=x" % tok,          # "|"
            "Tok=%s&Msg.To=%%3Cb%%3E&Msg.Data=hello&Cmd.Send=x" % tok,       # not a callsign
            "Msg.To=N1TST&Msg.Data=no+token&Cmd.Send=x",                     # no token
            "Tok=%s&Msg.To=N1TST&Msg.Data=forged&Cmd.Send=x" % ("0" * 32),   # a made-up one
        ]
        for q in bad:
            with self.subTest(q=q):
                code, body = self.curl("/msg.cmd?" + q)
                self.assertEqual(code, 200)
                self.assertRegex(body, r"Not sent|Refused")
        # An address not in ip45845: the buttons are disabled, a hand-made
        # Send does nothing.
        code, body = self.curl("/", src=OTHER)
        self.assertIn('value="Send a Message" disabled>', body)
        code, body = self.curl("/msg.cmd?Cmd.ReadyToSend=x")
        tok = self.page_token(body)
        code, body = self.curl("/msg.cmd?Tok=%s&Msg.To=N1TST&Msg.Data=from+outside&Cmd.Send=x" % tok,
                               src=OTHER)
        self.assertEqual(code, 200)
        self.assertEqual(self.datagrams(sink), [])
        code, body = self.curl("/", src=HOST)
        self.assertIn('value="Send a Message">', body)

    def test_web_center_bad_requests(self):
        code = ("import socket,sys\n"
                "s=socket.create_connection(('%s',45845),timeout=30)\n"
                "s.sendall(sys.stdin.buffer.read())\n"
                "out=b''\n"
                "while True:\n"
                "  d=s.recv(65536)\n"
                "  if not d: break\n"
                "  out+=d\n"
                "sys.stdout.buffer.write(out)\n") % STN
        for data, want in [(b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\n\r\n", "HTTP/1.1 431 "),
                           (b"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabcdefghi", "HTTP/1.1 200 OK")]:
            out = self.raw("/usr/bin/python3", "-c", code, data=data)
            self.assertIn(want, out.decode("latin-1")[:100])

    @unittest.skipUnless(shutil.which("chromedriver") and shutil.which("chromium"),
                         "needs chromium and chromium-driver")
    def test_chromium_sends_through_the_form(self):
        self.set_options(7)
        port = 9515
        drv = subprocess.Popen(self.nsargv("chromedriver", "--port=%d" % port),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (drv.terminate(), drv.wait(10)))
        profile = tempfile.mkdtemp(prefix="krov-chr-")
        self.addCleanup(shutil.rmtree, profile, True)
        sink = self.udpsink(16161, 90)
        # WebDriver over plain HTTP from inside the namespace.
        code = r"""
import json, sys, time, urllib.request
base = "http://127.0.0.1:%d"
def call(method, path, body=None):
    req = urllib.request.Request(base + path, method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.load(r)["value"]
for _ in range(100):
    try:
        call("GET", "/status"); break
    except Exception:
        time.sleep(0.1)
caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {"binary": "/usr/bin/chromium",
        "args": ["--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=%s"]}}}}
sid = call("POST", "/session", caps)["sessionId"]
S = "/session/" + sid
def find(css):
    e = call("POST", S + "/element", {"using": "css selector", "value": css})
    return list(e.values())[0]
try:
    call("POST", S + "/url", {"url": "http://%s:45845/"})
    call("POST", S + "/element/%%s/click" %% find("input[name='Cmd.ReadyToSend']"), {})
    to = find("input[name='Msg.To']")
    call("POST", S + "/element/%%s/clear" %% to, {})
    call("POST", S + "/element/%%s/value" %% to, {"text": "N1TST"})
    call("POST", S + "/element/%%s/value" %% find("input[name='Msg.Data']"),
         {"text": "<script>alert(2)</script> from chromium"})
    call("POST", S + "/element/%%s/click" %% find("input[name='Cmd.Send']"), {})
    out = call("POST", S + "/execute/sync", {"script":
        "return [document.body.innerText, document.querySelectorAll('script').length,"
        " document.title]", "args": []})
    print(json.dumps(out))
finally:
    call("DELETE", S)
""" % (port, profile, STN)
        r = self.inns("/usr/bin/python3", "-c", code, timeout=180, check=False)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        text, scripts, title = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertIn("Message sent to N1TST.", text)
        self.assertIn("<script>alert(2)</script> from chromium", text)  # shown as text
        self.assertEqual(scripts, 0)
        self.assertIn("Messaging Center - refresh 30 seconds", title)
        sink.kill()
        out, _ = sink.communicate(timeout=30)
        got = [ast.literal_eval(l) for l in out.splitlines() if l.startswith("b")]
        self.assertTrue(any(re.fullmatch(rb":N1TST    :<script>alert\(2\)</script> from chromium\{\d+", d)
                            for d in got), got)

    # -- aprsc --
    def mailbox(self, user, password, steps):
        """A telnet caller of the mailbox: logs in, then steps of ("send",
        text) and ("expect", text); all it received."""
        code = r"""
import json, socket, sys, time
s = socket.create_connection((sys.argv[1], 23), timeout=30)
s.settimeout(0.5)
got = b""
def until(want, limit=20):
    global got
    end = time.monotonic() + limit
    while want.encode() not in got.replace(b"\r\n", b"\n") and time.monotonic() < end:
        try:
            b = s.recv(4096)
        except socket.timeout:
            continue
        if not b:
            break
        got += b
for kind, text in json.loads(sys.argv[2]):
    if kind == "send":
        s.sendall(text.encode() + b"\r\n")
    else:
        until(text)
        got = got.replace(b"\r\n", b"\n")
sys.stdout.write(repr(got))
"""
        steps = [("expect", "login: "), ("send", user), ("expect", "Password: "), ("send", password),
                 ("expect", ">\n")] + steps
        r = self.inns("/usr/bin/python3", "-c", code, STN, json.dumps(steps), timeout=120)
        return self.took(r.stdout).replace("\r\n", "\n")

    def test_aprsc_from_the_mailbox(self):
        self.st.cmd("aprs flags -bconlyifhrd")
        self.addCleanup(self.st.cmd, "aprs flags +bconlyifhrd")
        sink = self.udpsink(16161, 15)
        out = self.mailbox("n1tst", "secret", [
            ("send", "aprsc"), ("expect", "use '/f' to toggle to APRS IS.\n"),
            ("send", "/r n2tst"), ("expect", "Recipient is now N2TST - not heard on any port.\n"),
            ("send", "hello from the mailbox"), ("expect", "* sending with msgid"),
            ("send", "/q"), ("expect", "73!\n"), ("expect", ">\n"), ("send", "b"), ("expect", "Thank you")])
        self.assertIn("Welcome to the LUMaprs 1.16+ Message Center. Use '/h' for help.\n", out)
        msgid = re.search(r"\* sending with msgid (\d+) \*\n", out).group(1)
        self.assertIn("73!\n", out)
        got = self.datagrams(sink)
        # On behalf of the user: the third-party form.
        self.assertIn(("}N1TST>DOD116::N2TST    :hello from the mailbox{%s" % msgid).encode(), got)
        self.assertRegex(self.st.read(self.logfile()), r"N1TST using APRS msg center")
        out = self.mailbox("n2tst", "plain", [("send", "aprsc"), ("expect", "denied.\n"), ("send", "b"),
                                              ("expect", "Thank you")])
        self.assertIn("Permission denied.\n", out)
        out = self.mailbox("n0krv", "sys", [("send", "aprsc"), ("expect", "console.\n"), ("send", "b"),
                                            ("expect", "Thank you")])
        self.assertIn("System callsign detected. Please use the PRUX console.\n", out)

    def logfile(self):
        logs = sorted(os.listdir(self.st.path("logs")))
        return os.path.join("logs", logs[-1])

    def test_aprsc_console_transcript(self):
        st = self.st
        st.cmd("aprs flags -bconlyifhrd")
        sink = self.udpsink(16161, 10)
        st.send("aprsc")
        st.expect(r"The Internet System is OFFLINE - Only RF messaging is available\.\n")
        st.expect(r"Welcome to the LUMaprs 1\.16\+ Message Center\. Use '/h' for help\.\n")
        st.expect(r"Messages will go out RF - use '/f' to toggle to APRS IS\.\n")
        st.send("hello")
        st.expect(r"You didn't set the msg recipient - use '/r callsign'\.\n")
        st.send("/r n1tst-<")
        st.expect(r"Invalid callsign, try it again\.\n")
        st.send("/r n1tst-7")
        st.expect(r"Recipient is now N1TST-7 - not heard on any port\.\n")
        st.send("/x")
        st.expect(r"Huh \?\n")
        text = "".join(chr(ord("a") + i % 26) for i in range(70))
        st.send(text)
        st.expect(r"\* warning - msg cutoff at 67 \(max\) characters\n")
        m = st.expect(r"\* sending with msgid (\d+) \*\n")
        msgid = m.group(1)
        st.send("/p")
        st.send("/n")
        st.expect(r"Msg ids are now off\.\n")
        st.send("no id")
        st.send("/q")
        st.expect(r"73!\n")
        got = self.datagrams(sink)
        self.assertIn((":N1TST-7  :%s{%s" % (text[:67], msgid)).encode(), got)
        self.assertIn(b":N1TST-7  :?APRST", got)
        self.assertIn(b":N1TST-7  :no id", got)
        st.cmd("aprs flags +bconlyifhrd")
        # A second one can start once the first has ended.
        st.send("aprsc")
        st.expect("Welcome to the")
        st.send("/q")
        st.expect(r"73!\n")


if __name__ == "__main__":
    unittest.main()
