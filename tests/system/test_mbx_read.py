"""Reading, listing and killing messages, and the sysop commands, through the
real station: a caller on TCP over a TUN device in a namespace of the test's
own (host 192.0.2.1, station 192.0.2.2, "start telnet"). The mailbox holds
30 messages written to the spool and indexed by the store's own rebuild
(mbxtool), with fixed dates, so the transcripts of L, LL 5, LS, LM, R 3-1,
RH, KM and both page prompts are compared byte for byte with the golden
file beside this test (KROV_UPDATE_GOLDEN=1 rewrites it). Also: kills
reach both files, a session without changes leaves them byte-identical,
two sessions on one area, MM/MC to host files against the path list and
links, the sysop challenge and its refusals, linked-to refused over TCP,
single-key paging with the Linux telnet program under tmux, and a radio
caller through Dire Wolf (line prompts, "@" refused without a sysop
password, linked-to accepted).
Needs root, /dev/net/tun and iproute2."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import time
import unittest

import direwolf
import mailspool
from krovtest import PROMPT as CONSOLE_PROMPT, StationTest
from tunnet import STN, TunStationClassTest, tun_startup

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "test_mbx_read.golden")
MBXTOOL = os.environ.get("KROV_MBXTOOL") or os.path.join(HERE, "..", "..", "build", "mbxtool")
SYSOPPW = "k7Qz9mWx2p"

STARTUP = tun_startup(
    "ax25 mycall N0KRV",
    "start telnet",
    "mbox password %s" % SYSOPPW)

PROMPT = "?,A,B,C,D,E,F,H,I,IH,IP,J,K,L,M,N,NR,O,P,PI,R,S,T,U,V,W,X,Z >\r\n"

# A caller: steps ["send", text], ["expect", text, seconds], ["mark", name]
# (what arrived since the previous mark, up to the last expect's match) and
# ["wait", "", seconds]. Prints {"got", "closed", "marks"} as JSON.
CLIENT = textwrap.dedent("""\
    import json, socket, sys, time
    steps = json.loads(sys.argv[2])
    s = socket.create_connection((sys.argv[1], 23), timeout=30)
    s.settimeout(0.5)
    got, closed, pos, last, marks = b"", False, 0, 0, {}
    def until(want, limit):
        global got, closed, pos
        end = time.monotonic() + limit
        while (want is None or want not in got[pos:]) and not closed and time.monotonic() < end:
            try:
                b = s.recv(65536)
            except socket.timeout:
                continue
            if not b:
                closed = True
            got += b
        if want is not None and want in got[pos:]:
            pos = got.index(want, pos) + len(want)
    for step in steps:
        kind, text = step[0], step[1]
        if kind == "send":
            s.sendall(text.encode("latin-1"))
        elif kind == "expect":
            until(text.encode("latin-1"), step[2])
        elif kind == "mark":
            marks[text] = got[last:pos].decode("latin-1")
            last = pos
        else:
            until(None, step[2])
    print(json.dumps({"got": got.decode("latin-1"), "closed": closed, "marks": marks}))
