"""The POP3 server and the popmail client on the real station, on a TUN
device inside a namespace of the test's own (host 192.0.2.1, station
192.0.2.2).

Server: Python's poplib walks USER/PASS, STAT, LIST, RETR, TOP, DELE, RSET
and QUIT against areas built by the test; DELE + RSET + QUIT leaves the
area byte for byte (and inode) as it was, DELE + QUIT removes exactly those
messages; the area lock exists from PASS to the end; three bad passwords
close the session; crypt(3) hashes in the users file work; curl lists and
retrieves; mail delivered while a session holds the area waits and is
kept beside the session's changes.

Client: popmail against a POP3 server written here in Python, which
records the commands: every message is stored in the local area before its
DELE, QUIT comes last, a server that drops the connection before QUIT
keeps every message (nothing is lost, nothing is removed unseen), and a
poll outside its time window only restarts the timer."""

import os
import poplib
import re
import shutil
import socket
import subprocess
import textwrap
import time
import unittest

from tunnet import HOST, STN, TunStationClassTest, tun_startup
import mailspool

SPOOL = os.path.join("spool", "mail")
try:
    import crypt as _crypt  # deprecated, still in Debian 12's Python
    HASH = _crypt.crypt("hashed", "$6$krovsalt$")
except Exception:  # pragma: no cover
    HASH = None

# A poplib client run in the namespace: each step is (command, args...);
# prints one line per step with the reply (and retrieved lines joined by |).
POPLIB = textwrap.dedent("""\
    import poplib, sys, ast
    host, user, pw, steps = sys.argv[1], sys.argv[2], sys.argv[3], ast.literal_eval(sys.argv[4])
    p = poplib.POP3(host, 110, timeout=30)
    print("banner", p.getwelcome().decode())
    try:
        p.user(user)
        print("pass", p.pass_(pw).decode())
    except poplib.error_proto as e:
        print("err", e)
        sys.exit(0)
    for step in steps:
        name, args = step[0], step[1:]
        try:
            if name == "lock":
                import os
                print("lock", os.path.exists(args[0]))
                continue
            r = getattr(p, name)(*args)
            if isinstance(r, tuple) and len(r) == 3:
                print(name, r[0].decode(), "|".join(l.decode("latin-1") for l in r[1]))
            elif isinstance(r, tuple):
                print(name, r)
            else:
                print(name, r.decode() if isinstance(r, bytes) else r)
        except poplib.error_proto as e:
            print("err", e)
""")


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def logs(st):
    return "".join(read(st.path("logs/" + n)) for n in os.listdir(st.path("logs")))


def msg(n, body=""):
    return mailspool.message(n, time.localtime(1766620800 + n * 60), to="fred") + body


