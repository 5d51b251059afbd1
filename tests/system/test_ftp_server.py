"""The FTP server over TCP with the Linux kernel as the client side, on a TUN
device inside a network namespace of the test's own (host 192.0.2.1, the
station 192.0.2.2): curl gets, puts and resumes (compared byte for byte),
lftp transfers in passive and active mode, Python's ftplib walks the
permission bits of the users file, the server turns away a client above
ftpmaxservers, refuses PORT to a third address or a privileged port, keeps
users inside their permitted trees and closes after three bad passwords.
Needs root, /dev/net/tun and iproute2."""

import filecmp
import os
import shutil
import textwrap
import unittest

from tunnet import STN, TunStationClassTest, tun_startup

STARTUP = tun_startup("start ftp")

# Runs ftplib steps given as a Python literal list of (method, args) in the
# namespace and prints one result line per step: "ok <reply>" or "err <reply>".
FTPLIB = textwrap.dedent("""\
    import ftplib, io, sys, ast
    host, user, pw, steps = sys.argv[1], sys.argv[2], sys.argv[3], ast.literal_eval(sys.argv[4])
    f = ftplib.FTP()
    f.connect(host, 21, timeout=30)
    f.login(user, pw)
    for name, args in steps:
        try:
            if name == "get":
                buf = io.BytesIO()
                r = f.retrbinary("RETR " + args[0], buf.write)
                r += " " + repr(buf.getvalue()[:40])
            elif name == "put":
                r = f.storbinary("STOR " + args[0], io.BytesIO(args[1].encode()))
            elif name == "nlst":
                r = " ".join(sorted(f.nlst(*args)))
            else:
                r = f.sendcmd(args[0])
            print("ok", r.replace("\\n", " | "))
        except ftplib.all_errors as e:
            print("err", str(e).replace("\\n", " | "))
    f.quit()
""")


