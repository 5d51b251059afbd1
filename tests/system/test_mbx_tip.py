"""The telephone mailbox and the HF data terminal on the real station.

A caller on a pseudo-terminal (the test holds the master, the station opens
the slave as its serial port) logs in, uses the file commands and leaves by
hanging up; a fake HF controller on a second pseudo-terminal checks the
exact bytes the TIP command sends and the "+++" escape."""

import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from krovtest import PROMPT, StationTest

MBX_PROMPT = b">\r\n"


class Line:
    """The far end of a serial port: a pty master."""

    def __init__(self, test):
        self.master, slave = os.openpty()
        self.dev = os.ttyname(slave)[len("/dev/"):]
        os.close(slave)
        self.buf = b""
        self.closed = False
        lock = "/var/lock/LCK.." + self.dev.replace("/", "")
        test.addCleanup(lambda: os.path.exists(lock) and os.unlink(lock))
        test.addCleanup(self.close)

    def close(self):
        if not self.closed:
            self.closed = True
            os.close(self.master)

    def write(self, data):
        os.write(self.master, data)

    def read_until(self, want, timeout=20.0):
        """Everything up to and including the first `want` (bytes or a
        compiled pattern) not yet consumed."""
        deadline = time.monotonic() + timeout
        while True:
            if isinstance(want, bytes):
                i = self.buf.find(want)
                end = i + len(want) if i >= 0 else -1
            else:
                m = want.search(self.buf)
                end = m.end() if m else -1
            if end >= 0:
                got, self.buf = self.buf[:end], self.buf[end:]
                return got
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r from the station; got %r" % (want, self.buf[-400:]))
            r, _, _ = select.select([self.master], [], [], min(left, 0.2))
            if r:
                try:
                    self.buf += os.read(self.master, 4096)
                except OSError:
                    pass

    def read_for(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            r, _, _ = select.select([self.master], [], [], 0.1)
            if r:
                self.buf += os.read(self.master, 4096)
        got, self.buf = self.buf, b""
        return got


class TipMailboxTest(StationTest):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="krov-mbxtip-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        root = self.root = os.path.join(self.tmp, "files")
        for d in ("home", "home/sub", "secret"):
            os.makedirs(os.path.join(root, d))
        for name, text in (("home/keep.txt", "keep me\n"), ("secret/key", "s3cret\n")):
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        os.symlink(os.path.join(root, "secret"), os.path.join(root, "home", "ln"))
        os.symlink(os.path.join(root, "secret", "key"), os.path.join(root, "home", "lnkey"))
        self.line = Line(self)
        self.hf = Line(self)
        users = ("n0usr secret %s/home=7 0x18\n" % root +
                 "nogw secret %s/home=7 0\n" % root)
        self.st = self.station(
            startup="ax25 mycall N0KRV\n"
                    "attach asy %s 0 ax25 tnc 256 256 9600\n"
                    "attach asy %s 0 ax25 hf 256 256 9600\n"
                    "start tip tnc m 0\n" % (self.line.dev, self.hf.dev),
            files={"ftpusers": users})
        self.st.expect("Tip started on tnc -  with CD check - No Timeout\n")
        self.st.cmd("remark ready", "ready")

    def login(self, name="n0usr"):
        line = self.line
        line.read_until(b"login: ", 30)
        line.write(name.encode() + b"\r")
        # The tip side echoes the name and then, for the password, stops.
        self.assertEqual(line.read_until(b"Password: "), name.encode() + b"\r\n" + b"Password: ")
        line.write(b"secret\r")
        got = line.read_until(MBX_PROMPT)
        self.assertNotIn(b"secret", got)
        self.assertNotIn(b"\xff", got)  # the telnet echo talk stays inside
        return got

    def cmd(self, text):
        """A mailbox command line; its output (echo and prompt stripped)."""
        self.line.write(text.encode() + b"\r")
        got = self.line.read_until(MBX_PROMPT)
        echo = text.encode() + b"\r\n"
        self.assertTrue(got.startswith(echo), got)
        out = got[len(echo):].replace(b"\r\n", b"\n")
        return re.sub(rb"(Area: \S+ )?Current msg# \d+\.\n\?,[^\n]*>\n$", b"", out)

    def test_console_errors(self):
        for line, text in (("start tip nosuch", 'Interface "nosuch" unknown\n'),
                           ("start tip tnc", "Tip session already active on tnc\n")):
            with self.subTest(line=line):
                self.st.send(line)
                self.st.expect(re.escape(text))

    def test_idle_warning_and_stop(self):
        st = self.st
        st.cmd("stop tip tnc")
        deadline = time.monotonic() + 30
        while "Mbox tip" in st.cmd("ps"):
            self.assertLess(time.monotonic(), deadline, "stop tip left the line running")
            time.sleep(0.5)
        st.send("start tip tnc x 3")
        st.expect("Tip started on tnc -  without CD check - 3 Second Timeout\n")
        self.line.read_until(b"login: ", 30)
        got = self.line.read_until(b"Line idle - One minute until disconnect...\a\r\n", 20)
        self.assertNotIn(b"Disconnecting", got)
        # Typing starts the count afresh; the session goes on.
        self.line.write(b"n0usr\r")
        self.line.read_until(b"Password: ")
        st.cmd("stop tip tnc")
        deadline = time.monotonic() + 30
        while "Mbox tip" in st.cmd("ps"):
            self.assertLess(time.monotonic(), deadline, "stop tip left the line running")
            time.sleep(0.5)
        st.cmd("stop tip tnc", "No tip session active on tnc\n")

    def test_login_files_and_hangup(self):
        self.login()
        self.assertIn(b"Escape is ON, Escape char: CTRL-T\n", self.cmd("E"))

        # Upload: every line before "/ex" is stored.
        self.line.write(b"U up.txt\r")
        self.line.read_until(b"Send file,  End with /EX or ^Z in first column (^A aborts):\r\n")
        body = ["first line", "second +++ line", "", "last"]
        for l in body:
            self.line.write(l.encode() + b"\r")
        self.line.write(b"/ex\r")
        self.line.read_until(MBX_PROMPT)
        with open(os.path.join(self.root, "home", "up.txt")) as f:
            self.assertEqual(f.read(), "".join(l + "\n" for l in body))

        # Control-A in the first column gives the upload up: no file.
        self.line.write(b"U gone.txt\r")
        self.line.read_until(b"(^A aborts):\r\n")
        self.line.write(b"some text\r\x01\r")
        self.line.read_until(b"Msg aborted\r\n")
        self.line.read_until(MBX_PROMPT)
        self.assertFalse(os.path.exists(os.path.join(self.root, "home", "gone.txt")))

        # Download uuencoded: uudecode gives the file back byte for byte.
        blob = bytes(range(256)) * 3 + b"tail"
        with open(os.path.join(self.root, "home", "blob.bin"), "wb") as f:
            f.write(blob)
        out = self.cmd("DU blob.bin")
        m = re.search(rb"begin [0-7]{3} [^\n]*\n.*?\nend\nsize (\d+)\n", out, re.S)
        self.assertIsNotNone(m, out)
        self.assertEqual(int(m.group(1)), len(blob))
        dec = os.path.join(self.tmp, "decoded")
        p = subprocess.run(["uudecode", "-o", dec], input=m.group(0), capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(dec, "rb") as f:
            self.assertEqual(f.read(), blob)

        self.assertEqual(self.cmd("D keep.txt"), b"keep me\n")
        out = self.cmd("W")
        self.assertIn(b"blob.bin", out)
        self.assertIn(b"keep.txt", out)
        self.assertEqual(self.cmd("W ../secret"), b"Permission denied.\n")

        # Zap outside the permitted path, and through links: refused, and
        # nothing is touched.
        for name in ("../secret/key", "sub/../../secret/key", "ln/key", "lnkey",
                     os.path.join(self.root, "secret", "key")):
            with self.subTest(zap=name):
                self.assertEqual(self.cmd("Z " + name), b"Permission denied.\n")
        self.assertTrue(os.path.exists(os.path.join(self.root, "secret", "key")))
        self.assertTrue(os.path.islink(os.path.join(self.root, "home", "lnkey")))
        self.assertEqual(self.cmd("D ../secret/key"), b"Permission denied.\n")
        self.assertEqual(self.cmd("Z keep.txt"), b"")
        self.assertFalse(os.path.exists(os.path.join(self.root, "home", "keep.txt")))

        # Hanging up (carrier gone) ends the session.
        self.st.cmd("ps", "MBOX Tip Server")
        self.line.close()
        deadline = time.monotonic() + 30
        while "MBOX Tip Server" in self.st.cmd("ps"):
            self.assertLess(time.monotonic(), deadline, "the session outlived the call")
            time.sleep(0.5)
        self.assertIn("Mbox tip", self.st.cmd("ps"))  # waiting for the next caller

    def test_hf_terminal(self):
        self.login()
        self.line.write(b"TIP hf n1abc\r")
        init = b"".join((b"\x80\xec\x80\x08\x80\x66\x80\x09\x80\x2e", b"\x80\x80",
                         b"\x80\x60\x80\x0a", b"\x80\x62\x80\x14"))
        mycall = b"\x80\x13" + b"".join(b"\x80" + bytes([c]) for c in b"N0KRV") + b"\x80\x00"
        connect = b"\x80\x10" + b"".join(b"\x80" + bytes([c]) for c in b"N1ABC") + b"\x80\x00"
        got = self.hf.read_until(connect, 20)
        self.assertEqual(got, init + mycall + connect)
        self.hf.write(b"\x80\x10")
        self.line.read_until(b"Trying... Escape sequence is: +++<CR>\r\n")
        self.hf.write(b"\x80\x20")
        self.line.read_until(b"*** connected to N1ABC\r\n")
        self.hf.write(b"hello from HF\r")
        self.line.read_until(b"hello from HF")
        # Pluses in text reach the modem; "+++" and Return alone breaks out.
        self.line.write(b"a+b ++ c\r")
        self.assertEqual(self.hf.read_until(b"c\r"), b"a+b ++ c\r")
        self.line.write(b"+++\r")
        self.assertEqual(self.hf.read_until(b"\x80\x07"), b"\x80\x07")
        self.line.read_until(MBX_PROMPT)
        self.assertEqual(self.hf.read_for(0.5), b"")
        # The port is free again for the next user.
        self.line.write(b"TIP hf n1abc\r")
        self.hf.read_until(b"\x80\xec", 20)

    def test_hf_needs_the_gateway_privilege(self):
        self.login("nogw")
        self.assertEqual(self.cmd("TIP hf n1abc"), b"Permission denied.\n")
        self.assertEqual(self.hf.read_for(1.0), b"")


if __name__ == "__main__":
    unittest.main()