class Pop3ServerTest(TunStationClassTest):
    STARTUP = tun_startup("start pop3")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        lines = ["# name:password:comment", "fred:secret:Fred", "bob:other:Bob",
                 "../etc:secret:bad name"]
        if HASH:
            lines.append("hashed:%s:crypt" % HASH)
        cls.st.write("popusers", "".join(l + "\n" for l in lines))

    def area(self, name, text):
        base = self.st.path(os.path.join(SPOOL, name))
        os.makedirs(os.path.dirname(base), exist_ok=True)
        for ext in (".ind", ".lck"):
            if os.path.exists(base + ext):
                os.unlink(base + ext)
        with open(base + ".txt", "w") as f:
            f.write(text)
        return base

    def pop(self, user, pw, steps):
        p = self.py(POPLIB, STN, user, pw, repr(steps))
        out, _ = p.communicate(timeout=120)
        return out.splitlines()

    def test_session_listing_retrieval_and_rset(self):
        dotted = msg(2)[:-1] + ".\n..two\n.x\n\n"
        base = self.area("fred", msg(1) + dotted + msg(3))
        sizes = [len(msg(1)), len(dotted), len(msg(3))]
        out = self.pop("fred", "secret", [
            ("stat",), ("list",), ("list", 2), ("retr", 2), ("top", 1, 1), ("dele", 2),
            ("stat",), ("retr", 2), ("list", 9), ("lock", base + ".lck"), ("rset",), ("quit",)])
        self.assertRegex(out[0], r"^banner \+OK krovstn POP3 V11\.95 ready$")
        self.assertEqual(out[1], "pass +OK you have 3 messages")
        self.assertEqual(out[2], "stat (3, %d)" % sum(sizes))
        self.assertEqual(out[3], "list +OK 3 messages (%d octets) %s" % (
            sum(sizes), "|".join("%d %d" % (i + 1, s) for i, s in enumerate(sizes))))
        self.assertEqual(out[4], "list +OK 2 %d" % sizes[1])
        retr = out[5].split(" ", 4)
        self.assertEqual(retr[1:4], ["+OK", "%d" % sizes[1], "octets"])
        lines = retr[4].split("|")
        # poplib removes the stuffing: the body arrives as stored, no envelope.
        self.assertEqual(lines[0], "Received: from host by n0krv (KROV2.0) with SMTP")
        self.assertIn(".|..two|.x", retr[4])
        self.assertNotIn("From n0abc@host", retr[4])
        top = out[6].split(" ", 2)
        self.assertEqual(top[1], "+OK")
        self.assertTrue(top[2].endswith("Message-Id: <1@host>||Line 0 of message 1."), top[2])
        self.assertEqual(out[7], "dele +OK message 2 deleted")
        self.assertEqual(out[8], "stat (2, %d)" % (sizes[0] + sizes[2]))
        self.assertEqual(out[9], "err b'-ERR non-existent or deleted message'")
        self.assertEqual(out[10], "err b'-ERR non-existent or deleted message'")
        self.assertEqual(out[11], "lock True")
        self.assertEqual(out[12], "rset +OK 3 messages (%d octets)" % sum(sizes))
        self.assertEqual(out[13], "quit +OK Bye, bye-bye, bye now, goodbye")
        # RSET before QUIT: not one byte changed, not even rewritten.
        st = os.stat(base + ".txt")
        self.assertEqual(read(base + ".txt"), msg(1) + dotted + msg(3))
        self.assertEqual(mailspool.check_area(self.st.path(SPOOL), "fred"), [1, 2, 3])
        self.assertFalse(os.path.exists(base + ".lck"))
        out = self.pop("fred", "secret", [("dele", 1), ("dele", 3), ("quit",)])
        self.assertEqual(out[-1], "quit +OK Bye, bye-bye, bye now, goodbye")
        self.assertEqual(mailspool.check_area(self.st.path(SPOOL), "fred"), [2])
        self.assertEqual(read(base + ".txt"), dotted)
        self.assertNotEqual(os.stat(base + ".txt").st_ino, st.st_ino)
        # Deleting the last message removes the area.
        out = self.pop("fred", "secret", [("dele", 1), ("quit",)])
        self.assertEqual(mailspool.check_area(self.st.path(SPOOL), "fred"), [])

    def test_dots_on_the_wire_and_session_end_without_quit(self):
        base = self.area("bob", msg(5)[:-1] + ".\n.\n")
        with self.raw() as s:
            f = s.makefile("rb")
            f.readline()
            for line in (b"USER bob", b"PASS other", b"RETR 1", b"DELE 1"):
                s.sendall(line + b"\r\n")
            self.assertEqual(f.readline(), b"+OK user\r\n")
            self.assertEqual(f.readline(), b"+OK you have 1 messages\r\n")
            self.assertEqual(f.readline(), b"+OK %d octets\r\n" % (len(msg(5)) + 3))
            body = []
            while True:
                line = f.readline()
                if line == b".\r\n" or not line:
                    break
                body.append(line)
            self.assertEqual(body[-2:], [b"..\r\n", b"..\r\n"])
            self.assertEqual(f.readline(), b"+OK message 1 deleted\r\n")
            f.close()
        # The connection ended without QUIT: nothing removed, lock released.
        deadline = time.monotonic() + 20
        while os.path.exists(base + ".lck") and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertFalse(os.path.exists(base + ".lck"))
        self.assertEqual(mailspool.check_area(self.st.path(SPOOL), "bob"), [5])

    def test_delivery_during_a_session_is_kept(self):
        base = self.area("carl", msg(11) + msg(12))
        self.st.write("popusers", read(self.st.path("popusers")) + "carl:c4rl:\n")
        os.makedirs(self.st.path("spool/mqueue"), exist_ok=True)
        with self.raw() as s:
            f = s.makefile("rb")
            f.readline()
            for line in (b"USER carl", b"PASS c4rl", b"DELE 1"):
                s.sendall(line + b"\r\n")
                f.readline()
            self.assertTrue(os.path.exists(base + ".lck"))
            # New mail while the area is locked waits; nothing is lost.
            self.st.cmd('mailmsg carl@krovstn "while locked" "arrived during POP3"')
            self.st.cmd("smtp kick")
            time.sleep(2)
            s.sendall(b"QUIT\r\n")
            self.assertEqual(f.readline(), b"+OK Bye, bye-bye, bye now, goodbye\r\n")
            f.close()
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and "arrived during POP3" not in read(base + ".txt"):
            self.st.cmd("smtp kick")
            time.sleep(1)
        text = read(base + ".txt")
        self.assertIn("arrived during POP3", text)
        self.assertNotIn("Subject: message 11\n", text)
        self.assertIn("Subject: message 12\n", text)
        ids = mailspool.check_area(self.st.path(SPOOL), "carl")
        self.assertEqual(len(ids), 2)
        self.assertEqual(ids[0], 12)

    def raw(self):
        """A plain TCP connection to the station's port 110 from the
        namespace, through a socat relay on a local socket."""
        sock = os.path.join(self.tmp, "pop-%d.sock" % time.monotonic_ns())
        relay = subprocess.Popen(self.nsargv("socat", "UNIX-LISTEN:%s" % sock,
                                             "TCP:%s:110" % STN))
        self.addCleanup(lambda: relay.poll() is None and (relay.kill(), relay.wait(10)))
        deadline = time.monotonic() + 10
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.05)
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(30)
        s.connect(sock)
        return s

    def test_authorisation_errors_and_three_failures(self):
        self.area("fred", msg(1))
        with self.raw() as s:
            f = s.makefile("rb")
            f.readline()
            replies = []
            for line in (b"PASS secret", b"STAT", b"USER fred", b"PASS wrong", b"PASS wrong"):
                s.sendall(line + b"\r\n")
                replies.append(f.readline())
            self.assertEqual(replies, [b"-ERR Access DENIED!!\r\n",
                                       b"-ERR (AUTH) expected USER, PASS or QUIT\r\n",
                                       b"+OK user\r\n", b"-ERR Access DENIED!!\r\n",
                                       b"-ERR Access DENIED!!\r\n"])
            # The third failure closes the session.
            self.assertEqual(f.readline(), b"")
            f.close()
        # A name listed in the users file that would leave the spool is refused.
        out = self.pop("../etc", "secret", [("stat",)])
        self.assertEqual(out[1], "err b'-ERR Access DENIED!!'")
        log = logs(self.st)
        self.assertIn("POP3 access DENIED to fred", log)
        self.assertNotIn("wrong", log)

    @unittest.skipUnless(HASH, "needs Python's crypt module")
    def test_crypt_password(self):
        self.area("hashed", msg(7))
        self.assertEqual(self.pop("hashed", "hashed", [("quit",)])[1], "pass +OK you have 1 messages")
        self.assertEqual(self.pop("hashed", HASH, [])[1], "err b'-ERR Access DENIED!!'")

    def test_curl_lists_and_retrieves(self):
        self.area("fred", msg(1) + msg(2))
        r = self.inns("curl", "-sS", "--max-time", "60", "-u", "fred:secret", "pop3://%s/" % STN)
        self.assertEqual(r.stdout.replace("\r", ""), "1 %d\n2 %d\n" % (len(msg(1)), len(msg(2))))
        r = self.inns("curl", "-sS", "--max-time", "60", "-u", "fred:secret", "pop3://%s/2" % STN)
        text = r.stdout.replace("\r", "")
        self.assertTrue(text.startswith("Received: from host"), text)
        self.assertIn("Subject: message 2\n", text)
        self.assertIn("\n>From the body.\n", text)