@unittest.skipUnless(shutil.which("curl") and shutil.which("lftp"), "needs curl and lftp")
class FtpServerTest(TunStationClassTest):
    STARTUP = STARTUP

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        root = cls.root = os.path.join(cls.st.dir, "ftp")
        for d in ("pub", "public", "incoming", "home", "home/sub", "secret"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        cls.big = os.path.join(cls.tmp, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024 + 123))
        shutil.copy(cls.big, os.path.join(root, "home", "big.bin"))
        for name, text in (("pub/a", "public file a\n"), ("public/a", "not for anon\n"),
                           ("incoming/old", "already here\n"), ("secret/key", "s3cret\n"),
                           ("home/del.me", "bye\n")):
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        os.symlink(os.path.join(root, "secret"), os.path.join(root, "home", "link"))
        cls.st.write("ftpusers", "".join(l + "\n" for l in (
            "# name password paths privileges",
            "anonymous * %s/pub=1 %s/incoming=2 0" % (root, root),
            "fred secret %s/home=7 %s/pub=1 0" % (root, root),
            "ftpperm * %s/pub=1 0" % root,
        )))

    def ftplib(self, user, pw, steps):
        p = self.py(FTPLIB, STN, user, pw, repr(steps))
        out, _ = p.communicate(timeout=120)
        return out.splitlines()

    def curl(self, *args, check=True):
        return self.inns("curl", "-sS", "--max-time", "60", "-u", "fred:secret", *args,
                         check=check)

    def test_curl_get_put_resume(self):
        out = os.path.join(self.tmp, "got.bin")
        self.curl("-o", out, "ftp://%s/big.bin" % STN)
        self.assertTrue(filecmp.cmp(out, self.big, shallow=False))
        # Resumed download: REST then RETR from where the local copy ends.
        with open(self.big, "rb") as f:
            head = f.read(1000000)
        part = os.path.join(self.tmp, "part.bin")
        with open(part, "wb") as f:
            f.write(head)
        self.curl("-C", "-", "-o", part, "ftp://%s/big.bin" % STN)
        self.assertTrue(filecmp.cmp(part, self.big, shallow=False))
        # Upload, then a resumed upload (SIZE, then APPE of the rest).
        self.curl("-T", self.big, "ftp://%s/up.bin" % STN)
        self.assertTrue(filecmp.cmp(os.path.join(self.root, "home", "up.bin"), self.big,
                                    shallow=False))
        with open(os.path.join(self.root, "home", "half.bin"), "wb") as f:
            f.write(head)
        self.curl("-C", "-", "-T", self.big, "ftp://%s/half.bin" % STN)
        self.assertTrue(filecmp.cmp(os.path.join(self.root, "home", "half.bin"), self.big,
                                    shallow=False))

    def test_lftp_passive_and_active(self):
        for passive in ("on", "off"):
            with self.subTest(passive=passive):
                out = os.path.join(self.tmp, "lftp-%s.bin" % passive)
                r = self.inns("lftp", "-u", "fred,secret", "-e",
                              "set ftp:passive-mode %s; set net:max-retries 1; "
                              "set net:timeout 20; set ftp:prefer-epsv no; "
                              "get big.bin -o %s; put %s -o lftp-%s.up; ls; bye"
                              % (passive, out, self.big, passive), STN, timeout=180)
                self.assertTrue(filecmp.cmp(out, self.big, shallow=False))
                self.assertTrue(filecmp.cmp(
                    os.path.join(self.root, "home", "lftp-%s.up" % passive), self.big,
                    shallow=False))
                self.assertIn("big.bin", r.stdout)

    def test_permission_matrix(self):
        root = self.root
        anon = self.ftplib("anonymous", "me@example.org", [
            ("get", ["%s/pub/a" % root]),            # bit 1: read
            ("get", ["%s/public/a" % root]),         # /pub does not cover /public
            ("put", ["%s/pub/new" % root, "x"]),     # no create bit in pub
            ("put", ["%s/incoming/new" % root, "fresh"]),   # bit 2: a new file
            ("put", ["%s/incoming/old" % root, "over"]),    # bit 2: no overwrite
            ("cmd", ["DELE %s/incoming/new" % root]),       # delete needs bit 4
            ("cmd", ["XMKD %s/incoming/d" % root]),         # bit 2 makes a directory
            ("cmd", ["CWD %s/.." % root]),                  # outside every entry
            ("cmd", ["MKD"]),                               # "MKD " needs its blank
            ("cmd", ["SIZE %s/pub/a" % root]),
        ])
        self.assertEqual([l.split()[0] + " " + l.split()[1] for l in anon], [
            "ok 226", "err 550", "err 550", "ok 226", "err 550", "err 550", "ok 200",
            "err 550", "err 500", "ok 213"], anon)
        self.assertIn("public file a", anon[0])
        self.assertEqual(anon[9], "ok 213 14")
        with open(os.path.join(root, "incoming", "new")) as f:
            self.assertEqual(f.read(), "fresh")
        with open(os.path.join(root, "incoming", "old")) as f:
            self.assertEqual(f.read(), "already here\n")
        fred = self.ftplib("fred", "secret", [
            ("cmd", ["PWD"]),
            ("cmd", ["DELE del.me"]),                 # bit 4, relative to the cd
            ("cmd", ["CWD sub"]),
            ("cmd", ["CDUP"]),
            ("get", ["link/key"]),                    # through a symbolic link
            ("get", ["../secret/key"]),               # resolved, then checked
            ("cmd", ["RETR %s/ftpusers" % os.path.dirname(root)]),
            ("nlst", []),
        ])
        self.assertEqual(fred[0], 'ok 257 "%s/home" is current directory' % root)
        self.assertEqual([l.split()[1] for l in fred[1:7]],
                         ["250", "250", "250", "550", "550", "550"], fred)
        self.assertFalse(os.path.exists(os.path.join(root, "home", "del.me")))
        self.assertIn("big.bin", fred[7])
        self.assertIn("sub/", fred[7])

    def test_port_safety_and_logins(self):
        p = self.py(textwrap.dedent("""\
            import socket, sys, time
            s = socket.create_connection((sys.argv[1], 21), timeout=30)
            f = s.makefile("rwb", buffering=0)
            def reply():
                while True:
                    l = f.readline().decode()
                    if not l or l[3:4] == " ":
                        return l.strip()
            print(reply())
            for line in ("USER fred", "PASS secret", "PORT 192,0,2,99,4,1",
                         "PORT 192,0,2,1,0,21", "PORT 192,0,2,1,4,1", "PORT 1,2,3",
                         "USER fred", "PASS wrong", "PASS wrong", "PASS wrong"):
                f.write(line.encode() + b"\\r\\n")
                print(line, "->", reply())
            print("end", repr(f.read()))
        """), STN)
        out, _ = p.communicate(timeout=120)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("220  Ready on"), lines)
        self.assertEqual(lines[3:7], [
            "PORT 192,0,2,99,4,1 -> 501 Bad port syntax",
            "PORT 192,0,2,1,0,21 -> 501 Bad port syntax",
            "PORT 192,0,2,1,4,1 -> 200 Port command okay",
            "PORT 1,2,3 -> 501 Bad port syntax"])
        self.assertEqual(lines[8:11], ["PASS wrong -> 550 Permission denied"] * 3)
        self.assertEqual(lines[11], "end b''")  # closed after the third failure

    def test_own_client_resume_rput_lzw(self):
        """The station's client against its own server: RSME and RPUT agree
        on the byte sum, a differing file is refused, ASCII goes LZW."""
        home = os.path.join(self.root, "home")
        with open(self.big, "rb") as f:
            data = f.read()
        with open(self.st.path("part.bin"), "wb") as f:
            f.write(data[:1000000])
        with open(os.path.join(home, "half.up"), "wb") as f:
            f.write(data[:123457])
        with open(os.path.join(home, "other.up"), "wb") as f:
            f.write(b"X" + data[1:5000])
        text = "".join("line %d of some text\n" % i for i in range(3000))
        with open(os.path.join(home, "text.txt"), "w") as f:
            f.write(text)
        self.st.write("net.rc", "127.0.0.1 fred secret\n")
        self.st.write("own.ftp", "".join(l + "\n" for l in (
            "resume big.bin part.bin", "rput %s half.up" % self.big,
            "rput %s other.up" % self.big, "resume big.bin bad.bin", "ascii",
            "get text.txt text.got", "quit")))
        with open(self.st.path("bad.bin"), "wb") as f:
            f.write(b"not the start of big.bin")
        start = len(self.st.text())
        self.st.send("ftp 127.0.0.1 own.ftp")
        self.st.expect(r"FTP session \d+ closed: ", 120)
        out = self.st.text()[start:]
        self.assertTrue(filecmp.cmp(self.st.path("part.bin"), self.big, shallow=False), out)
        self.assertTrue(filecmp.cmp(os.path.join(home, "half.up"), self.big, shallow=False), out)
        self.assertIn("Can't send other.up: files are different", out)
        self.assertIn("425 Bad checksum", out)
        self.assertIn("299 9 0 LZW OK", out)
        with open(self.st.path("text.got")) as f:
            self.assertEqual(f.read(), text)

    def test_idle_timer(self):
        self.st.cmd("ftptdisc 2")
        try:
            p = self.py(textwrap.dedent("""\
                import socket, sys
                s = socket.create_connection((sys.argv[1], 21), timeout=30)
                print(repr(s.makefile("rb").read()[-40:]))
            """), STN)
            out, _ = p.communicate(timeout=60)  # returns once the server hangs up
        finally:
            self.st.cmd("ftptdisc 0")
        self.assertIn("Ready on", out)

    def test_ftpmaxservers(self):
        self.st.cmd("ftpmaxservers 1")
        try:
            p = self.py(textwrap.dedent("""\
                import socket, sys
                a = socket.create_connection((sys.argv[1], 21), timeout=30)
                print(a.makefile("rb").readline().decode().strip())
                b = socket.create_connection((sys.argv[1], 21), timeout=30)
                print(b.makefile("rb").read().decode().strip())
            """), STN)
            out, _ = p.communicate(timeout=60)
        finally:
            self.st.cmd("ftpmaxservers 0")
        self.assertIn("KROV FTP version", out.splitlines()[0])
        self.assertEqual(out.splitlines()[1], "421 Too many users (1), try again later")


if __name__ == "__main__":
    unittest.main()
