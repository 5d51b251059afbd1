"""The SMTP server and local delivery with real clients (Python smtplib,
swaks, curl) over TCP on a TUN device inside a namespace of the test's own:
the reply table, delivery into areas checked with an independent reader of
the store, dot-stuffing, per-copy Message-Ids, the BID duplicate drop, the
job lines of a remote recipient, re-queueing behind a locked area, the
remote-control listener, mailmsg/rewrite, and a kill -9 right after each
"250" followed by a restart. Needs root, /dev/net/tun and iproute2."""

import fcntl
import glob
import os
import re
import shutil
import socket
import subprocess
import textwrap
import time
import unittest

import mailspool
from krovtest import PROMPT, Station
from tunnet import HOST, STN, TunStationClassTest, TunStationTest, host_side, in_ns, tun_startup

STARTUP = tun_startup("start smtp", "start remote", "remote -s s3cret")

# Runs a list of raw SMTP lines (bytes literals) and prints every reply line.
RAW = textwrap.dedent("""\
    import socket, sys, ast
    s = socket.create_connection((sys.argv[1], 25), timeout=20)
    f = s.makefile("rb")
    def reply():
        out = []
        while True:
            l = f.readline().decode("latin-1").rstrip("\\r\\n")
            out.append(l)
            if len(l) < 4 or l[3] != "-":
                return out
    print("\\n".join(reply()))
    for line in ast.literal_eval(sys.argv[2]):
        s.sendall(line)
        if line.endswith(b"\\n") and not line.startswith(b"#"):
            print("\\n".join(reply()))
""")

SEND = textwrap.dedent("""\
    import smtplib, sys, ast
    frm, rcpts, msg = sys.argv[2], ast.literal_eval(sys.argv[3]), sys.argv[4]
    s = smtplib.SMTP(sys.argv[1], 25, timeout=30)
    s.helo("peer.test")
    s.sendmail(frm, rcpts, msg.encode("latin-1"))
    s.quit()
    print("sent")
""")


def area_text(st, area):
    p = st.path("spool/mail/%s.txt" % area)
    if not os.path.exists(p):
        return ""
    with open(p, encoding="latin-1") as f:
        return f.read()


def wait_for(cond, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.2)
    return cond()


