"""A mailbox session (telnet to "start telnet") and a POP3 session on the
same area at once, on the real station inside a TUN namespace of the
test's own (host 192.0.2.1, station 192.0.2.2).

The store's contract decides what must come out: the POP3 server holds the
area lock from PASS to its end and works on the table it read then; the
mailbox session keeps its kills in memory until it leaves the area, when
the store re-scans the area and carries the marks over by message id. So:
the mailbox's kill is not seen by POP3, POP3's deletion is written at its
QUIT, mail delivered meanwhile waits for the lock and is kept, and the
mailbox's kills (one made before, one after POP3 rewrote the area) remove
exactly the messages the caller saw under those numbers (after the re-read,
the numbers of the area as POP3 left it), without bringing back the one
POP3 deleted. A caller that leaves while POP3 holds the area is asked to
retry, and its kills, written after POP3's, still land on their own
messages."""

import json
import os
import re
import subprocess
import textwrap
import time

from tunnet import STN, TunStationClassTest, tun_startup
import mailspool

SPOOL = os.path.join("spool", "mail")
PROMPT = "?,A,B,C,D,E,F,H,I,IH,IP,J,K,L,M,N,NR,O,P,PI,R,S,T,U,V,W,X,Z >\r\n"

# Both clients in one process in the namespace, driven a step at a time:
# each stdin line is a JSON step, each stdout line the JSON answer.
#   ["tsend", text]            send on the telnet connection
#   ["texpect", text, limit]   what arrived up to and including text
#   ["pop", method, args...]   a poplib call (the connection made at first use)
DRIVER = textwrap.dedent("""\
    import json, poplib, socket, sys, time
    host = sys.argv[1]
    t = socket.create_connection((host, 23), timeout=30)
    t.settimeout(0.5)
    got, pos, p = b"", 0, None
    for line in sys.stdin:
        step = json.loads(line)
        kind, args = step[0], step[1:]
        if kind == "tsend":
            t.sendall(args[0].encode("latin-1"))
            ans = "ok"
        elif kind == "texpect":
            want, end = args[0].encode("latin-1"), time.monotonic() + args[1]
            while want not in got[pos:] and time.monotonic() < end:
                try:
                    b = t.recv(4096)
                except socket.timeout:
                    continue
                if not b:
                    break
                got += b
            if want in got[pos:]:
                new = got.index(want, pos) + len(want)
                ans, pos = got[pos:new].decode("latin-1"), new
            else:
                ans = "TIMEOUT: " + got[pos:].decode("latin-1")
        else:
            try:
                if p is None:
                    p = poplib.POP3(host, 110, timeout=60)
                r = getattr(p, args[0])(*args[1:])
                if isinstance(r, tuple) and len(r) == 3:
                    ans = [r[0].decode(), [l.decode("latin-1") for l in r[1]]]
                elif isinstance(r, bytes):
                    ans = r.decode()
                else:
                    ans = repr(r)
            except (poplib.error_proto, OSError) as e:
                ans = "ERR %s" % e
        print(json.dumps(ans), flush=True)
""")


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


