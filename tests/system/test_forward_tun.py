"""BBS forwarding between two real stations over TCP, each on a TUN device
inside one network namespace of the test's own, the Linux kernel routing
between them (A 192.0.2.2 on tun0, B 198.51.100.2 on tun1). A's forward
file logs in to B's mailbox through a relay in the namespace that can cut
the link after a given number of bytes. Checked: FBB compressed forwarding
of a short bulletin, one of 4 KB with 0xFF bytes and one of 57 KB arrives
with every body byte for byte; A marks each forwarded; a link cut in the
middle of a compressed block leaves the rest unmarked and the next pass
delivers it once, with no duplicates; a message B already has gets "FS -"
and is marked done. Needs root, /dev/net/tun and iproute2."""

import os
import random
import re
import shutil
import subprocess
import tempfile
import textwrap
import time
import unittest

import mailspool
from krovtest import PROMPT, Station
from tunnet import host_side, in_ns, run

A_IP, A_HOST = "192.0.2.2", "192.0.2.1"
B_IP, B_HOST = "198.51.100.2", "198.51.100.1"


def startup(name, call, ip, dev, extra=()):
    return "".join(l + "\n" for l in (
        "ip address %s" % ip,
        "attach tun %s 1500" % dev,
        "ifconfig %s ipaddress %s" % (dev, ip),
        "ifconfig %s netmask ffffff00" % dev,
        "route add default %s" % dev,
        "hostname %s" % name,
        "ax25 mycall %s" % call,
        "mbox tdisc 60", "mbox trace on") + tuple(extra) + ("remark ready",))


# Relays one connection at a time from A_HOST:port to B:23; a number in the
# file "cut" makes it close both sides after that many bytes from A.
RELAY = textwrap.dedent("""\
    import os, socket, sys, threading
    ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("0.0.0.0", 0)); ls.listen(4)
    print(ls.getsockname()[1], flush=True)
    cutfile = sys.argv[3]
    while True:
        a, _ = ls.accept()
        b = socket.create_connection((sys.argv[2], 23), timeout=60)
        try:
            with open(cutfile) as f:
                cut = int(f.read().strip() or 0)
        except (OSError, ValueError):
            cut = 0
        done = threading.Event()
        def pump(src, dst, limit):
            n = 0
            try:
                while True:
                    d = src.recv(4096)
                    if not d:
                        break
                    if limit and n + len(d) >= limit:
                        dst.sendall(d[:limit - n])
                        break
                    n += len(d)
                    dst.sendall(d)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            done.set()
        threading.Thread(target=pump, args=(a, b, cut), daemon=True).start()
        threading.Thread(target=pump, args=(b, a, 0), daemon=True).start()
        done.wait()
        a.close(); b.close()
""")


def message(msgid, subject, body, mid=None):
    return ("From alice@krova Thu Dec 25 04:00:00 2026\n"
            "Received: by krova (KROV2.0) with SMTP\n"
            "\tid AA%d ; Thu, 25 Dec 2026 04:00:00 UTC\n"
            "Date: Thu, 25 Dec 2026 04:00:00 UTC\n"
            "Message-Id: <%s>\n"
            "From: alice@krova\n"
            "To: all@ww\n"
            "Subject: %s\n"
            "X-BBS-Msg-Type: B\n"
            "\n%s\n" % (msgid, mid or "%d@krova" % msgid, subject, body))


def bodies(text):
    """Subject -> body (the text after the header, R: lines and the
    empty line after them left out) of every message of an area's text."""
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


def wait_for(cond, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.3)
    return cond()


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/net/tun") and shutil.which("ip"),
                     "needs root, /dev/net/tun and iproute2")
