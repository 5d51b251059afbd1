"""BBS forwarding against the FBB BBS program (package fbb) over telnet.

FBB runs inside a network namespace of the test's own (its telnet port is
fixed at 6310), as the host side 192.0.2.1 of the station's tun0; the
station is 192.0.2.2 with its telnet mailbox on 23. FBB knows the station as
its partner N1ABC, made through its console client. Checked, both ways:
the station forwards a private message, a short bulletin, one of 4 KB with
0xFF bytes and one of 57 KB to FBB (FBB compressed, B1 as FBB offers it),
each stored once by FBB with its body byte for byte; a second pass offers
nothing new and a copy with a known BID is refused ("FS -") and marked
done; FBB forwards its own messages (a private one, a short bulletin and a
57 KB one, compressed) when the station calls and gives it the turn, each
arriving once and intact, and a second call brings none of them again. Needs root, /dev/net/tun,
iproute2 and xfbbd."""

import glob
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import textwrap
import time
import unittest

import mailspool
from krovtest import PROMPT, Station
from tunnet import host_side, in_ns, run

STN, HOST = "192.0.2.2", "192.0.2.1"
FBB_DIRS = ("data/wp", "data/fwd", "data/log", "data/pr", "data/sat", "fbbdos/yapp", "wp")


def startup(extra=()):
    return "".join(l + "\n" for l in (
        "ip address %s" % STN,
        "attach tun tun0 1500",
        "ifconfig tun0 ipaddress %s" % STN,
        "ifconfig tun0 netmask ffffff00",
        "hostname n1abc",
        "ax25 mycall N1ABC",
        "mbox tdisc 60", "mbox trace on", "start telnet") + tuple(extra) + ("remark ready",))


def message(msgid, to, subject, body, kind="B", mid=None):
    return ("From alice@n1abc Thu Dec 25 04:00:00 2026\n"
            "Received: by n1abc (KROV2.0) with SMTP\n"
            "\tid AA%d ; Thu, 25 Dec 2026 04:00:00 UTC\n"
            "Date: Thu, 25 Dec 2026 04:00:00 UTC\n"
            "Message-Id: <%s>\n"
            "From: alice@n1abc\n"
            "To: %s\n"
            "Subject: %s\n"
            "X-BBS-Msg-Type: %s\n"
            "\n%s\n" % (msgid, mid or "%d@n1abc" % msgid, to, subject, kind, body))


def wait_for(cond, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.3)
    return cond()


def bodies(text):
    """Subject -> bodies (the text after the header, R: lines and the empty
    line after them left out) of the messages of one of our areas."""
    out = {}
    for part in re.split(r"(?m)^From ", text)[1:]:
        head, _, body = part.partition("\n\n")
        subj = re.search(r"(?m)^Subject: (.*)$", head).group(1)
        lines = body.split("\n")
        while lines and lines[0].startswith("R:"):
            lines.pop(0)
        if lines and lines[0] == "":
            lines.pop(0)
        out.setdefault(subj, []).append("\n".join(lines).rstrip("\n"))
    return out


def headers(text):
    """Subject -> header of the messages of one of our areas."""
    return {re.search(r"(?m)^Subject: (.*)$", h).group(1): h
            for h in (p.partition("\n\n")[0] for p in re.split(r"(?m)^From ", text)[1:])}


def fbb_messages(root):
    """File name -> raw text of every message FBB stored. FBB keeps the
    header in its index; the file holds the text with CR LF line ends."""
    out = {}
    for p in sorted(glob.glob(os.path.join(root, "mail", "mail*", "m_*.mes"))):
        with open(p, "rb") as f:
            out[os.path.basename(p)] = f.read()
    return out


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/net/tun") and shutil.which("ip")
                     and shutil.which("xfbbd") and shutil.which("xfbbC"),
                     "needs root, /dev/net/tun, iproute2 and fbb")