class SmtpServerTest(TunStationClassTest):
    STARTUP = STARTUP

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.st.write("alias", "# aliases\nteam  bob, carol\n\tdave\nfar x@198.51.100.7\n")
        cls.st.write("spool/rewrite", "".join(l + "\n" for l in (
            "# pattern replacement flags",
            "*@oldname $1@krovstn",
            "spam* refuse",
            "boss carol r",
            "carol dave",
        )))

    def raw(self, lines):
        p = self.py(RAW, STN, repr(lines))
        out, _ = p.communicate(timeout=60)
        return out.splitlines()

    def send(self, rcpts, msg, frm="alice@peer.test"):
        p = self.py(SEND, STN, frm, repr(rcpts), msg)
        out, _ = p.communicate(timeout=60)
        self.assertEqual(out.strip(), "sent")

    def spool(self):
        return self.st.path("spool/mail")

    def test_reply_table(self):
        long_cmd = b"rcpt to:<" + b"a" * 600 + b">\r\n"
        out = self.raw([b"HELP\r\n", b"NOOP\r\n", b"DATA\r\n", b"mail from: alice\r\n",
                        b"MAIL FROM:<alice@peer.test>\r\n", b"RCPT TO:<>\r\n",
                        b"RCPT TO:<!bang>\r\n", b"RCPT TO:<spammer>\r\n", long_cmd,
                        b"EXPN team\r\n", b"VRFY\r\n", b"XLZW 8 0\r\n", b"FROB\r\n",
                        b"RSET\r\n", b"HELO peer\r\n", b"QUIT\r\n"])
        self.assertEqual(out, [
            "220 krovstn SMTP ready",
            "214-Commands:",
            "214-HELO NOOP MAIL QUIT RCPT HELP DATA RSET EXPN VRFY XLZW",
            "214 End",
            "250 Ok",
            "503 Need RCPT (recipient)",
            "501 Syntax error",
            "250 Ok",
            "501 Syntax error",
            "550 <!bang> address unknown",
            "550 <spammer> address unknown",
            # Read to its end and refused whole: never a second command.
            "500 Line too long",
            "250-bob",
            "250-carol",
            "250 dave",
            "501 Syntax error",
            "500 Command unrecognized",
            "500 Command unrecognized",
            "250 Reset state",
            "250 krovstn, Share and Enjoy!",
            "221 Closing",
        ])

    def test_size_and_recipient_caps(self):
        self.st.cmd("smtp maxsize 2000")
        self.st.cmd("smtp maxrcpt 2")
        try:
            big = b"Subject: big\r\n\r\n" + b"x" * 70 + b"\r\n"
            out = self.raw([b"HELO peer\r\n", b"MAIL FROM:<a@peer.test>\r\n",
                            b"RCPT TO:<capped>\r\n", b"RCPT TO:<capped2>\r\n",
                            b"RCPT TO:<capped3>\r\n", b"DATA\r\n", big * 40 + b".\r\n",
                            b"RCPT TO:<capped>\r\n", b"DATA\r\n", big + b".\r\n",
                            b"QUIT\r\n"])
        finally:
            self.st.cmd("smtp maxsize 10485760")
            self.st.cmd("smtp maxrcpt 100")
        self.assertEqual(out[3:], ["250 Ok", "250 Ok", "452 Too many recipients",
                                   "354 Enter mail, end with .", "552 Message too big",
                                   "250 Ok", "354 Enter mail, end with .", "250 Sent",
                                   "221 Closing"])
        self.assertTrue(wait_for(lambda: "Subject: big" in area_text(self.st, "capped")))
        self.assertEqual(area_text(self.st, "capped").count("Subject: big"), 1)
        self.assertEqual(area_text(self.st, "capped2"), "")

    def test_relay_list(self):
        self.st.cmd("smtp relay 198.51.100.0/24")
        try:
            out = self.raw([b"HELO peer\r\n", b"MAIL FROM:<a@peer.test>\r\n",
                            b"RCPT TO:<far@198.51.100.7>\r\n", b"RCPT TO:<near>\r\n",
                            b"QUIT\r\n"])
        finally:
            self.st.cmd("smtp relay any")
        self.assertEqual(out[3:5], ["550 Relaying denied", "250 Ok"])

    def test_delivery_headers_dots_and_ids(self):
        msg = ("From: alice@peer.test\r\nTo: dotty\r\nSubject: dots\r\n"
               "Message-Id: <777@krovstn>\r\n\r\n"
               ".leading dot kept\r\n..two dots\r\nFrom the body\r\nend\r\n")
        self.send(["dotty@krovstn", "erin"], msg)
        bob = wait_for(lambda: area_text(self.st, "dotty") if "end\n" in area_text(self.st, "dotty") else "")
        erin = wait_for(lambda: area_text(self.st, "erin") if "end\n" in area_text(self.st, "erin") else "")
        for text in (bob, erin):
            self.assertRegex(text, r"^From alice@peer\.test \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n"
                                   r"Received: from peer\.test by krovstn \(KROV2\.0\) with SMTP\n"
                                   r"\tid AA\d+ ; \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d \w+\n")
            self.assertIn("\nDate: ", text)  # added: the message had none
            # smtplib stuffs dots; the server undoes it exactly once.
            self.assertIn("\n.leading dot kept\n..two dots\n>From the body\nend\n\n", text)
        ids = [re.search(r"Message-Id: <([^>]+)>", t).group(1) for t in (bob, erin)]
        self.assertEqual(ids[0], "777@krovstn")
        self.assertNotEqual(ids[0], ids[1])
        self.assertNotIn("Apparently-To:", erin)  # the message has a To:
        for area in ("dotty", "erin"):
            self.assertTrue(mailspool.check_area(self.spool(), area))
        with open(os.path.join(self.spool(), "dotty.ind"), "rb") as f:
            _, _, recs = mailspool.parse_index(f.read())
        self.assertEqual(recs[-1]["subject"], "dots")
        self.assertEqual(recs[-1]["to"], "dotty")
        self.assertEqual(glob.glob(self.st.path("spool/mqueue/*.wrk")), [])

    def test_aliases_rewrite_and_percent(self):
        self.send(["team", "alice@oldname", "boss"], "Subject: group\r\n\r\nhello team\r\n")
        for area in ("bob", "carol", "dave", "alice"):
            self.assertTrue(wait_for(lambda: "hello team" in area_text(self.st, area)), area)
        # Without To: or Cc: each copy names its area.
        self.assertIn("\nApparently-To: alice\n", area_text(self.st, "alice"))
        # "boss" -> carol -> (r flag) dave: carol gets the alias copy only.
        self.assertEqual(area_text(self.st, "dave").count("hello team"), 2)
        self.assertEqual(area_text(self.st, "carol").count("hello team"), 1)

    def test_bid_duplicate_dropped(self):
        msg = "Subject: bul\r\nMessage-Id: <DUPBID1@N0ABC.bbs>\r\n\r\nbulletin text %d\r\n"
        self.send(["allbul"], msg % 1)
        self.assertTrue(wait_for(lambda: "bulletin text 1" in area_text(self.st, "allbul")))
        self.assertIn("DUPBID1 ", self.st.read("spool/history"))
        self.send(["allbul"], msg % 2)  # answered 250 and dropped
        self.send(["allbul"], "Subject: x\r\n\r\nmarker\r\n")
        self.assertTrue(wait_for(lambda: "marker" in area_text(self.st, "allbul")))
        self.assertNotIn("bulletin text 2", area_text(self.st, "allbul"))

    def test_remote_recipient_job_lines(self):
        self.send(["zed@198.51.100.7"], "Subject: out\r\n\r\nfor far away\r\n")

        def job():
            for w in glob.glob(self.st.path("spool/mqueue/*.wrk")):
                with open(w) as f:
                    text = f.read()
                if text.startswith("198.51.100.7\n") and "zed@" in text:
                    return w, text
            return None
        found = wait_for(job)
        self.assertIsNotNone(found)
        w, text = found
        self.assertEqual(text, "198.51.100.7\nalice@peer.test\nzed@198.51.100.7\n")
        with open(w[:-4] + ".txt") as f:
            self.assertIn("for far away\n", f.read())
        os.unlink(w)
        os.unlink(w[:-4] + ".txt")

    def test_locked_area_requeues(self):
        lck = os.path.join(self.spool(), "locked.lck")
        os.makedirs(self.spool(), exist_ok=True)
        fd = os.open(lck, os.O_CREAT | os.O_WRONLY, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, b"%10u\n" % os.getpid())
        try:
            self.send(["locked"], "Subject: wait\r\n\r\nbehind the lock\r\n")
            time.sleep(2)
            self.assertEqual(area_text(self.st, "locked"), "")
            jobs = []
            for w in glob.glob(self.st.path("spool/mqueue/*.wrk")):
                with open(w) as f:
                    if f.read().endswith("\nlocked\n"):
                        jobs.append(w)
            self.assertEqual(len(jobs), 1)
        finally:
            os.unlink(lck)
            os.close(fd)
        self.st.cmd("smtp kick")
        self.assertTrue(wait_for(lambda: "behind the lock" in area_text(self.st, "locked")))
        time.sleep(1)
        self.assertEqual(area_text(self.st, "locked").count("behind the lock"), 1)
        self.assertEqual(mailspool.check_area(self.spool(), "locked").__len__(), 1)

    def test_xlzw_session(self):
        # After XLZW both directions are compressed; the client side is the
        # wire-format model of test_lzw_model, independent of our code.
        code = textwrap.dedent("""\
            import socket, sys
            sys.path.insert(0, sys.argv[2])
            from test_lzw_model import model_compress, model_expand
            s = socket.create_connection((sys.argv[1], 25), timeout=20)
            f = s.makefile("rb")
            print(f.readline().decode().strip())
            s.sendall(b"XLZW 9 0\\r\\n")
            print(f.readline().decode().strip())
            talk = (b"HELO peer.test\\r\\nMAIL FROM:<z@peer.test>\\r\\nRCPT TO:<lzwuser>\\r\\n"
                    b"DATA\\r\\nSubject: squeezed\\r\\n\\r\\n" + b"compressed line\\r\\n" * 50 +
                    b".\\r\\nQUIT\\r\\n")
            s.sendall(model_compress(talk, 9))
            data = f.read()
            print(model_expand(data).decode().replace("\\r\\n", "\\n"), end="")
            """)
        p = self.py(code, STN, os.path.dirname(os.path.abspath(__file__)))
        out, _ = p.communicate(timeout=60)
        self.assertEqual(out.splitlines(), [
            "220 krovstn SMTP ready", "250 9 0 LZW Ok", "250 krovstn, Share and Enjoy!",
            "250 Ok", "250 Ok", "354 Enter mail, end with .", "250 Sent", "221 Closing"])
        self.assertTrue(wait_for(lambda: area_text(self.st, "lzwuser").count("compressed line\n") == 50))

    def test_swaks_and_curl(self):
        if shutil.which("swaks"):
            r = self.inns("swaks", "--server", STN, "--to", "swakuser@krovstn", "--from",
                          "s@peer.test", "--helo", "peer.test", "--header", "Subject: via swaks",
                          "--body", "swaks body", timeout=60, check=False)
            self.assertIn("250 Sent", r.stdout)
            self.assertTrue(wait_for(lambda: "swaks body" in area_text(self.st, "swakuser")))
        mail = os.path.join(self.tmp, "curl.eml")
        with open(mail, "w") as f:
            f.write("Subject: via curl\r\n\r\ncurl body\r\n")
        r = self.inns("curl", "-sS", "--max-time", "30", "smtp://%s" % STN, "--mail-from",
                      "c@peer.test", "--mail-rcpt", "curluser", "-T", mail, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: "curl body" in area_text(self.st, "curluser")))

    def test_mailmsg_and_rewrite_commands(self):
        out = self.st.cmd("rewrite fred@oldname")
        self.assertIn("to: fred@krovstn\n", out)
        out = self.st.cmd("rewrite nobody")
        self.assertIn("to: nobody\n", out)
        self.st.cmd('mailmsg opuser "from the console" "console text"')
        self.assertTrue(wait_for(lambda: "console text" in area_text(self.st, "opuser")))
        text = area_text(self.st, "opuser")
        self.assertIn("\nFrom: sysop@krovstn\n", text)
        self.assertIn("\nSubject: from the console\n", text)

    def test_remote_control(self):
        # Kick (no key needed), then a reset with a wrong key: logged, ignored.
        self.py("import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM);"
                "s.sendto(b'\\x03', (sys.argv[1], 1234));"
                "s.sendto(b'\\x01wrong', (sys.argv[1], 1234))", STN, stdout=subprocess.DEVNULL).wait(20)

        def logtext():
            out = ""
            for p in glob.glob(self.st.path("logs/*")):
                with open(p, errors="replace") as f:
                    out += f.read()
            return out
        self.assertTrue(wait_for(lambda: "Remote reset %s PASSWORD FAIL" % HOST in logtext()))
        self.assertIn("Remote kick by %s for host %s" % (HOST, HOST), logtext())
        self.assertIsNone(self.st.proc.poll())
        self.st.cmd("remark still-here", "still-here")


