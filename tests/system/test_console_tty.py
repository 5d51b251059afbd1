"""The console on a real terminal: keys are read one at a time, echoed once
by the line editor, and the terminal is given back as it was."""

import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

from krovtest import KROV_BIN


class TtyConsoleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="krov-tty-")
        with open(os.path.join(self.dir, "autoexec.lum"), "w") as f:
            f.write("remark tty station up\n")
        self.master, self.slave = pty.openpty()
        self.before = termios.tcgetattr(self.slave)
        # A terminal type without cursor addressing keeps the plain console
        # (the full-screen one is test_curses.py's).
        self.proc = subprocess.Popen([KROV_BIN], cwd=self.dir, stdin=self.slave,
                                     stdout=self.slave, stderr=self.slave,
                                     env=dict(os.environ, TERM="dumb"))
        self.out = b""

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        os.close(self.master)
        os.close(self.slave)
        shutil.rmtree(self.dir, ignore_errors=True)

    def expect(self, pattern, timeout=10):
        rx = re.compile(pattern.encode())
        deadline = time.monotonic() + timeout
        while not rx.search(self.out):
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("no %r in %r" % (pattern, self.out))
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    self.out += os.read(self.master, 4096)
                except OSError:
                    break
        return rx.search(self.out)

    def test_keys_are_echoed_once_and_terminal_is_restored(self):
        self.expect(r"tty station up\r\nkrov> ")
        for ch in b"remark  hi\x08\x08hello\r":  # two backspaces edit the line
            os.write(self.master, bytes([ch]))
        self.expect(r"hello\r\n.*krov> ")
        self.assertEqual(self.out.count(b"remark  h"), 1)
        self.assertIn(b"\r\nhello\r\n", self.out)
        os.write(self.master, b"exit\r")
        self.expect(r"Are you sure\? ")
        os.write(self.master, b"y")
        self.assertEqual(self.proc.wait(20), 0)
        after = termios.tcgetattr(self.slave)
        self.assertEqual(after[3] & (termios.ECHO | termios.ICANON),
                         self.before[3] & (termios.ECHO | termios.ICANON))


if __name__ == "__main__":
    unittest.main()
