"""The console's file commands and the shell escape on the real station."""

import os
import re
import signal
import time

from krovtest import PROMPT, StationTest

# A fixed local modification time, so listings are golden.
STAMP = time.mktime((2021, 3, 4, 5, 6, 0, 0, 0, -1))
CLOSING = r"(\d+|No) files?\. [\d,]+ bytes free\. Disk size [\d,]+ bytes\.\n"


def proc_state(pid):
    """The state letter of a host process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


class FileCmdsTest(StationTest):
    def start(self, **kw):
        st = self.station(**kw)
        st.expect(re.escape(PROMPT))
        # The station resolves names from getcwd(), which has no symlinks.
        self.home = os.path.realpath(st.dir)
        return st

    def listing(self, st, arg=""):
        """The output of `dir`, shown by the pager of `more` in a session of
        its own: the listing comes first, and the prompt only once the pager
        has been answered."""
        start = len(st.text())
        st.pos = max(st.pos, start)
        st.send(("dir " + arg).strip())
        m = st.expect(CLOSING)
        out = st.text()[start:m.end()]
        out = out[out.index("\n") + 1:]  # the echoed command line
        self.assertNotIn(PROMPT, out)
        st.expect("Hit enter to continue")
        st.send("")
        st.expect(re.escape(PROMPT))
        time.sleep(0.3)  # the pager's session goes before the next keys
        return out

    def test_cd_and_pwd(self):
        st = self.start()
        os.mkdir(st.path("sub"))
        self.assertIn("Local Directory - %s\n" % self.home, st.cmd("pwd"))
        out = st.cmd("cd sub")
        self.assertIn("Local Directory - %s/sub\n" % self.home, out)
        out = st.cmd("pwd ..\\sub\\..")  # typed with "\" separators
        self.assertIn("Local Directory - %s\n" % self.home, out)
        out = st.cmd("cd nosuch")
        self.assertIn("Invalid Drive/Directory - nosuch\n", out)
        self.assertIn("Local Directory - %s\n" % self.home, st.cmd("pwd"))
        self.assertIn("Local Directory - /\n", st.cmd("cd /"))
        self.assertIn("Local Directory - /\n", st.cmd("cd .."))
        self.assertIn("Local Directory - %s/sub\n" % self.home,
                      st.cmd("cd %s/sub" % self.home))

    def test_dir_listing_layout(self):
        st = self.start()
        d = st.path("list")
        os.mkdir(d)
        os.mkdir(os.path.join(d, "sub"))
        for name, size in ((".dot", 3), ("a.txt", 5), ("big", 1234567)):
            with open(os.path.join(d, name), "wb") as f:
                f.truncate(size)
        for name in (".dot", "a.txt", "big", "sub"):
            os.utime(os.path.join(d, name), (STAMP, STAMP))
        out = self.listing(st, "list")
        body = out[:re.search(CLOSING, out).start()]
        self.assertEqual(body,
                         ".dot                  3  5:06  3/04/21   "
                         "a.txt                 5  5:06  3/04/21\n"
                         "big           1,234,567  5:06  3/04/21   "
                         "sub/                     5:06  3/04/21\n")
        self.assertTrue(out.endswith(re.search(CLOSING, out).group(0)))
        self.assertRegex(out, r"\n4 files\. ")
        # One entry, from the current directory, with "\" typed.
        st.cmd("cd list")
        out = self.listing(st, "sub\\..\\a.txt")
        self.assertRegex(out, r"^a\.txt                 5  5:06  3/04/21   \n1 file\. ")
        self.assertRegex(self.listing(st, "*.none"), r"^No files\. ")
        # The root is listed itself.
        self.assertRegex(self.listing(st, "/"), r"(?m)^(.*   )?tmp/ ")

    def test_file_commands(self):
        st = self.start()
        home = self.home
        with open(st.path("f"), "w") as f:
            f.write("some text\n" * 100)
        self.assertEqual(st.cmd("mkdir d").splitlines()[1:], [PROMPT])
        self.assertTrue(os.path.isdir(st.path("d")))
        self.assertIn("Can't make %s/d: File exists\n" % home, st.cmd("mkdir d"))

        st.cmd("copy f d/g")
        self.assertEqual(st.read("d/g"), st.read("f"))
        self.assertIn("Can't copy %s/f onto itself\n" % home, st.cmd("copy f d/../f"))
        self.assertEqual(st.read("f"), "some text\n" * 100)
        self.assertIn("Can't open %s/nodir/x: No such file or directory\n" % home,
                      st.cmd("copy f nodir/x"))

        st.cmd("cd d")
        st.cmd("rename g h")
        self.assertTrue(os.path.exists(st.path("d/h")))
        self.assertFalse(os.path.exists(st.path("d/g")))
        self.assertIn("Can't rename: No such file or directory\n", st.cmd("rename g h"))

        out = st.cmd("delete h nosuch ../f")
        self.assertIn("Can't delete %s/d/nosuch: No such file or directory\n" % home, out)
        self.assertFalse(os.path.exists(st.path("d/h")))
        self.assertFalse(os.path.exists(st.path("f")))  # after the failing name

        st.cmd("cd ..")
        self.assertIn("Can't remove %s/nosuch: No such file or directory\n" % home,
                      st.cmd("rmdir nosuch"))
        st.cmd("rmdir d")
        self.assertFalse(os.path.exists(st.path("d")))


class ShellTest(StationTest):
    def start(self, **kw):
        st = self.station(**kw)
        st.expect(re.escape(PROMPT))
        return st

    def test_command_output_shows_in_the_session(self):
        st = self.start()
        self.assertIn("hi\n", st.cmd("! echo hi", r"hi\n"))
        # The words are one command line for the host shell, pipes and all.
        st.cmd('shell echo one; echo two', r"one\ntwo\n")
        st.cmd("! printf 'x\\ny\\n' | grep y", r"(?m)^y\n")
        # A program that cannot be started shows nothing and the console goes on.
        st.cmd("! /nonexistent/program")
        st.cmd("remark still here", "still here\n")

    def test_interactive_shell_gets_the_terminal(self):
        st = self.start(files={"myshell": "#!/bin/sh\necho in the shell\n"},
                        env={"SHELL": "./myshell"})
        os.chmod(st.path("myshell"), 0o755)
        st.cmd("shell", r"in the shell\n")
        st.cmd("remark back", "back\n")

    def test_lines_typed_while_a_command_runs_are_kept(self):
        st = self.start()
        st.send("! sleep 2")
        st.send("remark after the sleep")
        st.expect("after the sleep\n")
        st.expect(re.escape(PROMPT))

    def test_station_keeps_running_while_the_shell_waits(self):
        st = self.start(files={"onexit.lum": "remark exit file ran\n"})
        fifo = st.path("gate")
        os.mkfifo(fifo)
        # The child blocks on the FIFO until the test lets it go, so it is
        # certainly running while the station shuts down around it.
        st.send('! exec 2>/dev/null; echo child $$; read x < gate')
        pid = int(st.expect(r"child (\d+)\n").group(1))
        try:
            st.proc.send_signal(signal.SIGTERM)
            st.expect("exit file ran\n")
            self.assertEqual(st.wait(), 255)
            self.assertIn(proc_state(pid), ("S", "R"))
        finally:
            try:  # release the child, if it still waits
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass

    def test_children_are_reaped(self):
        st = self.start()
        # The child closes its output (the station sees the end at once)
        # and lives on for a moment under the same process number.
        st.send('! echo pid $$; exec >&-; exec sleep 1')
        pid = int(st.expect(r"pid (\d+)\n").group(1))
        st.expect(re.escape(PROMPT))
        for _ in range(200):
            if proc_state(pid) is None:
                break
            time.sleep(0.1)
        self.assertIsNone(proc_state(pid), "child left as a zombie")
        st.cmd("! true")
        st.cmd("remark ok", "ok\n")