# A POP3 server for the client tests: serves the messages in argv[2] (a
# Python literal list), records every command in argv[3], one per line, and
# with argv[4] == "drop" closes the connection when it sees the last DELE.
FAKE = textwrap.dedent("""\
    import ast, socket, sys
    msgs = ast.literal_eval(sys.argv[2])
    log = open(sys.argv[3], "w", buffering=1)
    mode = sys.argv[4]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((sys.argv[1], 110))
    srv.listen(1)
    print("listening", flush=True)
    c, _ = srv.accept()
    c.settimeout(60)
    f = c.makefile("rb")
    def send(t):
        c.sendall(t.encode("latin-1"))
    send("+OK fake ready\\r\\n")
    while True:
        line = f.readline()
        if not line:
            break
        line = line.decode("latin-1").rstrip("\\r\\n")
        log.write(line + "\\n")
        w = line.split()
        cmd = w[0].upper()
        if cmd in ("USER", "PASS"):
            send("+OK\\r\\n")
        elif cmd == "STAT":
            send("+OK %d %d\\r\\n" % (len(msgs), sum(map(len, msgs))))
        elif cmd == "XLZW":
            send("-ERR no\\r\\n")
        elif cmd == "RETR":
            m = msgs[int(w[1]) - 1]
            send("+OK\\r\\n")
            for l in m.split("\\n")[:-1]:
                send(("." + l if l.startswith(".") else l) + "\\r\\n")
            send(".\\r\\n")
        elif cmd == "DELE":
            if mode == "drop" and int(w[1]) == len(msgs):
                break
            send("+OK\\r\\n")
        elif cmd == "QUIT":
            send("+OK bye\\r\\n")
            break
    c.close()
""")


