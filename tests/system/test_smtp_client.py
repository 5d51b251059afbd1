"""The SMTP client and the mail queue on the real station, on a TUN device
inside a namespace of the test's own (host 192.0.2.1, station 192.0.2.2),
with real peers there:

- Exim (exim4-daemon-light, its own configuration, port 25 on 192.0.2.1)
  receives two queued jobs over one connection, the text intact (dots,
  ">From", a last line without a line end); a recipient Exim refuses with
  550 comes back to the sender as a bounce whose transcript shows
  ">>> RCPT" and the reply, while the other recipient gets the message.
- A peer of the test's own that drops the connection in the middle of
  DATA leaves the job queued, and the next run delivers it.
- With "usemx", dnsmasq serves two MX records; the preferred one refuses
  connections and the message reaches Exim through the second.
- A recipient Exim defers (451) stays in the job alone while the other
  gets the message; a job that keeps being deferred is returned once its
  text is older than "dtimeout".
- The queue listing and "smtp kill" (a locked job asks first)."""

import os
import re
import shutil
import subprocess
import textwrap
import time
import unittest

from tunnet import HOST, STN, TunStationClassTest, tun_startup
import mailspool

EXIM = shutil.which("exim4") or "/usr/sbin/exim4"
DROPPER = "192.0.2.3"  # a peer that hangs up in the middle of DATA
DEADMX = "192.0.2.4"   # a preferred MX where nothing listens
QDIR = os.path.join("spool", "mqueue")
SPOOL = os.path.join("spool", "mail")

EXIM_CONF = """\
keep_environment =
exim_user = root
exim_group = root
never_users =
host_lookup =
rfc1413_hosts =
primary_hostname = exim.test
qualify_domain = exim.test
spool_directory = {d}/spool
log_file_path = {d}/log/%slog
daemon_smtp_ports = 25
local_interfaces = {host}
acl_smtp_rcpt = acl_rcpt
begin acl
acl_rcpt:
  deny local_parts = refuse
       message = no such user here
  defer local_parts = later
        message = try again later
  accept
begin routers
all:
  driver = accept
  transport = mbox
begin transports
mbox:
  driver = appendfile
  file = {d}/mbox
  user = nobody
  envelope_to_add
  return_path_add
"""

# An SMTP peer that serves two connections on argv[1]:25: on the first it
# answers up to DATA, takes two lines of text and hangs up; on the second it
# takes the whole message and writes it (with the envelope) to argv[2].
DROP = textwrap.dedent("""\
    import socket, sys
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((sys.argv[1], 25))
    srv.listen(2)
    print("listening", flush=True)
    for run in (1, 2):
        c, _ = srv.accept()
        c.settimeout(60)
        f = c.makefile("rb")
        c.sendall(b"220 dropper ready\\r\\n")
        env, text, indata = [], [], False
        while True:
            line = f.readline()
            if not line:
                break
            if indata:
                if line in (b".\\r\\n", b".\\n"):
                    indata = False
                    c.sendall(b"250 taken\\r\\n")
                    continue
                text.append(line)
                if run == 1 and len(text) == 2:
                    break
                continue
            w = line.decode().strip()
            env.append(w)
            if w.upper().startswith("DATA"):
                indata = True
                c.sendall(b"354 go\\r\\n")
            elif w.upper().startswith("QUIT"):
                c.sendall(b"221 bye\\r\\n")
                break
            elif w.upper().startswith("XLZW"):
                c.sendall(b"500 what\\r\\n")
            else:
                c.sendall(b"250 ok\\r\\n")
        f.close()
        c.close()
        if run == 2:
            with open(sys.argv[2], "wb") as out:
                out.write(("\\n".join(env) + "\\n--\\n").encode() + b"".join(text))
""")


def job(st, jid, host, sender, rcpts, text):
    """A queue job written as the queue writes it: text first, then the
    control file."""
    with open(st.path(os.path.join(QDIR, "%d.txt" % jid)), "w") as f:
        f.write(text)
    with open(st.path(os.path.join(QDIR, "%d.wrk" % jid)), "w") as f:
        f.write("%s\n%s\n%s" % (host, sender, "".join(r + "\n" for r in rcpts)))


