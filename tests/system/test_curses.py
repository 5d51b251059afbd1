"""The full-screen console on a real terminal (tmux): status lines, line
editing, switching sessions with function keys and the escape key, the
pager, cls, and the terminal given back after exit."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from krovtest import KROV_BIN

TMUX = shutil.which("tmux")


@unittest.skipIf(TMUX is None, "tmux not installed")
class CursesConsoleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="krov-curses-")
        self.sock = "krov-%d-%s" % (os.getpid(), self.id().rsplit(".", 1)[-1])
        with open(os.path.join(self.dir, "autoexec.lum"), "w") as f:
            f.write("remark curses station up\n")
        with open(os.path.join(self.dir, "lines.lum"), "w") as f:
            for i in range(1, 41):
                f.write("remark line %02d\n" % i)
        with open(os.path.join(self.dir, "page.txt"), "w") as f:
            for i in range(1, 61):
                f.write("page text %02d\n" % i)
        # The shell records the terminal modes before and after the station.
        # Standard error goes to a file: the screen is the station's alone
        # (sanitizer builds report there).
        cmd = ("cd %s && stty -a > before.txt; TERM=screen %s 2>stderr.txt; echo rc=$? > rc.txt; "
               "stty -a > after.txt; sleep 30" % (self.dir, KROV_BIN))
        self.tmux("new-session", "-d", "-s", "k", "-x", "80", "-y", "24", cmd)

    def tearDown(self):
        subprocess.run([TMUX, "-L", self.sock, "kill-server"], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def tmux(self, *args):
        return subprocess.run([TMUX, "-L", self.sock] + list(args), capture_output=True,
                              text=True, timeout=10).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "k", *keys)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "k").split("\n")

    def wait_for(self, pattern, timeout=10.0, where=None):
        """Poll the pane until pattern (a regex) matches its text (or the
        rows chosen by `where`); returns the rows."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            rows = self.screen()
            text = "\n".join(rows if where is None else where(rows))
            if rx.search(text):
                return rows
            if time.monotonic() > deadline:
                self.fail("no %r on the screen:\n%s" % (pattern, "\n".join(rows)))
            time.sleep(0.1)

    def test_status_lines_and_prompt(self):
        rows = self.wait_for(r"^krov>")
        self.wait_for(r"curses station up")
        # Line 1: time hh:mm, resident memory, the session list.
        self.assertRegex(rows[0], r"^\d\d:\d\d \d+ *Ses:\s*$")
        self.assertRegex(rows[1], r"^BBS:\s*$")
        self.assertRegex(rows[2], r"^0 Command:\s*$")
        # The output area begins on row 4.
        self.assertTrue(rows[3].startswith("KROV version 2.0 (Linux)"), rows[3])
        # A new session shows up in the list; the time keeps being redrawn.
        self.keys("more page.txt", "Enter")
        self.wait_for(r"--more--")
        self.keys("C-]")
        rows = self.wait_for(r"Ses: 1\b", where=lambda r: r[:1])
        self.assertRegex(rows[0], r"^\d\d:\d\d \d+ *Ses: 1\s*$")

    def test_line_editing_keys_and_history(self):
        self.wait_for(r"^krov>$")
        self.keys("remark  abc", "C-w", "xyz", "Enter")
        self.wait_for(r"^xyz$")
        self.keys("remark gone", "C-u", "remark kept", "BSpace", "T", "Enter")
        self.wait_for(r"^kepT$")
        self.keys("Up", "Up", "Enter")  # the line before the last: remark xyz
        rows = self.wait_for(r"krov> remark xyz\nxyz\nkrov>$")
        self.assertNotIn("gone", "\n".join(rows))

    def test_function_keys_and_escape_key(self):
        self.wait_for(r"^krov>$")
        self.keys("more page.txt", "Enter")
        self.wait_for(r"page text 01")
        self.wait_for(r"--more--")
        rows = self.screen()
        self.assertRegex(rows[2], r"^1 More: page.txt")
        self.keys("C-]")  # back to the command session
        self.wait_for(r"^0 Command:", where=lambda r: r[2:3])
        self.wait_for(r"^krov>$")
        self.keys("F1")
        rows = self.wait_for(r"page text 01")
        self.assertRegex(rows[2], r"^1 More: page.txt")
        self.keys("F10")  # the same as the escape key
        self.wait_for(r"^0 Command:", where=lambda r: r[2:3])
        self.keys("F9")  # the trace session: no status lines
        self.wait_for(r"^(?!.*krov>)", where=lambda r: ["\n".join(r)])
        rows = self.screen()
        self.assertFalse(any("Ses:" in r for r in rows), rows)
        self.keys("F9")  # and back
        self.wait_for(r"^0 Command:", where=lambda r: r[2:3])
        self.keys("F1", "q")  # the pager ends, its session goes
        self.wait_for(r"Hit enter to continue")
        self.keys("Enter")
        self.wait_for(r"^0 Command:", where=lambda r: r[2:3])

    def test_more_paging_and_cls(self):
        self.wait_for(r"^krov>$")
        self.keys("session 0 flow on", "Enter")
        self.keys("source lines.lum", "Enter")
        rows = self.wait_for(r"^--More--")
        # 24 rows, 3 status lines: 20 lines, then the pause.
        self.assertEqual(rows[23].rstrip(), "--More--")
        self.assertFalse(any("line 40" in r for r in rows))
        for _ in range(3):
            self.keys("Space")
            time.sleep(0.3)
        rows = self.wait_for(r"line 40")
        self.assertFalse(any("--More--" in r for r in rows), rows)
        self.keys("session 0 flow off", "Enter")
        self.keys("cls", "Enter")
        rows = self.wait_for(r"^krov>$", where=lambda r: r[3:4])
        self.assertTrue(all(r.strip() == "" for r in rows[4:]), rows)
        self.assertRegex(rows[2], r"^0 Command:")

    def test_exit_restores_the_terminal(self):
        self.wait_for(r"^krov>$")
        self.keys("exit", "Enter")
        self.wait_for(r"Are you sure\?")
        self.keys("y")
        deadline = time.monotonic() + 20
        rc = os.path.join(self.dir, "after.txt")
        while not os.path.exists(rc) or os.path.getsize(rc) == 0:
            self.assertLess(time.monotonic(), deadline, "station did not end")
            time.sleep(0.2)
        with open(os.path.join(self.dir, "rc.txt")) as f:
            self.assertEqual(f.read().strip(), "rc=0")
        with open(os.path.join(self.dir, "before.txt")) as f:
            before = f.read()
        with open(os.path.join(self.dir, "after.txt")) as f:
            after = f.read()
        self.assertEqual(before, after)


if __name__ == "__main__":
    unittest.main()