class PopmailClientTest(TunStationClassTest):
    STARTUP = tun_startup()

    def fake(self, msgs, mode="ok"):
        log = os.path.join(self.tmp, "fake-%d.log" % time.monotonic_ns())
        p = self.py(FAKE, HOST, repr(msgs), log, mode)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait(10)))
        self.assertEqual(p.stdout.readline().strip(), "listening")
        return p, log

    def wait_log(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, logs(self.st)):
                return
            time.sleep(0.2)
        self.fail("no %r in the log" % pattern)

    def test_fetch_stores_before_dele_and_quits(self):
        bodies = ["Subject: one\n\nfirst\n.dot line\nFrom me\n", "Subject: two\n\nsecond\n"]
        p, log = self.fake(bodies)
        self.st.cmd("popmail addserver %s pop3 inbox fred secret" % HOST)
        out = self.st.cmd("popmail list")
        self.assertRegex(out, r"192\.0\.2\.1\s+\(0/0\) pop3 fred\n")
        self.st.cmd("popmail kick %s" % HOST)
        p.wait(60)
        self.wait_log(r"POP3 daemon exiting")
        cmds = read(log).splitlines()
        self.assertEqual(cmds, ["USER fred", "PASS secret", "STAT", "XLZW 9 0", "RETR 1",
                                "DELE 1", "RETR 2", "DELE 2", "QUIT"])
        spool = self.st.path(SPOOL)
        ids = mailspool.check_area(spool, "inbox")
        self.assertEqual(len(ids), 2)
        text = read(os.path.join(spool, "inbox.txt"))
        self.assertRegex(text, r"^From POP3@192\.0\.2\.1 \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n"
                               r"Received: by krovstn \(KROV2\.0\) with POP3\n\tid AA\d+ ; ")
        self.assertIn("\nfirst\n.dot line\n>From me\n\n", text)
        self.assertIn("\nsecond\n\n", text)
        log_text = logs(self.st)
        self.assertNotIn("secret", log_text)
        self.assertNotIn("secret", self.st.cmd("popmail list"))
        self.st.cmd("popmail dropserver %s" % HOST)
        self.assertEqual(self.st.cmd("popmail kick %s" % HOST).count("No such server enabled."), 1)

    def test_drop_before_quit_keeps_everything_on_the_server(self):
        p, log = self.fake(["Subject: a\n\nA\n", "Subject: b\n\nB\n"], mode="drop")
        self.st.cmd("popmail addserver %s pop3 keep fred secret" % HOST)
        self.st.cmd("popmail kick %s" % HOST)
        p.wait(60)
        self.wait_log(r"POP3 daemon exiting")
        cmds = read(log).splitlines()
        # The server never saw QUIT, so it removes nothing; the messages are
        # stored here (a later poll would fetch them again, none is lost).
        self.assertNotIn("QUIT", cmds)
        self.assertEqual(len(mailspool.check_area(self.st.path(SPOOL), "keep")), 2)
        self.st.cmd("popmail dropserver %s fred" % HOST)

    def test_window_closed_and_settings(self):
        now = time.localtime()
        start = (now.tm_hour + 2) % 24
        self.st.cmd("popmail trace 2")
        self.st.cmd("popmail addserver %s 1 %02d:00-%02d:30 pop3 shut fred secret" % (HOST, start, start))
        self.wait_log(r"pop3 window to '192\.0\.2\.1' not open")
        self.assertRegex(self.st.cmd("popmail list"),
                         r"192\.0\.2\.1\s+\(\d/1 %02d:00-%02d:30\) pop3 fred\n" % (start, start))
        self.st.cmd("popmail dropserver %s" % HOST)
        self.st.cmd("popmail trace 1")
        for args, want in (("addserver nosuch.invalid pop3 a b c", "Unknown host nosuch.invalid\n"),
                           ("addserver %s" % HOST, "popmail: Missing protocol\n"),
                           ("addserver %s smtp a b c" % HOST, "unrecognized protocol 'smtp'\n"),
                           ("addserver %s pop3" % HOST, "popmail: Missing mailbox\n"),
                           ("addserver %s pop3 box" % HOST, "popmail: Missing username\n"),
                           ("lzw", "pop lzw: on\n"), ("quiet", "mail quiet: off\n"),
                           ("trace", "mail tracing: 1\n")):
            self.assertIn(want, self.st.cmd("popmail " + args, timeout=30))


if __name__ == "__main__":
    unittest.main()