class SmtpFreshStationTest(TunStationTest):
    """Tests that end or restart the station."""
    STARTUP = STARTUP

    def test_remote_exit_with_key_and_source_list(self):
        self.st.cmd("stop remote")
        self.st.cmd("start remote 1234 198.51.100.0/24")
        send = ("import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM);"
                "s.sendto(b'\\x02s3cret', (sys.argv[1], 1234))")
        self.py(send, STN, stdout=subprocess.DEVNULL).wait(20)
        time.sleep(1.5)
        self.assertIsNone(self.st.proc.poll())  # not from the allowed network
        self.st.cmd("stop remote")
        self.st.cmd("start remote")
        self.py(send, STN, stdout=subprocess.DEVNULL).wait(20)
        self.assertEqual(self.st.wait(20), 0)

    def test_kill_after_each_250_delivers_once(self):
        # Each message is acknowledged, the station killed at once, and
        # restarted; nothing acknowledged may be lost or doubled.
        n = 4
        for i in range(n):
            code = textwrap.dedent("""\
                import smtplib, sys
                s = smtplib.SMTP(sys.argv[1], 25, timeout=30)
                s.helo("peer.test")
                s.sendmail("a@peer.test", ["crash"], b"Subject: c\\r\\n\\r\\ncrash body %s\\r\\n")
                print("acked", flush=True)
                """ % i)
            p = self.py(code, STN)
            out = p.stdout.readline()
            self.assertEqual(out.strip(), "acked")
            self.st.proc.kill()
            self.st.proc.wait(10)
            p.kill()
            p.wait(10)
            p.stdout.close()
            # The same directory, a new process.
            old = self.st
            st = Station(startup=None)
            shutil.rmtree(st.dir, True)
            st.dir = old.dir
            st.argv = in_ns(self.ns, *st.argv)
            st.start()
            self.addCleanup(st.stop)
            st.expect("ready\n", 20)
            st.expect(re.escape(PROMPT))
            host_side(self.ns, "tun0", HOST)
            self.st = st
        text = wait_for(lambda: area_text(self.st, "crash")
                        if area_text(self.st, "crash").count("crash body") >= n else "", 40)
        time.sleep(1)
        text = area_text(self.st, "crash")
        for i in range(n):
            self.assertEqual(text.count("crash body %d\n" % i), 1, text)
        self.assertEqual(len(mailspool.check_area(self.st.path("spool/mail"), "crash")), n)


if __name__ == "__main__":
    unittest.main()
