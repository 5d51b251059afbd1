"""Harness for system tests: run the real station as an operator would.

    with Station(startup="remark hi\n") as st:
        st.expect("hi")
        st.cmd("ps", r"PID +SP")

A Station runs build/krov (or $KROV_BIN) in a fresh temporary directory with
the given start-up file, settings file and extra files, its console on a
pipe. Output is collected by a reader thread; expect() waits, with a
timeout, for a regular expression in the output not yet consumed. The
process is always stopped (SIGTERM, then SIGKILL) when the block ends, and
its output is printed when a test fails.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
KROV_BIN = os.environ.get("KROV_BIN") or os.path.join(HERE, "..", "..", "build", "krov")
PROMPT = "krov> "


class Timeout(AssertionError):
    pass


class Station:
    def __init__(self, startup="", files=None, args=(), settings=None, cwd_files=True,
                 startup_name="autoexec.lum", env=None):
        self.dir = tempfile.mkdtemp(prefix="krov-test-")
        if startup is not None:
            self.write(startup_name, startup)
        for name, text in (files or {}).items():
            self.write(name, text)
        argv = [KROV_BIN]
        if settings is not None:
            self.write("krov.cfg", settings)
            argv += ["-f", "krov.cfg"]
        argv += list(args)
        self.argv = argv
        self.env = dict(os.environ, **(env or {}))
        self.out = b""
        self.pos = 0
        self.cond = threading.Condition()
        self.proc = None
        self.returncode = None

    # -- files in the station's directory --
    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text, mode="w"):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, mode) as f:
            f.write(text)

    def read(self, name):
        with open(self.path(name), errors="replace") as f:
            return f.read()

    # -- process --
    def start(self):
        self.proc = subprocess.Popen(self.argv, cwd=self.dir, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=self.env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            with self.cond:
                if not data:
                    self.cond.notify_all()
                    return
                self._take(data)
                self.cond.notify_all()

    def _take(self, data):
        """Keep bytes read from the console (called with cond held)."""
        self.out += data

    def text(self):
        with self.cond:
            return self.out.decode("latin-1")

    def send(self, line, end="\n"):
        self.proc.stdin.write((line + end).encode("latin-1"))
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def expect(self, pattern, timeout=10.0):
        """Wait for pattern in the output after what earlier expects consumed."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                text = self.out.decode("latin-1")
                m = rx.search(text, self.pos)
                if m:
                    self.pos = m.end()
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise Timeout("no %r in output:\n%s" % (pattern, text[self.pos:]))
                self.cond.wait(min(left, 0.5))

    def cmd(self, line, pattern=None, timeout=10.0):
        """Send a console line; wait for pattern (if any) and the next prompt.
        Returns the output between the line and the prompt."""
        start = len(self.text())
        self.pos = max(self.pos, start)
        self.send(line)
        if pattern is not None:
            self.expect(pattern, timeout)
        self.expect(re.escape(PROMPT), timeout)
        return self.text()[start:self.pos]

    def wait(self, timeout=20.0):
        try:
            self.returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Timeout("station did not end within %s s" % timeout)
        self.reader.join(5)
        return self.returncode

    def terminate(self, timeout=20.0):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.terminate(20)
            except Timeout:
                self.proc.kill()
                self.proc.wait(5)
        if self.proc is not None:
            for f in (self.proc.stdin, self.proc.stdout):
                try:
                    f.close()
                except OSError:
                    pass

    def cpu_seconds(self):
        """User plus system CPU time the station has used so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        self.stop()
        if exc_type is not None:
            print("---- station output ----\n" + self.text() + "\n------------------------")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False


class StationTest(unittest.TestCase):
    """Base class: self.station(...) starts a station that ends with the test."""

    def station(self, **kw):
        st = Station(**kw)
        self.addCleanup(st.stop)
        st.start()
        self._stations = getattr(self, "_stations", []) + [st]
        return st

    def socat_pair(self, tmp, hexdump=None):
        """A socat pseudo-terminal pair: returns (dev, peer) where dev is the
        station's end as attach asy names it ("pts/N") and peer the path of
        the other end. With hexdump, socat logs all traffic there (-x). The
        pair, and any lock file the station leaves for dev, end with the test."""
        a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
        argv = ["socat"] + (["-x"] if hexdump else []) + [
            "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b]
        err = open(hexdump, "w") if hexdump else subprocess.DEVNULL
        socat = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err)
        if hexdump:
            err.close()
        self.addCleanup(socat.wait, 10)
        self.addCleanup(socat.terminate)
        for _ in range(100):
            if os.path.exists(a) and os.path.exists(b):
                break
            time.sleep(0.05)
        dev = os.path.realpath(a)[len("/dev/"):]
        lock = os.path.join("/var/lock", "LCK..pts" + dev.rsplit("/", 1)[1])
        self.addCleanup(lambda: os.path.exists(lock) and os.unlink(lock))
        return dev, b

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        r = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            for st in getattr(self, "_stations", []):
                print("---- station output (%s) ----\n%s\n----" % (st.dir, st.text()))
        return r