class MailboxAndPop3Test(TunStationClassTest):
    STARTUP = tun_startup("ax25 mycall N0KRV", "start telnet", "start pop3")
    NS_PREFIX = "krov-pmx"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.st.write("ftpusers", "w1aw plain /public 0x10\n")
        cls.st.write("popusers", "w1aw:plain:\n")
        os.makedirs(cls.st.path("spool/mqueue"), exist_ok=True)
        os.makedirs(cls.st.path(SPOOL), exist_ok=True)

    def stop_driver(self):
        if self.drv.poll() is None:
            self.drv.kill()
        self.drv.wait(10)
        self.drv.stdin.close()
        self.drv.stdout.close()

    def step(self, *args):
        self.drv.stdin.write(json.dumps(list(args)) + "\n")
        self.drv.stdin.flush()
        line = self.drv.stdout.readline()
        self.assertTrue(line, "the driver ended")
        return json.loads(line)

    def tcmd(self, line, limit=60):
        self.step("tsend", line + "\r\n")
        out = self.step("texpect", PROMPT, limit)
        self.assertFalse(out.startswith("TIMEOUT"), out)
        return out

    def settled(self, want=None, timeout=30):
        """The area's ids once index and text agree and no lock is held
        (and, with want, once they are want)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                ids = mailspool.check_area(self.st.path(SPOOL), "w1aw")
                if want is None or ids == want:
                    return ids
            except (AssertionError, ValueError, OSError):
                if time.monotonic() >= deadline:
                    raise
            if time.monotonic() >= deadline:
                return ids
            time.sleep(0.3)

    def pop_number(self, msgid, count):
        """The POP3 number of the message with this id."""
        for n in range(1, count + 1):
            r = self.step("pop", "top", n, 0)
            if "Message-Id: <%d@host>" % msgid in r[1]:
                return n
        self.fail("message %d not offered by POP3" % msgid)

    def fill(self, ids):
        base = self.st.path(os.path.join(SPOOL, "w1aw"))
        for ext in (".ind", ".lck"):
            if os.path.exists(base + ext):
                os.unlink(base + ext)
        with open(base + ".txt", "w") as f:
            f.write("".join(mailspool.message(n, time.localtime(1766620800 + n * 60), to="w1aw")
                            for n in ids))
        return base

    def start_both(self):
        self.drv = self.py(DRIVER, STN, stdin=subprocess.PIPE)
        self.addCleanup(self.stop_driver)
        self.assertNotIn("TIMEOUT", self.step("texpect", "login: ", 20))
        self.step("tsend", "w1aw\r\n")
        self.step("texpect", "Password: ", 20)
        self.step("tsend", "plain\r\n")
        self.assertIn("w1aw", self.step("texpect", PROMPT, 30))

    def test_both_sessions_at_once_lose_nothing(self):
        base = self.fill(range(101, 106))
        self.start_both()

        # The mailbox kills #2: kept in memory while the caller stays.
        self.assertIn("Msg 2 Killed.", self.tcmd("K 2"))
        # POP3 takes the area: it still sees all five, and deletes the third.
        self.assertEqual(self.step("pop", "user", "w1aw"), "+OK user")
        self.assertEqual(self.step("pop", "pass_", "plain"), "+OK you have 5 messages")
        self.assertTrue(os.path.exists(base + ".lck"))
        n3 = self.pop_number(103, 5)
        self.assertEqual(self.step("pop", "dele", n3), "+OK message %d deleted" % n3)
        # Mail for the area arrives while POP3 holds the lock.
        self.st.cmd('mailmsg w1aw@krovstn "while both" "arrived during both sessions"')
        self.st.cmd("smtp kick")
        # The caller reads #4 meanwhile: the area is busy, the caller is
        # asked, and answers yes once POP3 has written the area back.
        self.step("tsend", "R 4\r\n")
        self.assertNotIn("TIMEOUT", self.step("texpect", "Mail file is busy. Retry? (y/n)", 60))
        self.assertTrue(self.step("pop", "quit").startswith("+OK"))
        # (Delivery may be appending now, so only the text is looked at.)
        text = read(base + ".txt")
        self.assertNotIn("Message-Id: <103@host>\n", text)
        self.assertIn("Message-Id: <102@host>\n", text)
        self.step("tsend", "y\r\n")
        out = self.step("texpect", PROMPT, 60)
        # The caller's table was re-read after POP3's rewrite: the numbers
        # are those of the area now (#4 is the message after the one POP3
        # removed), and the pending kill of #2 followed its id.
        m = re.search(r"Line 0 of message (\d+)\.", out)
        self.assertIsNotNone(m, out)
        shown = int(m.group(1))
        self.assertIn(shown, (104, 105))
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and "arrived during both" not in read(base + ".txt"):
            self.st.cmd("smtp kick")
            time.sleep(1)
        self.assertIn("arrived during both", read(base + ".txt"))

        # The kill names the message the caller read as #4.
        self.assertIn("Msg 4 Killed.", self.tcmd("K 4"))
        self.step("tsend", "b\r\n")
        self.step("texpect", "\x00never\x00", 5)
        want = sorted({101, 104, 105} - {shown})
        ids = self.settled()
        if ids[:2] != want:
            ids = self.settled(want + ids[2:])
        # The third stays gone (POP3), the second and the one read as #4
        # are gone (the mailbox); the rest and the new one are kept.
        self.assertEqual(ids[:2], want)
        self.assertEqual(len(ids), 3)
        text = read(base + ".txt")
        self.assertIn("arrived during both", text)
        for gone in (102, 103, shown):
            self.assertNotIn("Message-Id: <%d@host>\n" % gone, text)

    def test_caller_leaving_while_pop3_holds_the_area(self):
        # The caller's kills are written when it leaves; POP3 holds the
        # area then, so the caller is asked, retries after POP3's QUIT, and
        # both deletions land on their own messages.
        base = self.fill(range(201, 205))
        self.start_both()
        self.assertIn("Msg 1 Killed.", self.tcmd("K 1"))
        self.assertIn("Msg 4 Killed.", self.tcmd("K 4"))
        self.assertEqual(self.step("pop", "user", "w1aw"), "+OK user")
        self.assertEqual(self.step("pop", "pass_", "plain"), "+OK you have 4 messages")
        n = self.pop_number(202, 4)
        self.assertEqual(self.step("pop", "dele", n), "+OK message %d deleted" % n)
        self.step("tsend", "b\r\n")
        self.assertNotIn("TIMEOUT", self.step("texpect", "Mail file is busy. Retry? (y/n)", 60))
        self.assertTrue(self.step("pop", "quit").startswith("+OK"))
        self.assertEqual(self.settled([201, 203, 204]), [201, 203, 204])
        self.step("tsend", "y\r\n")
        self.step("texpect", "\x00never\x00", 5)
        self.assertEqual(self.settled([203]), [203])
        self.assertFalse(os.path.exists(base + ".lck"))
