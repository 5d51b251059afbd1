"""Sending messages from the mailbox over telnet on a TUN device inside a
namespace of the test's own: the queue jobs S, SC and SR leave (checked
byte for byte, with the changing date and ids masked), the BBS forms
("OK", "NO - Already have"), refusals, and the BID history. The Linux
telnet program drives one session; a small socket client drives the rest.
Needs root, /dev/net/tun and iproute2."""

import glob
import os
import re
import shutil
import subprocess
import textwrap
import time

import mailspool
from tunnet import STN, TunStationClassTest, tun_startup

# mbox sendquery stays on (users answer "Send(N=no)?"); the queue timer is
# off so that jobs for other hosts wait where the test can read them.
STARTUP = tun_startup("start telnet", "start smtp")

# Logs in and runs steps [(line, regex to wait for)], printing everything
# received (telnet commands removed).
CLIENT = textwrap.dedent("""\
    import socket, sys, ast, re, time
    user, pw, steps = sys.argv[2], sys.argv[3], ast.literal_eval(sys.argv[4])
    s = socket.create_connection((sys.argv[1], 23), timeout=30)
    buf = b""
    def clean(b):
        out, i = bytearray(), 0
        while i < len(b):
            if b[i] == 255 and i + 1 < len(b):
                i += 3 if b[i + 1] in (251, 252, 253, 254) else 2
                continue
            out.append(b[i]); i += 1
        return bytes(out).replace(b"\\r\\n", b"\\n").replace(b"\\r", b"\\n")
    def wait(pat, start=0):
        global buf
        deadline = time.time() + 30
        while not re.search(pat, clean(buf).decode("latin-1")[start:]):
            if time.time() > deadline:
                raise SystemExit("timeout waiting for %r in %r" % (pat, clean(buf)))
            d = s.recv(4096)
            if not d:
                break
            buf += d
    wait("login: ")
    s.sendall(user.encode() + b"\\r\\n")
    wait("Password: ")
    s.sendall(pw.encode() + b"\\r\\n")
    for line, pat in steps:
        mark = len(clean(buf))
        s.sendall(line.encode("latin-1") + b"\\r\\n")
        if pat:
            wait(pat, mark)
    time.sleep(0.3)
    s.settimeout(1)
    try:
        while True:
            d = s.recv(4096)
            if not d:
                break
            buf += d
    except OSError:
        pass
    sys.stdout.write(clean(buf).decode("latin-1"))
""")

USER_PROMPT = r"\?,A,B,C,D,E,F,H,I,IH,IP,J,K,L,M,N,NR,O,P,PI,R,S,T,U,V,W,X,Z >\n"


def mask(text):
    """Dates and ids that change from run to run."""
    text = re.sub(r"Date: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d \w+", "Date: DATE", text)
    text = re.sub(r"<\d+@krovstn>", "<ID@krovstn>", text)
    return text


