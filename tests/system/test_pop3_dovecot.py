"""popmail against a real POP3 server: Dovecot (dovecot-pop3d) with a
configuration of its own in the test's directory (a passwd-file, an mbox
per user, no TLS), listening on the host side (192.0.2.1) of the station's
TUN device inside the test's namespace.

- A poll collects every message into the station's area, the text intact
  (dot lines, trailing blanks, a long line), and only then are they gone
  from Dovecot's mailbox.
- A poll that cannot store (the area held locked by another holder) ends
  without one DELE: every message stays on the server, nothing is stored;
  once the area is free the next poll collects them all."""

import fcntl
import os
import shutil
import subprocess
import time
import unittest

from tunnet import HOST, TunStationClassTest, tun_startup
import mailspool

DOVECOT = shutil.which("dovecot") or "/usr/sbin/dovecot"
SPOOL = os.path.join("spool", "mail")

CONF = """\
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = pop3
listen = {host}
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 0
first_valid_gid = 0
default_login_user = nobody
default_internal_user = nobody
mail_uid = nobody
mail_gid = nogroup
mail_location = mbox:{d}/mail:INBOX={d}/mail/inbox-%u
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/passwd
}}
userdb {{
  driver = static
  args = home={d}/home/%u
}}
service anvil {{
  chroot =
}}
service stats {{
  chroot =
}}
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = {host}
    port = 110
  }}
}}
"""

BODIES = [
    "Subject: first\nFrom: alice@dove.test\n\nfirst body\n.dot line\n..two dots\n.\nend\n",
    "Subject: second\nFrom: bob@dove.test\n\ntrailing blanks   \n%s\n\nlast\n" % ("x" * 900),
    "Subject: third\nFrom: carol@dove.test\n\nthird body\n",
]


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def logs(st):
    return "".join(read(st.path("logs/" + n)) for n in os.listdir(st.path("logs")))


@unittest.skipUnless(os.path.exists(DOVECOT), "needs dovecot-pop3d")
class PopmailDovecotTest(TunStationClassTest):
    STARTUP = tun_startup()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.dove = os.path.join(cls.tmp, "dovecot")
        for sub in ("run", "state", "mail", "home"):
            os.makedirs(os.path.join(d, sub))
        os.chmod(os.path.join(d, "mail"), 0o777)
        os.chmod(os.path.join(d, "home"), 0o777)
        os.chmod(cls.tmp, 0o755)
        with open(os.path.join(d, "passwd"), "w") as f:
            f.write("fred:{PLAIN}s3cret\n")
        conf = os.path.join(d, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(CONF.format(d=d, host=HOST))
        p = subprocess.Popen(cls.nsargv(DOVECOT, "-F", "-c", conf), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        cls.addClassCleanup(cls._stop, p)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            r = cls.inns("/usr/bin/python3", "-c", "import socket; socket.create_connection"
                         "(('%s', 110), 2).close()" % HOST, check=False)
            if r.returncode == 0:
                break
            time.sleep(0.2)
        else:
            raise RuntimeError("dovecot did not start: %s" % read(os.path.join(d, "dovecot.log")))

    @staticmethod
    def _stop(p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(10)

    def mbox(self):
        return os.path.join(self.dove, "mail", "inbox-fred")

    def fill(self):
        with open(self.mbox(), "w") as f:
            for i, b in enumerate(BODIES):
                f.write("From sender@dove.test Thu Dec 24 1%d:00:00 2026\n%s\n" % (i, b))
        shutil.chown(self.mbox(), "nobody")

    def server_count(self):
        """The messages Dovecot serves now, through poplib."""
        r = self.inns("/usr/bin/python3", "-c",
                      "import poplib; p = poplib.POP3('%s', 110, timeout=30); p.user('fred'); "
                      "p.pass_('s3cret'); print(p.stat()[0]); p.quit()" % HOST)
        return int(r.stdout.strip())

    def poll(self, area):
        """Kicks one poll and waits for its end."""
        before = logs(self.st).count("POP3 daemon exiting")
        self.st.cmd("popmail kick %s" % HOST)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if logs(self.st).count("POP3 daemon exiting") > before:
                return
            time.sleep(0.3)
        self.fail("the poll did not end")

    def check_stored(self, area):
        spool = self.st.path(SPOOL)
        self.assertEqual(len(mailspool.check_area(spool, area)), len(BODIES))
        text = read(os.path.join(spool, area + ".txt"))
        for b in BODIES:
            # Stored as received: the dot stuffing undone, every line kept.
            self.assertIn("\n" + b + "\n", text)
        self.assertEqual(text.count("\nFrom POP3@%s " % HOST) + text.startswith("From POP3@"),
                         len(BODIES))

    def test_poll_collects_then_the_server_forgets(self):
        self.fill()
        self.assertEqual(self.server_count(), 3)
        self.st.cmd("popmail addserver %s pop3 dove fred s3cret" % HOST)
        self.addCleanup(self.st.cmd, "popmail dropserver %s" % HOST)
        self.poll("dove")
        self.check_stored("dove")
        self.assertEqual(self.server_count(), 0)
        box = read(self.mbox())
        for b in BODIES:
            self.assertNotIn(b.split("\n")[0] + "\n", box)
        self.assertIn("del=3/3", read(os.path.join(self.dove, "dovecot.log")))

    def test_poll_that_cannot_store_leaves_the_server_alone(self):
        self.fill()
        spool = self.st.path(SPOOL)
        os.makedirs(spool, exist_ok=True)
        lock = os.path.join(spool, "held.lck")
        # Another live holder of the area's lock (pid and flock, as the
        # store writes them): delivery waits, gives up, the poll stops.
        fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            os.write(fd, b"%10u\n" % os.getpid())
            self.st.cmd("popmail addserver %s pop3 held fred s3cret" % HOST)
            self.addCleanup(self.st.cmd, "popmail dropserver %s" % HOST)
            self.poll("held")
        finally:
            os.unlink(lock)
            os.close(fd)
        self.assertIn("POP3 can't store into held", logs(self.st))
        self.assertEqual(mailspool.check_area(spool, "held"), [])
        self.assertEqual(self.server_count(), 3)
        self.assertIn("Subject: third\n", read(self.mbox()))
        # Free again: the next poll collects everything, once.
        self.poll("held")
        self.check_stored("held")
        self.assertEqual(self.server_count(), 0)


if __name__ == "__main__":
    unittest.main()
