"""The FTP client against pyftpdlib over TCP on a TUN device inside a network
namespace of the test's own (host 192.0.2.1 runs the server, the station is
192.0.2.2): automatic login from the host file, get, put, reget of a file a
broken transfer left half done, resume, words the client does not know sent
to the server, and mget writing only the base names of the names the server
lists. Needs root, /dev/net/tun, iproute2 and python3-pyftpdlib."""

import filecmp
import os
import re
import textwrap
import time
import unittest

from tunnet import HOST, TunStationClassTest, tun_startup

try:
    import pyftpdlib  # noqa: F401
    HAVE_PYFTPDLIB = True
except ImportError:
    HAVE_PYFTPDLIB = False

# pyftpdlib on HOST:21 serving argv[1] to user "op" (password "pw"), sending
# at most 2 MB/s; its listing of the directory "evil" names "../x" and "good".
SERVER = textwrap.dedent("""\
    import os, sys, logging
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
    from pyftpdlib.servers import FTPServer
    from pyftpdlib.filesystems import AbstractedFS
    class FS(AbstractedFS):
        def listdir(self, path):
            if os.path.basename(os.path.normpath(path)) == "evil":
                return ["../x", "good"]
            return super().listdir(path)
    a = DummyAuthorizer()
    a.add_user("op", "pw", sys.argv[1], perm="elradfmwMT")
    h = FTPHandler
    h.authorizer = a
    h.abstracted_fs = FS
    ThrottledDTPHandler.write_limit = 2 * 1024 * 1024  # room to abort a transfer
    h.dtp_handler = ThrottledDTPHandler
    logging.basicConfig(level=logging.WARNING)
    s = FTPServer((sys.argv[2], 21), h)
    print("listening", flush=True)
    s.serve_forever(timeout=0.5)
""")