class ForwardFbb(unittest.TestCase):
    def setUp(self):
        self.ns = "krov-fbb-%d" % os.getpid()
        run("ip", "netns", "add", self.ns)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns], capture_output=True)
        run(*in_ns(self.ns, "ip", "link", "set", "lo", "up"))
        self.tmp = tempfile.mkdtemp(prefix="krov-fbb-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.fbb_setup()
        self.st = Station(startup=startup(("bulletin date on", "bulletin return on", "start forward")))
        self.st.write("ftpusers", "n1fbb secret /public 0x2000\n")
        self.st.write("spool/areas", "ww World wide\n")
        self.st.write("spool/rewrite", "*@ww ww@$h\n")
        self.st.write("spool/forward.bbs", textwrap.dedent("""\
            n1fbb P
            tcp %s 6310
            +Callsign
            *30
            .n1abc
            +Password
            *30
            .secret
            ww
            n1fbb
            """ % HOST))
        os.makedirs(self.st.path("spool/mail"), exist_ok=True)
        self.st.argv = in_ns(self.ns, *self.st.argv)
        self.st.start()
        self.addCleanup(self.st.stop)
        self.st.expect("ready\n", 20)
        self.st.expect(re.escape(PROMPT))
        host_side(self.ns, "tun0", HOST)
        self.fbb_start()

    # -- FBB --
    def fbb_setup(self):
        d = self.fbb = os.path.join(self.tmp, "fbb")
        shutil.copytree("/etc/ax25/fbb", os.path.join(d, "config"))
        for sub in FBB_DIRS + tuple("%s/mail%d" % (k, i) for k in ("mail", "binmail") for i in range(10)):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        conf = {"version": "FBB7.0.11", "callsign": "N1FBB.#NE.USA.NOAM", "ssid": "0",
                "qraloc": "FN42AA", "city": "Test", "name": "Test", "sysop": "N1FBB",
                "data": d + "/data", "config": d + "/config", "messages": d + "/mail",
                "compressed": d + "/binmail", "fbbdos": "*,*,%s/fbbdos,*,*,*,*,*" % d,
                "yapp": d + "/fbbdos/yapp", "docs": "/usr/share/doc/fbb",
                "pg": "/usr/lib/x86_64-linux-gnu/fbb/pg", "fdir": "/usr/lib/x86_64-linux-gnu/fbb/filter",
                "sdir": "/usr/lib/x86_64-linux-gnu/fbb/server", "tdir": "/usr/lib/x86_64-linux-gnu/fbb/tool",
                "import": d + "/mail/mail.in", "logs": "OK", "test": "NO", "fbbfwd": "OK 160",
                "fbbcomp": "OK 1", "askinfo": "NO", "mask": "3616", "security": "0 4 59",
                "warning": "255", "housekeeping": "2", "timeout": "10 20", "maxbids": "30000",
                "lifetime": "30", "zipcode": "00000"}
        with open(os.path.join(d, "fbb.conf"), "w") as f:
            f.write("".join("%s = %s\n" % kv for kv in conf.items()))
        cfg = os.path.join(d, "config")
        with open(os.path.join(cfg, "port.sys"), "w") as f:
            f.write("# ports\n  1      1\n 1   9         18A6           0\n"
                    " 1    4    1   0      250   2     1     10     00/60   TUY    Telnet\n")
        with open(os.path.join(cfg, "passwd.sys"), "w") as f:
            f.write("#\nnopass\n#\nN1FBB 63 1023 sysop\n#\n")
        # Incoming bulletins go to the message base, not the hold file.
        open(os.path.join(cfg, "reject.sys"), "w").close()
        # FBB numbers its neighbours by this list; forwarding marks use the number.
        with open(os.path.join(cfg, "bbs.sys"), "w") as f:
            f.write("01 N1ABC\n")
        with open(os.path.join(cfg, "forward.sys"), "w") as f:
            f.write("A N1ABC\nP A\nB N1ABC\nF N1ABC\nG WW\n-------\n")

    def fbb_start(self):
        log = open(os.path.join(self.tmp, "fbb.log"), "wb")
        self.fbbp = subprocess.Popen(in_ns(self.ns, "sh", "-c", "yes Y | xfbbd -v | head -c 2000000"),
                                     cwd=self.fbb, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     env=dict(os.environ, FBBCONF=os.path.join(self.fbb, "fbb.conf")))
        log.close()
        self.addCleanup(self.fbb_stop)
        self.assertTrue(wait_for(lambda: ":6310 " in run(*in_ns(self.ns, "ss", "-ltn")).stdout, 30),
                        "FBB's telnet port did not come up")
        out = self.fbb_console("EU N1ABC", "Y", "M", "B", "W secret", "")
        self.assertIn("SECRET", out)
        # A user of FBB's own, who writes the messages FBB forwards to us.
        self.assertIn("PW2", self.fbb_console("EU N1USR", "Y", "W pw2", ""))

    def fbb_stop(self):
        try:
            os.killpg(self.fbbp.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.fbbp.wait(10)

    def fbb_console(self, *lines):
        """Runs lines at FBB's sysop console (xfbbC) and returns its output."""
        p = subprocess.Popen(in_ns(self.ns, "xfbbC", "-c", "-r", "-h", "127.0.0.1", "-i", "N1FBB",
                                   "-w", "sysop"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        try:
            time.sleep(1.5)
            for l in lines:
                p.stdin.write((l + "\n").encode())
                p.stdin.flush()
                time.sleep(0.7)
            try:
                out, _ = p.communicate(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
                out, _ = p.communicate(timeout=10)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return out.decode("latin-1")

    def fbb_telnet(self, call, password, *lines):
        """Logs in to FBB's telnet port as call (CR LF line ends, as FBB
        wants) and sends lines, each after FBB's previous answer."""
        script = textwrap.dedent("""\
            import socket, sys, time
            s = socket.create_connection(("127.0.0.1", 6310), timeout=20)
            def until(marks, limit=20):
                got = b""
                end = time.monotonic() + limit
                while time.monotonic() < end and not any(m in got for m in marks):
                    s.settimeout(max(0.1, end - time.monotonic()))
                    try:
                        d = s.recv(4096)
                    except socket.timeout:
                        break
                    if not d:
                        break
                    got += d
                sys.stdout.write(got.decode("latin-1"))
            until([b"Callsign : "]); s.sendall(sys.argv[1].encode() + b"\\r\\n")
            until([b"Password : "]); s.sendall(sys.argv[2].encode() + b"\\r\\n")
            until([b">\\r\\n"])
            for l in sys.stdin.read().split("\\n")[:-1]:
                s.sendall(l.encode("latin-1") + b"\\r\\n")
                until([b">\\r\\n", b": ", b"\\r\\n"], 2)
            s.sendall(b"B\\r\\n")
            until([b"never"], 3)
            """)
        r = subprocess.run(in_ns(self.ns, "/usr/bin/python3", "-c", script, call, password),
                           input="".join(l + "\n" for l in lines), capture_output=True, text=True,
                           timeout=120)
        return r.stdout + r.stderr

    # -- the station --
    def kick_and_wait(self):
        self.st.cmd("mbox kick n1fbb")
        wait_for(lambda: "Mbox forwarding" in self.st.cmd("ps"), 10)
        self.assertTrue(wait_for(lambda: "Mbox forwarding" not in self.st.cmd("ps"), 120))

    def test_fbb_to_station(self):
        # FBB's own messages: a long bulletin through its import file, a
        # private message and a short bulletin typed at its console.
        rnd = random.Random(7)
        long = "\n".join(" ".join("".join(rnd.choice("abcdefghij") for _ in range(rnd.randint(2, 9)))
                                  for _ in range(9)) for _ in range(1300))[:57 * 1024].rstrip()
        with open(os.path.join(self.fbb, "mail", "mail.in"), "w", newline="") as f:
            # It came to FBB from N1OLD, where it was written: the date and
            # the return address are the oldest R: line's.
            f.write("SB ALL @ WW < N1FBB\r\nLong back\r\n"
                    "R:261224/1200Z @:N1OLD.#NE.USA.NOAM #:5 [Old] $:5_N1OLD\r\n"
                    "%s\r\n/EX\r\n" % long.replace("\n", "\r\n"))
        out = self.fbb_console("SP N1XYZ @ N1ABC", "Private back", "Line one", "Line two", "/EX",
                               "SB ALL @ WW", "Bulletin back", "A bulletin from FBB.", "/EX")
        self.assertEqual(out.count("is sent @ N1ABC"), 2, out)
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(self.fbb, "mail", "mail.in")), 90),
                        "FBB did not import its mail.in")
        # We call (the P flag: nothing of ours waits) and FBB forwards on our turn.
        self.kick_and_wait()
        want = {("ww", "Long back"): long, ("ww", "Bulletin back"): "A bulletin from FBB.",
                ("n1xyz", "Private back"): "Line one\nLine two"}
        self.assertTrue(wait_for(lambda: all(k[1] in bodies(self.area(k[0])) for k in want), 30),
                        (self.area("ww")[:500], self.area("n1xyz")))
        for (area, subj), body in want.items():
            got = bodies(self.area(area))[subj]
            self.assertEqual(len(got), 1, subj)
            self.assertTrue(got[0].endswith("\n" + body) or got[0] == body, (subj, got[0][:300]))
        # The R: lines give the date and return address ("bulletin date on",
        # "bulletin return on").
        heads = {subj: head for area in ("ww", "n1xyz") for subj, head in headers(self.area(area)).items()}
        self.assertIn("Date: 24 Dec 26 12:00:00 GMT", heads["Long back"])
        self.assertIn("From: n1fbb@n1old.#ne.usa.noam", heads["Long back"])
        self.assertIn("From: n1fbb@n1fbb.#ne.usa.noam", heads["Private back"])
        # A second call: FBB has marked them sent and offers nothing again.
        self.kick_and_wait()
        time.sleep(2)
        for (area, subj) in want:
            self.assertEqual(len(bodies(self.area(area))[subj]), 1, subj)

    def area(self, name):
        p = self.st.path("spool/mail/%s.txt" % name)
        if not os.path.exists(p):
            return ""
        with open(p, encoding="latin-1") as f:
            return f.read()

    def forwarded_marks(self, area):
        with open(self.st.path("spool/mail/%s.ind" % area), "rb") as f:
            _, _, recs = mailspool.parse_index(f.read())
        return {r["subject"]: r["bbs"] for r in recs}

    def test_station_to_fbb(self):
        rnd = random.Random(5)
        words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
                 for _ in range(3000)]
        ff = "".join(chr(0xff) if i % 7 == 0 else chr(32 + i % 90) for i in range(4096))
        bulletins = {"Short one": "Hello from the station.",
                     "With FF bytes": "\n".join(ff[i:i + 64] for i in range(0, 4096, 64)),
                     "Long one": "\n".join(" ".join(rnd.choice(words) for _ in range(9))
                                           for _ in range(1000))[:57 * 1024].rstrip()}
        with open(self.st.path("spool/mail/ww.txt"), "w", encoding="latin-1") as f:
            f.write("".join(message(101 + i, "all@ww", s, b) for i, (s, b) in enumerate(bulletins.items())))
        with open(self.st.path("spool/mail/n1fbb.txt"), "w", encoding="latin-1") as f:
            f.write(message(110, "n1usr@n1fbb", "Private one", "For you only.", kind="P"))
        self.kick_and_wait()
        want = list(bulletins.values()) + ["For you only."]

        def stored():
            got = [b.replace(b"\r\n", b"\n").replace(b"\r", b"\n").decode("latin-1").rstrip("\n")
                   for b in fbb_messages(self.fbb).values()]
            return [re.sub(r"^(R:.*\n)+\n?", "", g) for g in got]
        self.assertTrue(wait_for(lambda: all(w in stored() for w in want), 30), stored())
        got = stored()
        for w in want:
            self.assertEqual(got.count(w), 1, w[:40])
        marks = self.forwarded_marks("ww")
        for subj in bulletins:
            self.assertIn("n1fbb", marks[subj], subj)
        # Private mail leaves the area once forwarded.
        self.assertNotIn("For you only.", self.st.read("spool/mail/n1fbb.txt")
                         if os.path.exists(self.st.path("spool/mail/n1fbb.txt")) else "")
        # A copy with a BID FBB has already is refused and marked done.
        with open(self.st.path("spool/mail/ww.txt"), "a", encoding="latin-1") as f:
            f.write(message(120, "all@ww", "Again", "Hello from the station.", mid="101@n1abc"))
        self.kick_and_wait()
        self.assertTrue(wait_for(lambda: "n1fbb" in self.forwarded_marks("ww").get("Again", []), 30),
                        self.forwarded_marks("ww"))
        self.assertEqual(stored().count("Hello from the station."), 1)
        self.assertIn("MBOX bbs mail refused", self.log())

    def log(self):
        out = ""
        d = self.st.path("logs")
        for n in sorted(os.listdir(d)) if os.path.isdir(d) else ():
            with open(os.path.join(d, n), encoding="latin-1") as f:
                out += f.read()
        return out

if __name__ == "__main__":
    unittest.main()