def message(subject, body):
    return ("Received: by krovstn with SMTP\n\tid AA1 ; Thu, 25 Dec 2026 04:00:00 UTC\n"
            "Date: Thu, 25 Dec 2026 04:00:00 UTC\nMessage-Id: <%s@krovstn>\n"
            "From: sysop@krovstn\nTo: someone\nSubject: %s\n\n%s" % (subject, subject, body))


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


@unittest.skipUnless(os.path.exists(EXIM) and shutil.which("dnsmasq"),
                     "needs exim4-daemon-light and dnsmasq")
class SmtpClientTest(TunStationClassTest):
    STARTUP = tun_startup("domain addserver %s 1" % HOST, "domain retries 1",
                          "domain maxwait 2", "smtp t4 30")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for a in (DROPPER, DEADMX):
            cls.inns("ip", "addr", "add", a + "/32", "dev", "lo")
        d = cls.exim_dir = os.path.join(cls.tmp, "exim")
        for sub in ("spool", "log"):
            os.makedirs(os.path.join(d, sub))
        os.chmod(d, 0o777)
        os.chmod(cls.tmp, 0o755)  # Exim delivers as nobody
        with open(os.path.join(d, "exim.conf"), "w") as f:
            f.write(EXIM_CONF.format(d=d, host=HOST))
        exim = subprocess.Popen(cls.nsargv(EXIM, "-C", os.path.join(d, "exim.conf"), "-bdf", "-odi"),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(cls._stop_exim, exim)
        dns_log = os.path.join(cls.tmp, "dnsmasq.log")
        dns = subprocess.Popen(cls.nsargv(
            "dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--listen-address=" + HOST, "--bind-interfaces", "--log-queries",
            "--log-facility=" + dns_log, "--pid-file=", "--user=root",
            "--host-record=exim.test,%s" % HOST, "--host-record=mx1.mx.test,%s" % DEADMX,
            "--host-record=mx2.mx.test,%s" % HOST, "--mx-host=mx.test,mx2.mx.test,20",
            "--mx-host=mx.test,mx1.mx.test,10", "--auth-zone=mx.test",
            "--auth-zone=exim.test", "--auth-server=ns.mx.test,%s" % HOST),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(lambda: dns.poll() is None and (dns.kill(), dns.wait(10)))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            r = cls.inns("bash", "-c", "exec 3<>/dev/tcp/%s/25 && head -c3 <&3" % HOST, check=False)
            if r.stdout.startswith("220"):
                break
            time.sleep(0.2)
        os.makedirs(cls.st.path(QDIR), exist_ok=True)
        os.makedirs(cls.st.path(SPOOL), exist_ok=True)

    @staticmethod
    def _stop_exim(p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)

    def mbox(self):
        return read(os.path.join(self.exim_dir, "mbox"))

    def wait_for(self, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = what()
            if r:
                return r
            time.sleep(0.2)
        self.fail("timed out; station said:\n" + self.st.text()[-3000:])

    def queued(self, jid):
        return os.path.exists(self.st.path(os.path.join(QDIR, "%d.wrk" % jid)))

    def test_exim_receives_the_queue_and_a_550_bounces(self):
        body1 = "first line\n.leading dot\n..two dots\n>From quoted\nlast line, no end"
        body2 = "second message\n"
        job(self.st, 910001, "exim.test", "sysop@krovstn", ["alice@exim.test", "refuse@exim.test"],
            message("one", body1))
        job(self.st, 910002, "exim.test", "sysop@krovstn", ["bob@exim.test"], message("two", body2))
        out = self.st.cmd("smtp list")
        self.assertIn("S   Job   Size Date  Time  Host                 From\n", out)
        self.assertRegex(out, r"\n  910001 +%d \d\d/\d\d \d\d:\d\d exim\.test +sysop@krovstn\n"
                              r"  To: alice@exim\.test refuse@exim\.test\n" % len(message("one", body1)))
        self.st.cmd("smtp trace 2")
        self.st.cmd("smtp kick")
        self.wait_for(lambda: not self.queued(910001) and not self.queued(910002))
        self.st.cmd("smtp trace 0")
        box = self.wait_for(lambda: self.mbox().count("\nSubject: ") == 2 and self.mbox())
        # Both jobs went over one connection, pipelined after EHLO (Exim
        # advertises it), XLZW refused.
        trace = self.st.text()
        self.assertEqual(trace.count("Trying Connection to exim.test"), 1)
        self.assertIn("smtp sent: XLZW 9 0", trace)
        self.assertIn("smtp sent: EHLO krovstn", trace)
        self.assertNotIn("synchronization", trace)
        one = box[box.index("Subject: one"):]
        self.assertIn("\n\nfirst line\n.leading dot\n..two dots\n>From quoted\nlast line, no end\n", one)
        self.assertIn("Envelope-to: alice@exim.test\n", box)
        self.assertNotIn("Envelope-to: alice@exim.test, refuse", box)
        self.assertIn("\n\nsecond message\n", box)
        # The refused recipient: a bounce to the sender's local area.
        bounce = self.wait_for(lambda: read(self.st.path(os.path.join(SPOOL, "sysop.txt"))))
        self.assertIn("Subject: Failed mail", bounce)
        self.assertIn(">>> RCPT TO:<refuse@exim.test>", bounce)
        self.assertRegex(bounce, r"<<< 550 no such user here")
        self.assertIn("While talking to exim.test:", bounce)
        self.assertIn("Subject: one", bounce)
        self.assertEqual(len(mailspool.check_area(self.st.path(SPOOL), "sysop")), 1)
        log = "".join(read(self.st.path("logs/" + n)) for n in os.listdir(self.st.path("logs")))
        self.assertIn("SMTP sent job 910002 To: bob@exim.test From: sysop@krovstn", log)

    def test_drop_in_data_keeps_the_job_for_the_next_run(self):
        got = os.path.join(self.tmp, "dropper.out")
        p = self.py(DROP, DROPPER, got)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait(10)))
        self.assertEqual(p.stdout.readline().strip(), "listening")
        body = "".join("line %d of a message cut short\n" % i for i in range(50))
        job(self.st, 920001, DROPPER, "sysop@krovstn", ["carol@dropper.test"], message("cut", body))
        self.st.cmd("smtp kick")
        # The first connection ends in the middle of DATA; the job stays and
        # its lock is released.
        self.wait_for(lambda: not os.path.exists(self.st.path(os.path.join(QDIR, "920001.lck")))
                      and "smtp_send" not in self.st.cmd("ps"))
        self.assertTrue(self.queued(920001))
        self.st.cmd("smtp kick")
        p.wait(60)
        self.wait_for(lambda: not self.queued(920001))
        text = read(got)
        self.assertIn("MAIL FROM:<sysop@krovstn>\nRCPT TO:<carol@dropper.test>\nDATA\n", text)
        self.assertTrue(text.endswith(body), repr(text[-300:]))
        self.assertFalse(os.path.exists(self.st.path(os.path.join(QDIR, "920001.txt"))))

    def test_mx_preference_with_the_first_refusing(self):
        self.st.cmd("smtp usemx on")
        try:
            job(self.st, 930001, "mx.test", "sysop@krovstn", ["dave@mx.test"],
                message("via-mx", "through the second exchanger\n"))
            self.st.cmd("smtp kick")
            self.wait_for(lambda: not self.queued(930001))
            box = self.wait_for(lambda: "Subject: via-mx" in self.mbox() and self.mbox())
            self.assertIn("Envelope-to: dave@mx.test\n", box)
        finally:
            self.st.cmd("smtp usemx off")

    def test_temporary_refusals_and_the_delivery_timeout(self):
        job(self.st, 960001, "exim.test", "sysop@krovstn", ["erin@exim.test", "later@exim.test"],
            message("part", "half now, half later\n"))
        job(self.st, 960002, "exim.test", "sysop@krovstn", ["later@exim.test"],
            message("old", "kept failing\n"))
        old = time.time() - 49 * 3600
        os.utime(self.st.path(os.path.join(QDIR, "960002.txt")), (old, old))
        self.st.cmd("smtp dtimeout 48")
        try:
            self.st.cmd("smtp kick")
            # The accepted recipient got it; the deferred one stays in the job.
            self.wait_for(lambda: "Subject: part" in self.mbox())
            self.wait_for(lambda: not self.queued(960002))
            self.wait_for(lambda: read(self.st.path(os.path.join(QDIR, "960001.wrk"))) ==
                          "exim.test\nsysop@krovstn\nlater@exim.test\n")
            self.assertTrue(os.path.exists(self.st.path(os.path.join(QDIR, "960001.txt"))))
            bounce = self.wait_for(lambda: "Subject: old" in read(self.st.path(os.path.join(SPOOL, "sysop.txt")))
                                   and read(self.st.path(os.path.join(SPOOL, "sysop.txt"))))
            self.assertIn(" >>> Your message could not be delivered for 48 hour(s); giving up!", bounce)
        finally:
            self.st.cmd("smtp dtimeout 0")
            for ext in (".wrk", ".txt"):
                try:
                    os.unlink(self.st.path(os.path.join(QDIR, "960001" + ext)))
                except FileNotFoundError:
                    pass

    def test_listing_kill_and_settings(self):
        job(self.st, 940001, "nowhere.invalid", "sysop@krovstn", ["x@nowhere.invalid"], message("k", "x\n"))
        job(self.st, 940002, "nowhere.invalid", "sysop@krovstn", ["y@nowhere.invalid"], message("l", "y\n"))
        lck = self.st.path(os.path.join(QDIR, "940002.lck"))
        with open(lck, "w") as f:
            f.write("%10u\n" % os.getpid())
        out = self.st.cmd("smtp list")
        self.assertRegex(out, r"\n  940001 .* nowhere\.invalid +sysop@krovstn\n  To: x@nowhere\.invalid\n")
        self.assertRegex(out, r"\nL 940002 ")
        self.assertIn("Job id 123 not found\n", self.st.cmd("smtp kill 123"))
        self.assertIn("Job id ../x not found\n", self.st.cmd("smtp kill ../x"))
        self.st.cmd("smtp kill 940001")
        self.assertFalse(self.queued(940001))
        self.assertFalse(os.path.exists(self.st.path(os.path.join(QDIR, "940001.txt"))))
        self.st.send("smtp kill 940002")
        self.st.expect(re.escape("Warning, job is locked by SMTP. Remove (y/n)? "))
        self.st.cmd("n")
        self.assertTrue(self.queued(940002))
        self.st.send("smtp kill 940002")
        self.st.expect(re.escape("Warning, job is locked by SMTP. Remove (y/n)? "))
        self.st.cmd("y")
        self.assertFalse(self.queued(940002))
        self.assertFalse(os.path.exists(lck))
        for cmd, want in (("batch", "SMTP batching: on"), ("dtimeout", "Delivery timeout (hours): 0"),
                          ("maxclients", "Max clients: 10"), ("sendlzw", "SMTP send lzw: on"),
                          ("t4", "SMTP T4: 30"), ("usemx", "MX records used: off"),
                          ("gateway", "none"), ("gateway nosuch.invalid", "Unknown host nosuch.invalid"),
                          ("kill", "kill <jobnumber>")):
            self.assertIn(want + "\n", self.st.cmd("smtp " + cmd, timeout=30))
        self.st.cmd("smtp gateway %s" % HOST)
        self.assertIn("%s\n" % HOST, self.st.cmd("smtp gateway"))
        self.st.cmd("smtp gateway none")
        self.assertIn("none\n", self.st.cmd("smtp gateway"))


if __name__ == "__main__":
    unittest.main()