@unittest.skipUnless(HAVE_PYFTPDLIB, "needs python3-pyftpdlib")
class FtpClientTest(TunStationClassTest):
    STARTUP = tun_startup()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.srv = os.path.join(cls.tmp, "srv")
        os.makedirs(os.path.join(cls.srv, "evil"))
        cls.big = os.path.join(cls.srv, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(os.urandom(700 * 1024 + 7))
        for name, text in (("x", "the x file\n"), ("evil/good", "good\n"),
                           ("evil/x", "evil x\n")):
            with open(os.path.join(cls.srv, name), "w") as f:
                f.write(text)
        cls.server = cls.py(cls, SERVER, cls.srv, HOST)
        cls.addClassCleanup(lambda: (cls.server.kill(), cls.server.wait(10)))
        assert cls.server.stdout.readline().strip() == "listening"
        cls.st.write("net.rc", "# host user password\n%s op pw\n" % HOST)
        cls.n = 0

    def session(self, commands, timeout=60):
        """Runs an ftp session with commands from a command file; the text
        it showed."""
        FtpClientTest.n += 1
        name = "cmds%d.ftp" % self.n
        self.st.write(name, "".join(c + "\n" for c in commands))
        start = len(self.st.text())
        self.st.send("ftp %s %s" % (HOST, name))
        self.st.expect(r"FTP session \d+ closed: ", timeout)
        time.sleep(0.3)
        return self.st.text()[start:]

    def test_get_put_reget_resume(self):
        # A transfer broken after 300000 bytes left this much behind.
        with open(self.big, "rb") as f:
            head = f.read(300000)
        with open(self.st.path("part.bin"), "wb") as f:
            f.write(head)
        with open(self.st.path("up.txt"), "w") as f:
            f.write("line one\nline two\n")
        out = self.session(["get big.bin got.bin", "reget big.bin part.bin",
                            "put up.txt", "syst", "quit"])
        self.assertIn("Defaulting to binary mode transfers", out)
        self.assertTrue(filecmp.cmp(self.st.path("got.bin"), self.big, shallow=False))
        self.assertTrue(filecmp.cmp(self.st.path("part.bin"), self.big, shallow=False))
        self.assertIn("350 Restarting at position 300000", out)
        self.assertRegex(out, r"RETR big.bin: %d bytes in" % (os.path.getsize(self.big) - 300000))
        with open(os.path.join(self.srv, "up.txt")) as f:
            self.assertEqual(f.read(), "line one\nline two\n")
        self.assertRegex(out, r"215 UNIX Type: L8")  # unknown word went to the server

    def test_typed_login_and_commands(self):
        self.st.write("net.rc", "# nobody\n")
        try:
            self.st.send("ftp %s" % HOST)
            self.st.expect(r"Enter user name( \([^)]*\))?: ", 30)
            self.st.send("op")
            self.st.expect("Password: ", 30)
            self.st.send("pw")
            self.st.expect("230 Login successful", 30)
            self.st.expect("ftp> ", 30)
            self.st.send("pwd")
            self.st.expect('257 "/" is the current directory', 30)
            self.st.send("help")
            self.st.expect("FTP commands:", 30)
            self.st.send("quit")
            self.st.expect(r"FTP session \d+ closed: ", 30)
            self.st.send("")
            self.st.cmd("remark back")
        finally:
            self.st.write("net.rc", "# host user password\n%s op pw\n" % HOST)
        self.assertNotIn("pw\n230", self.st.text())  # the password was not echoed

    def test_abort_stops_mget(self):
        for n in ("slow1", "slow2"):
            with open(os.path.join(self.srv, n), "wb") as f:
                f.write(os.urandom(16 * 1024 * 1024))
        self.st.write("slow.lst", "slow1\nslow2\n")
        FtpClientTest.n += 1
        self.st.write("ab.ftp", "mget @slow.lst\nget x x.done\nquit\n")
        self.st.send("ftp %s ab.ftp" % HOST)
        self.st.expect(r"Transfer starting", 30)
        num = re.findall(r"FTP session (\d+) connected", self.st.text())[-1]
        self.st.send("\x1d", end="")  # back to the command session
        self.st.cmd("abort %s" % num)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.st.path("x.done")) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertTrue(os.path.exists(self.st.path("x.done")))
        self.assertLess(os.path.getsize(self.st.path("slow1")), 16 * 1024 * 1024)
        self.assertFalse(os.path.exists(self.st.path("slow2")))
        self.st.cmd("abort %s" % num, "Not an active FTP session|No active transfer")

    def test_settings_commands(self):
        self.st.cmd("abort", "Not an active FTP session")
        self.st.cmd("ftype", "Ftp initial TYPE is Ascii")
        self.st.cmd("ftype l 8")
        self.st.cmd("ftype", "Ftp initial TYPE is Logical bytesize 8")
        self.st.cmd("ftype q", "Invalid type q")
        self.st.cmd("ftype a")
        self.st.cmd("ftpclzw", "FTP client lzw: on")

    def test_mget_takes_base_names(self):
        os.makedirs(self.st.path("dl"), exist_ok=True)
        out = self.session(["lcd dl", "cd evil", "mget .", "quit"])
        self.assertIn("../x not written", out)
        with open(self.st.path("dl/good")) as f:
            self.assertEqual(f.read(), "good\n")
        self.assertFalse(os.path.exists(self.st.path("x")))
        self.assertFalse(os.path.exists(self.st.path("dl/x")))

    def test_batching_and_ascii(self):
        with open(os.path.join(self.srv, "t.txt"), "w") as f:
            f.write("a\nb\nc\n")
        os.makedirs(self.st.path("outbox"), exist_ok=True)
        for n in ("m1.txt", "m2.txt", "skip.bin"):
            with open(self.st.path("outbox/" + n), "w") as f:
                f.write("mput %s\n" % n)
        out = self.session(["batch on", "ascii", "get t.txt t.txt", "dir",
                            "mput outbox/*.txt", "quit"])
        for n in ("m1.txt", "m2.txt"):
            with open(os.path.join(self.srv, n)) as f:
                self.assertEqual(f.read(), "mput %s\n" % n)
        self.assertFalse(os.path.exists(os.path.join(self.srv, "skip.bin")))
        with open(self.st.path("t.txt"), "rb") as f, self.subTest(out=out):
            self.assertEqual(f.read(), b"a\nb\nc\n")
        self.assertIn("big.bin", out)  # the listing went to the screen


if __name__ == "__main__":
    unittest.main()