class MbxSendTest(TunStationClassTest):
    STARTUP = STARTUP

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.st.write("ftpusers", "".join(l + "\n" for l in (
            "n1tst userpw /tmp 0",
            "n0krv bbspw /tmp 0x2000",
            "n2op oppw /tmp 0x40",
            "n3np nopw /tmp 0x1000",
        )))
        cls.st.write("spool/areas", "all  bulletins for everyone\n")
        cls.st.write("spool/rewrite", "*@ww $1\n")
        cls.st.write("spool/names.dat", "# login full name\nn1tst Tess Tester\n")

    def session(self, user, pw, steps):
        p = self.py(CLIENT, STN, user, pw, repr(steps))
        out, _ = p.communicate(timeout=120)
        return out

    def jobs(self):
        """{id: (wrk text, txt text)} of the queue."""
        out = {}
        for w in glob.glob(self.st.path("spool/mqueue/*.wrk")):
            with open(w) as f, open(w[:-4] + ".txt") as g:
                out[os.path.basename(w)[:-4]] = (f.read(), g.read())
        return out

    def new_jobs(self, before):
        return [v for k, v in sorted(self.jobs().items(), key=lambda kv: int(kv[0]))
                if k not in before]

    def test_s_sc_sr_jobs_byte_for_byte(self):
        before = self.jobs()
        out = self.session("n1tst", "userpw", [
            ("", USER_PROMPT),
            ("s fred@faraway.test", r"Bad user or hostname,  please mail 'sysop' for help\n"),
            ("sp zed@198.51.100.7", r"Subject:\n"),
            ("hello zed", r"\(\^A aborts\):\n"),
            ("first line", None),
            ("From the start", None),
            ("/ex", r"Send\(N=no\)\?"),
            ("y", r"Msg queued\n"),
            ("sc zed@198.51.100.7", r"Cc: "),
            ("amy@198.51.100.7, bo@198.51.100.7 cy@198.51.100.7", r"Subject:\n"),
            ("copies", r"\(\^A aborts\):\n"),
            ("cc body\x1a", r"Send\(N=no\)\?"),
            ("y", r"Msg queued\n"),
            ("bye", None),
        ])
        self.assertIn("Enter message.  End with /EX or ^Z in first column (^A aborts):\n", out)
        jobs = self.new_jobs(before)
        self.assertEqual(len(jobs), 3, out)
        (w1, t1), (w2, t2), (w3, t3) = jobs
        self.assertEqual(w1, "198.51.100.7\nn1tst@krovstn\nzed@198.51.100.7\n")
        self.assertEqual(mask(t1), "Date: DATE\nMessage-Id: <ID@krovstn>\n"
                                   "From: Tess Tester <n1tst@krovstn>\nTo: zed@198.51.100.7\n"
                                   "Subject: hello zed\nX-BBS-Msg-Type: P\n\nfirst line\n"
                                   "From the start\n")
        # SC to another host: the copies go first, as a job for this host.
        self.assertEqual(w2, "krovstn\nn1tst@krovstn\namy@198.51.100.7\nbo@198.51.100.7\n"
                             "cy@198.51.100.7\n")
        self.assertEqual(w3, "198.51.100.7\nn1tst@krovstn\nzed@198.51.100.7\n")
        self.assertEqual(t2, t3)
        self.assertEqual(mask(t3), "Date: DATE\nMessage-Id: <ID@krovstn>\n"
                                   "From: Tess Tester <n1tst@krovstn>\nTo: zed@198.51.100.7\n"
                                   "Cc: amy@198.51.100.7, bo@198.51.100.7, cy@198.51.100.7\n"
                                   "Subject: copies\nX-BBS-Msg-Type: P\n\ncc body\n")

    def test_reply_and_local_delivery(self):
        # A message to n1tst, delivered into its area, then replied to.
        self.session("n2op", "oppw", [
            ("", USER_PROMPT),
            ("s n1tst", r"Subject:\n"),
            ("re: Question", r"aborts\):\n"),
            ("what is up?", None),
            ("/EX", r"Send\(N=no\)\?"),
            ("y", r"Msg queued\n"),
            ("bye", None)])
        deadline = time.time() + 30
        while time.time() < deadline and not os.path.exists(self.st.path("spool/mail/n1tst.txt")):
            time.sleep(0.3)
        self.assertEqual(len(mailspool.check_area(self.st.path("spool/mail"), "n1tst")), 1)
        with open(self.st.path("spool/mail/n1tst.txt")) as f:
            stored = f.read()
        self.assertIn("\nFrom: n2op@krovstn\nTo: n1tst\nSubject: re: Question\n", stored)
        before = self.jobs()
        # The queue keeps the reply while no queue run happens.
        self.st.cmd("smtp mode route")
        out = self.session("n1tst", "userpw", [
            ("", USER_PROMPT),
            ("sr 1", r"Subject: re: Question\n"),
            ("thanks", None),
            ("/ex", r"Send\(N=no\)\?"),
            ("y", r"Msg queued\n"),
            ("bye", None)])
        self.assertIn("Subject: re: Question\n", out)
        jobs = [j for j in self.new_jobs(before)]
        if not jobs:
            # Delivered already: read it from the area.
            deadline = time.time() + 30
            while time.time() < deadline and not os.path.exists(self.st.path("spool/mail/n2op.txt")):
                time.sleep(0.3)
            with open(self.st.path("spool/mail/n2op.txt")) as f:
                body = f.read()
        else:
            body = jobs[0][1]
        # SF: the current message, its main header lines and body, forwarded.
        before = self.jobs()
        self.session("n1tst", "userpw", [
            ("", USER_PROMPT),
            ("sf zed@198.51.100.7", r"Subject:\n"),
            ("fwd", r"Send\(N=no\)\?"),
            ("y", r"Msg queued\n"),
            ("bye", None)])
        fwd = [j for j in self.new_jobs(before) if j[0].startswith("198.51.100.7\n")]
        self.assertEqual(len(fwd), 1)
        self.assertRegex(fwd[0][1], r"\nSubject: fwd\n\n"  # no type line for F
                                    r"----- Forwarded message -----\n\nDate: [^\n]+\n"
                                    r"From: n2op@krovstn\nTo: n1tst\nSubject: re: Question\n\n"
                                    r"what is up\?\n\n----- End of forwarded message -----\n$")
        self.assertRegex(body, r"\nTo: n2op@krovstn\nSubject: re: Question\n"
                               r"In-Reply-To: your message of \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n"
                               r"             <\d+@krovstn>\n\nthanks\n")

    def test_bbs_bulletin_ok_then_already_have(self):
        sid = "[KROV-2.0-BHM$]"
        steps = [
            (sid, r">\n"),
            ("SB ALL @ WW < N0CALL $BID1", r"OK\n"),
            ("Test bulletin", None),
            ("R:261224/1200Z @:N9ZZZ.#NCA.CA.USA.NOAM", None),
            ("bulletin body", None),
            ("/EX", r">\n"),
            ("SB ALL @ WW < N0CALL", r"NO - No BID!\n"),
            ("SB ALL @ @", r"NO - syntax error\n"),
            ("bye", None),
        ]
        out = self.session("n0krv", "bbspw", steps)
        self.assertIn("OK\n", out)
        deadline = time.time() + 30
        while time.time() < deadline:
            p = self.st.path("spool/mail/all.txt")
            if os.path.exists(p):
                with open(p) as f:
                    if "bulletin body" in f.read():
                        break
            time.sleep(0.3)
        with open(self.st.path("spool/mail/all.txt")) as f:
            text = f.read()
        self.assertIn("\nMessage-Id: <bid1@n0krv.bbs>\nFrom: n0call%n0krv.bbs@krovstn\n"
                      "To: all@ww\nSubject: Test bulletin\nX-BBS-Msg-Type: B\n", text)
        self.assertIn("\n\nR:261224/1200Z @:N9ZZZ.#NCA.CA.USA.NOAM\nbulletin body\n", text)
        with open(self.st.path("spool/history")) as f:
            self.assertRegex(f.read(), r"(?m)^bid1 \d+$")
        # Once delivered the BID is known, in any case.
        out = self.session("n0krv", "bbspw", [
            (sid, r">\n"), ("SB ALL @ WW < N0CALL $bId1", r"Already have"), ("bye", None)])
        self.assertIn("NO - Already have bid1\n", out)

    def test_loop_hold_and_bulletin_settings(self):
        out = self.st.cmd("bulletin loophold")
        self.assertIn("Loop hold after: 2\n", out)
        self.st.cmd("bulletin date on")
        try:
            self.session("n0krv", "bbspw", [
                ("[KROV-2.0-BHM$]", r">\n"),
                ("SB ALL @ WW < N0CALL $LOOPBID", r"OK\n"),
                ("looped", None),
                ("R:261220/0815Z @:KROVSTN.#NCA.CA @:OTHER", None),
                ("R:261221/0930Z @:KROVSTN.#NCA.CA", None),
                ("text after the R: lines", None),
                ("/EX", r">\n"),
                ("bye", None)])
        finally:
            self.st.cmd("bulletin date off")
        path = self.st.path("spool/mail/all.txt")

        def stored():
            if not os.path.exists(path):
                return ""
            with open(path) as f:
                return f.read()
        deadline = time.time() + 30
        while time.time() < deadline and "loopbid" not in stored():
            time.sleep(0.3)
        text = stored()
        msg = [m for m in re.split(r"\n(?=From )", text) if "<loopbid@n0krv.bbs>" in m][0]
        self.assertIn("X-BBS-Hold: Loop\nDate: 21 Dec 26 09:30:00 GMT\n", msg)
        with open(self.st.path("spool/mail/all.ind"), "rb") as f:
            _, _, recs = mailspool.parse_index(f.read())
        self.assertTrue([r for r in recs if r["subject"] == "looped"][0]["status"] & 8)

    def test_third_party_and_refusals(self):
        self.st.cmd("third-party off")
        try:
            out = self.session("n3np", "nopw", [
                ("", USER_PROMPT),
                ("s somebody", r"Third Party mail is not permitted.\n"),
                ("s sysop", r"Subject:\n"),
                ("x", r"aborts\):\n"),
                ("\x01", r"Msg aborted\n"),
                ("s all", r"Subject:\n"),
                ("x", r"aborts\):\n"),
                ("text", None),
                ("/ex", r"Send\(N=no\)\?"),
                ("n", r"Msg aborted\n"),
                ("sx bob", r"S command syntax error.\n"),
                ("s", r"S command syntax error - format is:\nS\[C\|F\] name \[@ host\] "
                      r"\[< from_addr\] \[\$bulletin_id\]\nSR \[number\]\n"),
                ("bye", None)])
        finally:
            self.st.cmd("third-party on")
        self.assertIn("Third Party mail is not permitted.\n", out)

    def test_message_over_the_size_limit_is_discarded(self):
        before = self.jobs()
        self.st.cmd("smtp maxsize 200")
        try:
            out = self.session("n1tst", "userpw", [("", USER_PROMPT),
                                                   ("s zed@198.51.100.7", r"Subject:\n"),
                                                   ("long", r"aborts\):\n")] +
                               [("y" * 60, None)] * 5 + [("/ex", r"Msg aborted\n"), ("bye", None)])
        finally:
            self.st.cmd("smtp maxsize 10485760")
        self.assertIn("Message too long\nMsg aborted\n", out)
        self.assertEqual(self.new_jobs(before), [])

    def test_linux_telnet_program(self):
        if not shutil.which("telnet"):
            self.skipTest("needs telnet")
        before = self.jobs()
        lines = ["n1tst", "userpw", "", "s zed@198.51.100.7", "via telnet", "telnet text",
                 "/ex", "y", "bye"]
        p = subprocess.Popen(self.nsargv("telnet", STN, "23"), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for l in lines:
            time.sleep(0.6)
            p.stdin.write(l.encode() + b"\n")
            p.stdin.flush()
        time.sleep(1)
        p.stdin.close()
        out = p.stdout.read().decode("latin-1")
        p.wait(30)
        p.stdout.close()
        self.assertIn("Msg queued", out)
        jobs = self.new_jobs(before)
        self.assertEqual(len(jobs), 1, out)
        self.assertEqual(jobs[0][0], "198.51.100.7\nn1tst@krovstn\nzed@198.51.100.7\n")
        self.assertIn("\nSubject: via telnet\n", jobs[0][1])
        self.assertTrue(jobs[0][1].endswith("\n\ntelnet text\n"))


if __name__ == "__main__":
    import unittest
    unittest.main()