""")


def login(name, password):
    return [["expect", "login: ", 20], ["send", name + "\r\n"],
            ["expect", "Password: \xff\xfb\x01", 20], ["send", password + "\r\n"],
            ["expect", PROMPT, 20], ["mark", "login"]]


def command(name, line, *answers):
    """Send line; each answer is (prompt to wait for, reply); then the prompt."""
    steps = [["send", line + "\r\n"]]
    for want, reply in answers:
        steps += [["expect", want, 20], ["send", reply]]
    return steps + [["expect", PROMPT, 30], ["mark", name]]


def message(n, hold=False, routed=False):
    day = 1 + n % 28
    env = "Tue Dec %2d 10:00:00 2026" % day
    date = "Tue, %02d Dec 2026 10:00:00 UTC" % day
    frm = "n0abc@n0abc.bbs" if n % 2 else "w1xyz%relay@w1xyz.bbs"
    to = "n0call" if n % 3 else "all@usa"
    head = ("From %s %s\nReceived: from far by krovstn (KROV2.0) with SMTP\n\tid AA%d ; %s\n"
            "Date: %s\nFrom: %s\nTo: %s\nSubject: Subject number %d\nMessage-Id: <%d@far>\n"
            "X-Mailer: fixture\n" % (frm, env, n, date, date, frm, to, n, n))
    if hold:
        head += "X-BBS-Hold: yes\n"
    body = ""
    if routed:
        body += ("R:261224/1200Z @:W1XYZ.#NEMA.MA.USA.NOAM #:1 [Here]\n"
                 "R:261224/1100Z @N0ABC.#NCA.CA #:2\n")
    body += "Body line one of %d.\nBody line two.\n" % n
    return head + "\n" + body + "\n"


class MailboxReadTest(TunStationClassTest):
    STARTUP = STARTUP
    NS_PREFIX = "krov-mbr"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pub = cls.st.path("pub")
        os.makedirs(cls.pub, exist_ok=True)
        os.makedirs(cls.st.path("priv"), exist_ok=True)
        # The sysop may write below pub (7), nowhere else.
        cls.st.write("ftpusers", "n0call secret %s=7 0x7f\n"
                                 "w1aw plain /public 0x10\n"
                                 "k1bob bobpw /public 0x10\n" % cls.pub)
        cls.st.write("spool/areas", "general General talk\n")
        os.makedirs(cls.st.path("spool/mail"), exist_ok=True)
        os.makedirs(cls.st.path("spool/help"), exist_ok=True)

    def setUp(self):
        # The sessions of the test before have written their areas back
        # (that happens after the caller sees the connection close).
        for _ in range(50):
            if "  -> " not in self.st.cmd("mbox"):
                break
            time.sleep(0.2)
        # A fresh mailbox for every test.
        for f in os.listdir(self.st.path("spool/mail")):
            os.unlink(os.path.join(self.st.path("spool/mail"), f))
        text = "".join(message(n, hold=n == 7, routed=n == 3) for n in range(1, 31))
        self.st.write("spool/mail/n0call.txt", text)
        subprocess.run([MBXTOOL, self.st.path("spool"), "rebuild", "n0call"], check=True, timeout=60)
        if os.path.exists(self.st.path("spool/users.dat")):
            os.unlink(self.st.path("spool/users.dat"))

    def call(self, steps, timeout=120):
        p = self.py(CLIENT, STN, json.dumps(steps))
        out, _ = p.communicate(timeout=timeout)
        return json.loads(out)

    def session(self, *steps, user=("n0call", "secret"), timeout=120):
        all_steps = login(*user)
        for s in steps:
            all_steps += s
        all_steps += [["send", "b\r\n"], ["wait", "", 10]]
        return self.call(all_steps, timeout)

    def logtext(self):
        logs = sorted(os.listdir(self.st.path("logs")))
        return self.st.read(os.path.join("logs", logs[-1]))

    def test_golden_transcripts(self):
        more = "\xff\xfb\x01\xff\xfb\x03--more--"
        r = self.session(
            command("L", "L", (more, " ")),
            command("XM 40", "XM 40"),
            command("LL 5", "LL 5"),
            command("LS", "LS number 1"),
            command("LM", "LM w1xyz"),
            command("L<", "L< w1xyz"),
            command("R 3-1", "R 3-1"),
            command("R 3", "R 3"),
            command("RH", "RH"),
            command("KM", "KM"),
            command("XP", "XP"),
            command("XM 5", "XM 5"),
            command("LL 8", "LL 8", ("More(N=no)? ", "\r\n")),
            command("R 1 stop", "R 1", ("More(N=no)? ", "n\r\n")))
        marks = r["marks"]
        del marks["login"]
        text = "".join("=== %s ===\n%s" % (k, v.replace("\r\n", "\n")) for k, v in marks.items())
        if os.environ.get("KROV_UPDATE_GOLDEN"):
            with open(GOLDEN, "w", encoding="latin-1") as f:
                f.write(text)
        with open(GOLDEN, encoding="latin-1") as f:
            want = f.read()
        self.maxDiff = None
        self.assertEqual(text, want)
        # KM killed what RH and R 3 read: 3 and 7 are gone from both files.
        ids = mailspool.check_area(self.st.path("spool/mail"), "n0call")
        self.assertEqual(ids, [n for n in range(1, 31) if n not in (3, 7)])

    def test_leaving_without_changes_keeps_files(self):
        def files():
            out = []
            for e in (".txt", ".ind"):
                with open(self.st.path("spool/mail/n0call" + e), "rb") as f:
                    out.append(f.read())
            return out
        before = files()
        # Listing only (the public-area kind of reading never rewrites; in
        # the own mailbox listing changes nothing either).
        r = self.session(command("XM 0", "XM 0"), command("LA", "LA"), command("LL 2", "LL 2"))
        self.assertIn("Mail area: n0call", r["got"])
        self.assertEqual(files(), before)
        # K then leaving: gone from both files.
        self.session(command("K", "K 4 6-7"))
        self.assertEqual(mailspool.check_area(self.st.path("spool/mail"), "n0call"),
                         [n for n in range(1, 31) if n not in (4, 6, 7)])

    def test_two_sessions_on_one_area(self):
        # Two callers in n0call's mailbox: the first kills #2 and leaves
        # while the second sits at its prompt; the second's next read and
        # kill name the message it then sees as #5.
        steps_a = json.dumps(login("n0call", "secret") + command("K", "K 2") +
                             [["send", "b\r\n"], ["wait", "", 5]])
        steps_b = login("n0call", "secret") + [
            ["wait", "", 6],  # the first caller kills 2 and leaves meanwhile
        ] + command("R 5", "R 5") + command("K 5", "K 5") + [["send", "b\r\n"], ["wait", "", 10]]
        pb = self.py(CLIENT, STN, json.dumps(steps_b))
        time.sleep(2)
        pa = self.py(CLIENT, STN, steps_a)
        ra = json.loads(pa.communicate(timeout=120)[0])
        rb = json.loads(pb.communicate(timeout=120)[0])
        self.assertIn("Msg 2 Killed.", ra["got"])
        read5 = rb["marks"]["R 5"]
        m = re.search(r"Subject: Subject number (\d+)", read5)
        self.assertIsNotNone(m, read5)
        shown = int(m.group(1))
        ids = mailspool.check_area(self.st.path("spool/mail"), "n0call")
        self.assertNotIn(2, ids)
        self.assertNotIn(shown, ids, "the message read as #5 is the one killed")
        self.assertEqual(len(ids), 28)

    def test_move_and_copy_to_files_and_areas(self):
        target = os.path.join(self.pub, "saved.txt")
        os.symlink(self.st.path("priv/secret.txt"), os.path.join(self.pub, "link.txt"))
        try:
            r = self.session(
                command("MC file", "MC 2 %s" % target),
                command("MM file", "MM 4 %s" % target),
                command("MC link", "MC 5 %s" % os.path.join(self.pub, "link.txt")),
                command("MC outside", "MC 5 %s" % self.st.path("priv/x.txt")),
                command("MC dotdot", "MC 5 %s/../priv/x.txt" % self.pub),
                command("MC area", "MC 8 general"),
                command("MM private", "MM 9 w1aw", ("Move(N=no)?", "y")))
        finally:
            os.unlink(os.path.join(self.pub, "link.txt"))
        m = r["marks"]
        self.assertIn("Message 2 copied...", m["MC file"])
        self.assertIn("Message 4 moved...", m["MM file"])
        for k in ("MC link", "MC outside", "MC dotdot"):
            self.assertIn("Can't open/seek '", m[k], k)
        self.assertFalse(os.path.exists(self.st.path("priv/secret.txt")))
        self.assertFalse(os.path.exists(self.st.path("priv/x.txt")))
        with open(target, "rb") as f:
            self.assertEqual(mailspool.text_ids(f.read()), [2, 4])
        self.assertIn("w1aw is not a public area... Are you sure? ", m["MM private"])
        self.assertIn("Message 9 moved...", m["MM private"])
        self.assertEqual(mailspool.check_area(self.st.path("spool/mail"), "general"), [8])
        self.assertEqual(mailspool.check_area(self.st.path("spool/mail"), "w1aw"), [9])
        self.assertEqual(mailspool.check_area(self.st.path("spool/mail"), "n0call"),
                         [n for n in range(1, 31) if n not in (4, 9)])
        os.unlink(target)

    def test_sysop_challenge(self):
        # The right answer: console commands run, "exit" returns.
        code = textwrap.dedent("""\
            import socket, sys, time, re
            pw, mode = sys.argv[2], sys.argv[3]
            s = socket.create_connection((sys.argv[1], 23), timeout=30)
            s.settimeout(0.5)
            got, pos = b"", 0
            def until(want, limit=30):
                # Waits for want after the previous match.
                global got, pos
                end = time.monotonic() + limit
                while want not in got[pos:] and time.monotonic() < end:
                    try:
                        b = s.recv(65536)
                    except socket.timeout:
                        continue
                    if not b:
                        break
                    got += b
                if want in got[pos:]:
                    pos = got.index(want, pos) + len(want)
            until(b"login: "); s.sendall(b"n0call\\r\\n")
            until(b"Password: "); s.sendall(b"secret\\r\\n")
            until(b" >\\r\\n")
            mark = pos
            s.sendall(b"@\\r\\n")
            until(b" \\r\\n")
            m = re.search(rb"(\\d+) (\\d+) (\\d+) (\\d+) (\\d+) \\r\\n", got[mark:])
            right = "".join(pw[int(p)] for p in m.groups())
            if mode == "right":
                s.sendall(b"wrong\\r\\n" + right.encode() + b"\\r\\n\\r\\n")
                until(b"Krov> ")
                s.sendall(b"hostname\\r\\n")
                until(b"Krov> ")
                s.sendall(b"exit\\r\\n")
            else:
                s.sendall(b"zzzzz\\r\\n" * 12)
            until(b" >\\r\\n", 60)
            s.sendall(b"b\\r\\n")
            until(b"for calling", 20)
            print(got[mark:].decode("latin-1"))
        """)
        out = self.py(code, STN, SYSOPPW, "right").communicate(timeout=120)[0]
        self.assertIn("Type 'exit' to return", out)
        self.assertRegex(out, r"\d+ Krov> ")
        self.assertIn("krovstn", out)
        self.assertNotIn("Huh?", out)
        log = self.logtext()
        self.assertIn("MBOX: n0call attempting SYSOP", log)
        self.assertIn("MBOX: n0call is now SYSOP", log)
        self.assertIn("MBOX sysop: hostname", log)
        # Wrong answers: at most 10 lines read, the rest are mailbox
        # commands; no sysop mode.
        out = self.py(code, STN, SYSOPPW, "wrong").communicate(timeout=120)[0]
        self.assertNotIn("Type 'exit'", out)
        self.assertEqual(out.count("Huh?"), 2, out)
        log = self.logtext()
        self.assertIn("MBOX: n0call failed SYSOP challenge", log)
        self.assertNotIn(SYSOPPW, log)
        # Without the privilege, and linked-to over TCP: refused.
        r = self.session(command("@", "@"), command("***", "*** linked to N0ABC"),
                         user=("w1aw", "plain"))
        self.assertIn("Permission denied.", r["marks"]["@"])
        self.assertIn("Permission denied.", r["marks"]["***"])
        self.assertIn("Thank you w1aw", r["got"])
        self.assertIn("MBOX LINKED: w1aw refused", self.logtext())

    def test_help_files(self):
        self.st.write("spool/help/help.hlp", "General help here.\n")
        self.st.write("spool/help/send.hlp", "How to send.\n")
        self.st.write("spool/help/info.hlp", "About this station.\n")
        r = self.session(command("H", "H"), command("H s", "H s"), command("H x", "H nosuch"),
                         command("I", "I"), command("?", "?"))
        m = r["marks"]
        self.assertTrue(m["H"].startswith("General help here.\r\n"), m["H"])
        self.assertTrue(m["H s"].startswith("How to send.\r\n"))
        self.assertTrue(m["H x"].startswith("General help here.\r\n"))
        self.assertTrue(m["I"].startswith("KROV version 2.0 (Linux)\r\nAbout this station.\r\n"))
        self.assertTrue(m["?"].startswith("Mail   : Area Kill List Read Send Verbose\r\n"))


AX25_STARTUP = """\
hostname krov.test
ax25 mycall N0KRV
ax25 t2 100
ax25 irtt 1000
attach asy {dev} 0 ax25 tnc 4096 256 9600
start ax25
"""
AX25_MENU = b"?,A,B,C,D,E,F,H,I,IH,IP,J,K,L,M,N,NR,O,P,PI,R,S,T,U,V,W,X,Z >\r"


@unittest.skipUnless(shutil.which("direwolf"), "direwolf missing")
class RadioCallerTest(StationTest):
    """A radio caller through Dire Wolf (see direwolf.py): the line prompt
    with no telnet option bytes, "@" refused without a sysop password, and
    linked-to, which a node may send, taking the new identity."""

    def test_radio_caller(self):
        tmp = tempfile.mkdtemp(prefix="krov-mbxrd-")
        self.addCleanup(shutil.rmtree, tmp, True)
        link = direwolf.start_link(self, tmp)
        agw = link.agw
        agw.register("N1TST")
        st = self.station(startup=AX25_STARTUP.format(dev=link.dev),
                          files={"spool/areas": "general\n",
                                 "ftpusers": "n1tst * /pub 0x7f\ng4xyz * /pub 0x10\n"})
        os.makedirs(st.path("spool/mail"), exist_ok=True)
        # After the start-up's own index check, which holds the area locks.
        st.expect(re.escape(CONSOLE_PROMPT))
        st.write("spool/mail/n1tst.txt", "".join(message(n) for n in range(1, 31)))
        subprocess.run([MBXTOOL, st.path("spool"), "rebuild", "n1tst"], check=True, timeout=60)
        m = agw.mark()
        agw.connect("N1TST", "N0KRV")
        agw.wait_for(lambda f: f.kind == "C", 40, m)
        agw.write("N1TST", "N0KRV", b"connect line\r")
        agw.wait_data("N0KRV", lambda g: g.endswith(AX25_MENU), 60, m)

        def say(text, want):
            mk = agw.mark()
            agw.write("N1TST", "N0KRV", text)
            return agw.wait_data("N0KRV", lambda g: want in g, 60, mk)

        got = say(b"XM 5\r", AX25_MENU)
        got = say(b"LL 8\r", b"More(N=no)? ")
        self.assertNotIn(b"\xff", got)
        self.assertEqual(got.count(b"Subject number"), 5)
        got = say(b"\r", AX25_MENU)
        self.assertEqual(got.count(b"Subject number"), 3)
        got = say(b"@\r", AX25_MENU)
        self.assertIn(b"Permission denied.\r", got)
        self.assertNotIn(b"Krov> ", got)
        got = say(b"*** linked to G4XYZ-2\r", AX25_MENU)
        self.assertIn(b"Oh, hello g4xyz.\r", got)
        self.assertIn(b"Area: g4xyz ", got)
        got = say(b"B\r", b"KROV.\r")
        self.assertIn(b"Thank you g4xyz", got)
        log = st.read(os.path.join("logs", sorted(os.listdir(st.path("logs")))[-1]))
        self.assertIn("MBOX warning: no sysop password set", log)
        self.assertIn("MBOX: n1tst refused SYSOP: no sysop password set", log)
        self.assertIn("MBOX LINKED: n1tst changed to g4xyz", log)


@unittest.skipUnless(shutil.which("telnet") and shutil.which("tmux"), "needs telnet and tmux")
class TmuxTelnetPagingTest(TunStationClassTest):
    """Single-key paging as a person sees it: the Linux telnet program in a
    tmux window, keys sent with tmux send-keys, the screen read back."""
    STARTUP = STARTUP
    NS_PREFIX = "krov-mbp"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.st.write("ftpusers", "w1aw plain /public 0x10\n")
        os.makedirs(cls.st.path("spool/mail"), exist_ok=True)
        text = "".join(message(n) for n in range(1, 31)).replace("To: n0call", "To: w1aw")
        cls.st.write("spool/mail/w1aw.txt", text)
        subprocess.run([MBXTOOL, cls.st.path("spool"), "rebuild", "w1aw"], check=True, timeout=60)

    def test_more_takes_one_key(self):
        sock = os.path.join(self.tmp, "tmux.sock")
        tmux = ["tmux", "-S", sock]
        subprocess.run(tmux + ["new-session", "-d", "-x", "100", "-y", "40",
                               " ".join(self.nsargv("telnet", STN))], check=True, timeout=30)
        try:
            def screen():
                return subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True, text=True,
                                      timeout=30).stdout

            def wait_for(pattern, limit=30):
                end = time.monotonic() + limit
                while time.monotonic() < end:
                    s = screen()
                    if re.search(pattern, s):
                        return s
                    time.sleep(0.3)
                self.fail("no %r on the screen:\n%s" % (pattern, screen()))

            def keys(*k):
                subprocess.run(tmux + ["send-keys"] + list(k), check=True, timeout=30)

            wait_for(r"login:")
            keys("w1aw", "Enter")
            wait_for(r"Password:")
            time.sleep(0.5)
            keys("plain", "Enter")
            wait_for(r"Z >")
            keys("L", "Enter")
            s = wait_for(r"--more--")
            self.assertIn("  N  20 ", s)
            self.assertNotIn("  N  21 ", s)
            # One key, no Return: the next page comes at once, and the
            # prompt is erased from the line it stood on.
            keys("x")
            s = wait_for(r"N  30 .*\n(.*\n)*.*Z >")
            self.assertNotIn("--more--", s)
            # The column header came again where the prompt stood, with no
            # echo of the key before it.
            self.assertRegex(s, r"N  20 .*\nSt\.  #  TO .*\n  N  21 ")
            # Return shows one more line; q stops.
            keys("L", "A", "Enter")
            wait_for(r"--more--")
            keys("Enter")
            s = wait_for(r"N  21 .*\n.*--more--")
            keys("q")
            s = wait_for(r"N  21 .*\n(.*\n)*.*Z >")
            self.assertNotIn("N  22 ", s.split("LA")[-1])
            keys("b", "Enter")
        finally:
            subprocess.run(tmux + ["kill-server"], timeout=30)


if __name__ == "__main__":
    unittest.main()