class ForwardTwoStations(unittest.TestCase):
    A_EXTRA = ()

    def setUp(self):
        self.ns = "krov-fwd-%d" % os.getpid()
        run("ip", "netns", "add", self.ns)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns], capture_output=True)
        run(*in_ns(self.ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"))
        self.tmp = tempfile.mkdtemp(prefix="krov-fwd-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.cut = os.path.join(self.tmp, "cut")
        self.setcut(0)
        self.b = Station(startup=startup("krovb", "N0KRB", B_IP, "tun1", ("start telnet",)))
        self.b.write("ftpusers", "n0kra secret /public 0x2000\n")
        self.b.write("spool/areas", "ww World wide\n")
        self.b.write("spool/rewrite", "*@ww ww@$h\n")
        os.makedirs(self.b.path("spool/mail"), exist_ok=True)
        self.start(self.b)
        host_side(self.ns, "tun1", B_HOST)
        self.relay = subprocess.Popen(in_ns(self.ns, "/usr/bin/python3", "-c", RELAY, A_HOST, B_IP, self.cut),
                                      stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_relay)
        port = int(self.relay.stdout.readline())
        self.a = Station(startup=startup("krova", "N0KRA", A_IP, "tun0", self.A_EXTRA + ("start forward",)))
        self.a.write("spool/areas", "ww World wide\n")
        self.a.write("spool/forward.bbs", textwrap.dedent("""\
            # the test's neighbour
            n0krb
            tcp %s %d
            +login:
            *30
            .n0kra
            +Password:
            *30
            .secret
            ww
            """ % (A_HOST, port)))
        random_ff = "".join(chr(0xff) if i % 7 == 0 else chr(32 + i % 90) for i in range(4096))
        rnd = random.Random(5)
        words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
                 for _ in range(3000)]
        lines57 = "\n".join(" ".join(rnd.choice(words) for _ in range(9)) for _ in range(1000))[:57 * 1024]
        self.msgs = {"Short one": "Hello from A.",
                     "With FF bytes": "\n".join(random_ff[i:i + 64] for i in range(0, 4096, 64)),
                     "Long one": lines57}
        text = "".join(message(101 + i, s, b) for i, (s, b) in enumerate(self.msgs.items()))
        os.makedirs(self.a.path("spool/mail"), exist_ok=True)
        with open(self.a.path("spool/mail/ww.txt"), "w", encoding="latin-1") as f:
            f.write(text)
        self.start(self.a)
        host_side(self.ns, "tun0", A_HOST)

    def stop_relay(self):
        self.relay.kill()
        self.relay.wait()
        self.relay.stdout.close()

    def setcut(self, n):
        with open(self.cut, "w") as f:
            f.write(str(n))

    def start(self, st):
        st.argv = in_ns(self.ns, *st.argv)
        st.start()
        self.addCleanup(st.stop)
        st.expect("ready\n", 20)
        st.expect(re.escape(PROMPT))

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        r = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            for n in ("a", "b"):
                if hasattr(self, n):
                    text = re.sub(r"krov> ps\n(?:.*\n)*?(?=krov> )", "", getattr(self, n).text())
                    print("---- station %s ----\n%s" % (n, text[-5000:]))
                    print("---- log %s ----\n%s" % (n, self.log(getattr(self, n))[-3000:]))
                    print("-- mail:", os.listdir(getattr(self, n).path("spool/mail")))
                    for j in os.listdir(getattr(self, n).path("spool/mail")):
                        if j.endswith(".txt"):
                            with open(os.path.join(getattr(self, n).path("spool/mail"), j), encoding="latin-1") as f:
                                print("-- %s: %s" % (j, f.read()[:1500]))
                    q = getattr(self, n).path("spool/mqueue")
                    if os.path.isdir(q):
                        for j in sorted(os.listdir(q)):
                            with open(os.path.join(q, j), encoding="latin-1") as f:
                                print("-- %s: %s" % (j, f.read()[:300]))
        return r

    def area(self, st, name="ww"):
        p = st.path("spool/mail/%s.txt" % name)
        if not os.path.exists(p):
            return ""
        with open(p, encoding="latin-1") as f:
            return f.read()

    def forwarded_marks(self):
        with open(self.a.path("spool/mail/ww.ind"), "rb") as f:
            _, _, recs = mailspool.parse_index(f.read())
        return {r["subject"]: r["bbs"] for r in recs}

    def kick_and_wait(self):
        self.a.cmd("mbox kick n0krb")
        # The forwarding process ends (and writes its marks) when the link
        # does; ps stops listing it.
        wait_for(lambda: "Mbox forwarding" in self.a.cmd("ps"), 10)
        self.assertTrue(wait_for(lambda: "Mbox forwarding" not in self.a.cmd("ps"), 120))

    def test_fbb_compressed_with_a_cut_link(self):
        # First pass: the link is cut in the middle of the long message's
        # blocks (the two short ones are about 3 KB coded).
        self.setcut(14000)
        self.kick_and_wait()
        got = wait_for(lambda: bodies(self.area(self.b)).get("With FF bytes"), 30)
        self.assertTrue(got, "B got no message")
        time.sleep(2)
        first = bodies(self.area(self.b))
        self.assertEqual(sorted(first), ["Short one", "With FF bytes"])
        marks = self.forwarded_marks()
        self.assertNotIn("n0krb", marks["Long one"])
        # Second pass, nothing cut: the long one arrives, nothing twice.
        self.setcut(0)
        self.kick_and_wait()
        self.assertTrue(wait_for(lambda: "Long one" in bodies(self.area(self.b)), 60), "the long one did not arrive")
        got = bodies(self.area(self.b))
        for subj, body in self.msgs.items():
            self.assertEqual(got[subj], [body], subj)
        marks = self.forwarded_marks()
        for subj in self.msgs:
            self.assertIn("n0krb", marks[subj], subj)
        # A copy of a bulletin B has already (same BID, new number) is
        # refused with "FS -" and marked done; B keeps one copy.
        with open(self.a.path("spool/mail/ww.txt"), "a", encoding="latin-1") as f:
            f.write(message(120, "Again", "Hello from A.", mid="101@krova"))
        self.kick_and_wait()
        self.assertTrue(wait_for(lambda: "n0krb" in self.forwarded_marks().get("Again", []), 30),
                        self.forwarded_marks())
        self.assertNotIn("Again", bodies(self.area(self.b)))
        self.assertIn("MBOX bbs mail refused", self.log(self.a))

    def check_plain_or_fbb(self):
        self.kick_and_wait()
        self.assertTrue(wait_for(lambda: len(bodies(self.area(self.b))) == 3, 60), "not all arrived")
        got = bodies(self.area(self.b))
        for subj, body in self.msgs.items():
            self.assertEqual(got[subj], [body], subj)
        marks = self.forwarded_marks()
        for subj in self.msgs:
            self.assertIn("n0krb", marks[subj], subj)

    def log(self, st):
        out = ""
        d = st.path("logs")
        if os.path.isdir(d):
            for n in sorted(os.listdir(d)):
                with open(os.path.join(d, n), encoding="latin-1") as f:
                    out += f.read()
        return out


class ForwardPlain(ForwardTwoStations):
    """The same stations with FBB off at A: "S" offers, "OK", text, "/EX";
    a bulletin B has already gets "NO" and is marked done."""
    A_EXTRA = ("mbox fbb 0",)

    def test_fbb_compressed_with_a_cut_link(self):
        pass

    def test_plain_offers(self):
        self.check_plain_or_fbb()
        with open(self.a.path("spool/mail/ww.txt"), "a", encoding="latin-1") as f:
            f.write(message(120, "Again", "Hello from A.", mid="101@krova"))
        self.kick_and_wait()
        self.assertTrue(wait_for(lambda: "n0krb" in self.forwarded_marks().get("Again", []), 30),
                        self.forwarded_marks())
        self.assertNotIn("Again", bodies(self.area(self.b)))
        self.assertIn("MBOX bbs mail refused", self.log(self.a))


if __name__ == "__main__":
    unittest.main()
