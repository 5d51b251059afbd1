"""Serial KISS ports of the real station on pseudo-terminals: the terminal
settings it applies, the UUCP lock file (contents, stale-lock removal,
removal at exit), asystat, frames arriving from the line, a KISS parameter
frame leaving it, and Dire Wolf's kissutil as an independent KISS peer."""

import os
import re
import select
import shutil
import subprocess
import tempfile
import termios
import time
import tty
import unittest

from krovtest import StationTest, PROMPT

LOCKDIR = "/var/lock"


def read_for(fd, want, timeout=10.0):
    """Reads from fd until want bytes are in or the time is up."""
    got = b""
    deadline = time.monotonic() + timeout
    while len(got) < want and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            got += os.read(fd, 4096)
    return got


def recv_count(out):
    m = re.search(r"recv: ip \d+ tot (\d+)", out)
    return int(m.group(1)) if m else -1


class SerialTest(StationTest):
    def setUp(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave, termios.TCSANOW)
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, self.slave)
        self.path = os.ttyname(self.slave)           # /dev/pts/N
        self.dev = self.path[len("/dev/"):]          # pts/N
        self.lockdev = "pts" + self.dev.rsplit("/", 1)[1]  # what asystat shows
        self.lock = os.path.join(LOCKDIR, "LCK.." + self.lockdev)
        self.addCleanup(lambda: os.path.exists(self.lock) and os.unlink(self.lock))

    def wait_recv(self, st, name, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        count = -1
        while time.monotonic() < deadline:
            count = recv_count(st.cmd("ifconfig " + name))
            if count >= n:
                break
            time.sleep(0.2)
        return count

    def test_kiss_port_on_a_pty(self):
        # A stale lock of a process that is gone must be removed.
        child = subprocess.Popen(["true"])
        child.wait()
        with open(self.lock, "w") as f:
            f.write("%10d\n" % child.pid)
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        out = st.cmd("attach asy %s 0 ax25 tnc 256 256 9600" % self.dev)
        self.assertIn("Removing stale lockfile for %s\n" % self.dev, out)
        with open(self.lock) as f:
            self.assertEqual(f.read(), "%10d\n" % st.proc.pid)

        stty = subprocess.run(["stty", "-F", self.path, "-a"], capture_output=True,
                              text=True, check=True).stdout
        self.assertIn("speed 9600 baud", stty)
        self.assertIn("time = 2;", stty)
        words = set(stty.replace(";", " ").split())
        for word in ("cs8", "cread", "clocal", "-crtscts", "ignbrk", "ignpar", "-icrnl",
                     "-ixon", "-opost", "-isig", "-icanon", "-echo"):
            self.assertIn(word, words)

        out = st.cmd("asystat")
        self.assertIn("tnc: %s, 9600 bps, non-blocking, RTS/CTS disabled, carrier disabled\n"
                      % self.lockdev, out)
        self.assertRegex(out, r"  RX: ints 0 chars 0 puts 0 rxqueue 1 qlen 0 ovq 0 block 0 buf 256\n")
        self.assertIn("asystat nosuch\nInterface nosuch unknown\n",
                      st.cmd("asystat nosuch"))

        # Two frames for port 0, the second with an escaped FEND.
        os.write(self.master, b"\xc0\x00frame-one\xc0\xc0\x00frame\xdb\xdctwo\xc0")
        self.assertEqual(self.wait_recv(st, "tnc", 2), 2)
        out = st.cmd("asystat tnc")
        self.assertRegex(out, r"RX: ints \d+ chars 25 ")

        # param sends a KISS parameter frame to the TNC.
        st.cmd("param tnc txdelay 30")
        self.assertEqual(read_for(self.master, 4), b"\xc0\x01\x1e\xc0")
        st.cmd("param tnc persist 63")
        self.assertEqual(read_for(self.master, 4), b"\xc0\x02\x3f\xc0")
        # comm only works on the port's own interface and writes text + CR raw.
        st.cmd("comm tnc hello")
        self.assertEqual(read_for(self.master, 6), b"hello\r")

        # At exit the lock file goes.
        st.terminate()
        self.assertFalse(os.path.exists(self.lock))

    def test_live_lock_and_bad_device_leave_nothing(self):
        with open(self.lock, "w") as f:
            f.write("%10d\n" % os.getpid())
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        out = st.cmd("attach asy %s 0 ax25 tnc 256 256 9600" % self.dev)
        self.assertIn("/dev/%s is locked\n" % self.dev, out)
        self.assertIn('Interface "tnc" unknown', st.cmd("ifconfig tnc"))
        self.assertTrue(os.path.exists(self.lock))
        os.unlink(self.lock)
        out = st.cmd("attach asy nosuchtty7 0 ax25 tnc 256 256 9600")
        self.assertIn("Can't open port: ", out)
        self.assertFalse(os.path.exists(os.path.join(LOCKDIR, "LCK..nosuchtty7")))
        self.assertIn('Interface "tnc" unknown', st.cmd("ifconfig tnc"))
        # The slot is free again: the real port attaches.
        out = st.cmd("attach asy %s 0 ax25 tnc 256 256 9600 x" % self.dev)
        self.assertIn("attach: invalid flag (x) ignored.\n", out)
        self.assertIn("tnc: %s, 9600 bps" % self.lockdev, st.cmd("asystat"))

    def test_full_path_device_as_a_socat_link(self):
        # A name beginning with "/" is the path itself (here a link to the
        # pty, as socat's link= makes); the lock is named by its last part.
        tmp = tempfile.mkdtemp(prefix="krov-link-")
        self.addCleanup(shutil.rmtree, tmp, True)
        link = os.path.join(tmp, "ttyKRV%d" % os.getpid())
        os.symlink(self.path, link)
        lock = os.path.join(LOCKDIR, "LCK.." + os.path.basename(link))
        self.addCleanup(lambda: os.path.exists(lock) and os.unlink(lock))
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        out = st.cmd("attach asy %s 0 ax25 tnc 256 256 9600" % link)
        self.assertNotIn("Can't", out)
        with open(lock) as f:
            self.assertEqual(f.read(), "%10d\n" % st.proc.pid)
        self.assertIn("tnc: %s, 9600 bps" % os.path.basename(link), st.cmd("asystat"))
        os.write(self.master, b"\xc0\x00frame-one\xc0")
        self.assertEqual(self.wait_recv(st, "tnc", 1), 1)
        st.terminate()
        self.assertFalse(os.path.exists(lock))

    def test_hung_up_line_does_not_spin(self):
        m, s = os.openpty()
        dev = os.ttyname(s)[len("/dev/"):]
        lock = os.path.join(LOCKDIR, "LCK..pts" + dev.rsplit("/", 1)[1])
        self.addCleanup(lambda: os.path.exists(lock) and os.unlink(lock))
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        st.cmd("attach asy %s 0 ax25 tnc 256 256 9600" % dev)
        os.close(s)
        os.close(m)  # the line hangs up: the descriptor reads end of file for ever
        st.cmd("asystat")
        before = st.cpu_seconds()
        time.sleep(2)
        self.assertLess(st.cpu_seconds() - before, 0.5)
        self.assertIn("tnc: ", st.cmd("asystat"))

@unittest.skipUnless(shutil.which("kissutil") and shutil.which("socat"),
                     "kissutil or socat not installed")
class KissutilTest(StationTest):
    def test_frames_from_kissutil_arrive(self):
        tmp = tempfile.mkdtemp(prefix="krov-kiss-")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev, b = self.socat_pair(tmp)
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        out = st.cmd("attach asy %s 0 ax25 tnc 256 256 9600" % dev)
        self.assertNotIn("Can't", out)
        # Trace input, ASCII dump, into a file in the station's directory.
        st.cmd("trace tnc 110 kiss.trc", r"tnc: input .*trace file: kiss\.trc\n")
        send = os.path.join(tmp, "send")
        os.mkdir(send)
        ku = subprocess.Popen(["kissutil", "-p", b, "-s", "9600", "-f", send],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(ku.wait, 10)
        self.addCleanup(ku.terminate)
        time.sleep(0.5)
        with open(os.path.join(send, "f1.tmp"), "w") as f:
            f.write("N1TST>N0KRV:hello from kissutil\n")
        os.rename(os.path.join(send, "f1.tmp"), os.path.join(send, "f1.txt"))
        deadline = time.monotonic() + 15
        count = 0
        while time.monotonic() < deadline:
            count = recv_count(st.cmd("ifconfig tnc"))
            if count >= 1:
                break
            time.sleep(0.3)
        self.assertEqual(count, 1)
        # The trace shows the KISS header and the decoded AX.25 header of
        # the frame kissutil built, and its text.
        st.cmd("trace tnc 0")
        trace = st.read("kiss.trc")
        self.assertIn("KISS: Port 0 Data\n", trace)
        self.assertIn("AX25: N1TST->N0KRV UI pid=Text\n", trace)
        self.assertIn("hello from kissutil", trace)


if __name__ == "__main__":
    unittest.main()
