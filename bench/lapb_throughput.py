#!/usr/bin/python3
"""Connected-mode AX.25 throughput and response delay between two real
stations back to back on a socat pty pair (no baud limit, no loss).

Run by hand from the source tree:
    bench/lapb_throughput.py [krov] [megabytes]
(default $KROV_BIN or build/krov, 4 MB). Needs socat.

Station A (N0KRV) connects to station B's ttylink call with maxframe 7 and
paclen 256; A uploads a file into the session, B shows it on its console.
Reported:
- bulk: bytes per second with T2 0 (goal: at least 1 MB/s), the CPU time
  (user, sys) and peak memory of both stations, and a check that B showed
  every byte in order (the run fails otherwise);
- bulk, LAPB alone: the same upload with B's console going nowhere (its
  output to /dev/null, the end found from A's side: upload done and A's
  send queue empty, which needs B to have acknowledged every frame). B's
  CPU per frame then holds its link and session work without the console
  pipe and the reader behind it; A's (the sender, which shows nothing
  during the upload) is printed beside. Both figures are printed: the first
  flatters nothing, the second leaves out what a user's console costs;
- delay: the time from typing a line at A to its showing at B, median, p99
  and max of 30 lines, with T2 0 and with the default T2 (1000 ms); the
  difference is the response delay T2 adds to each burst.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import krovtest  # noqa: E402

KROV = (sys.argv[1] if len(sys.argv) > 1 else
        os.environ.get("KROV_BIN", os.path.join(HERE, "..", "build", "krov")))
SIZE = int(float(sys.argv[2]) * 1024 * 1024) if len(sys.argv) > 2 else 4 * 1024 * 1024
ESCAPE = "\x1d"

STARTUP = """\
hostname {host}
ax25 mycall {call}
ax25 ttycall {call}-5
ax25 maxframe 7
ax25 paclen 256
{t2}
attach asy {dev} 0 ax25 tnc 8192 256 38400
start ax25
"""


class BulkStation(krovtest.Station):
    """A station whose output can be counted in bulk: with `bulk` set, the
    reader keeps every byte in `data` (with its arrival time in `last`)
    instead of the decoded text that expect() searches."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.bulk = False
        self.data = bytearray()
        self.last = 0.0

    def _take(self, data):
        if self.bulk:
            self.data += data
            self.last = time.monotonic()
        else:
            self.out += data

    def wait_bulk(self, marker, timeout):
        """Wait until marker is among the bulk bytes; its arrival time."""
        deadline = time.monotonic() + timeout
        start = 0
        with self.cond:
            while True:
                i = self.data.find(marker, start)
                if i >= 0:
                    return self.last
                start = max(0, len(self.data) - len(marker))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit("timed out waiting for %r (%d bytes shown)"
                                     % (marker, len(self.data)))
                self.cond.wait(min(left, 0.05))

    def peak_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            m = re.search(r"VmHWM:\s+(\d+)", f.read())
        return int(m.group(1)) if m else -1

    def cpu_ns(self):
        """Nanoseconds on the CPU (scheduler statistics, all threads): the
        per-frame figures, finer than the 10 ms ticks of cpu()."""
        total = 0
        for t in os.listdir("/proc/%d/task" % self.proc.pid):
            with open("/proc/%d/task/%s/schedstat" % (self.proc.pid, t)) as f:
                total += int(f.read().split()[0])
        return total

    def cpu(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tck = os.sysconf("SC_CLK_TCK")
        return int(fields[11]) / tck, int(fields[12]) / tck


class SilentStation(BulkStation):
    """A station whose console output goes to /dev/null: nothing reads it,
    nothing can be expected from it."""

    def start(self):
        self.proc = subprocess.Popen(self.argv, cwd=self.dir, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=self.env)
        self.reader = threading.Thread(target=lambda: None)  # nothing to read
        self.reader.start()
        return self

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc.stdin.close()


def pty_pair(d):
    a, b = os.path.join(d, "a"), os.path.join(d, "b")
    p = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(a) and os.path.exists(b):
            break
        time.sleep(0.05)
    return p, [os.path.realpath(x)[len("/dev/"):] for x in (a, b)]


def stations(d, t2, silent_b=False):
    socat, devs = pty_pair(d)
    sts = []
    for host, call, dev in (("a.bench", "N0KRV", devs[0]), ("b.bench", "N1TST", devs[1])):
        kind = SilentStation if silent_b and call == "N1TST" else BulkStation
        st = kind(startup=STARTUP.format(host=host, call=call, dev=dev,
                                         t2="ax25 t2 %d" % t2 if t2 is not None else ""))
        st.argv[0] = os.path.abspath(KROV)
        st.start()
        if kind is BulkStation:
            st.expect(re.escape(krovtest.PROMPT))
        sts.append(st)
    a, b = sts
    if silent_b:
        time.sleep(2)  # nothing to wait for on B's console; let it attach
    a.send("connect tnc N1TST-5")
    a.expect(r"AX25 session \d+ connected to", 30)
    if not silent_b:
        b.expect(r"Incoming AX25 session \d+ from N0KRV", 20)
    a.expect(r"Welcome to TTY-Link at b\.bench", 20)
    return socat, devs, a, b


def shutdown(socat, devs, sts):
    for st in sts:
        st.stop()
        shutil.rmtree(st.dir, ignore_errors=True)
    socat.terminate()
    socat.wait(10)
    for dev in devs:
        lock = "/var/lock/LCK..pts" + dev.rsplit("/", 1)[1]
        if os.path.exists(lock):
            os.unlink(lock)


def delays(a, b, n=30):
    """One-way delay of n typed lines, each sent after the last arrived."""
    out = []
    b.bulk = True
    for i in range(n):
        marker = b"delay-probe-%04d-end" % i
        t0 = time.monotonic()
        a.send(marker.decode())
        out.append(b.wait_bulk(marker, 30) - t0)
    b.bulk = False
    out.sort()
    return out


def bulk(d, a, b):
    line = "The quick brown fox jumps over the lazy dog 0123456789 " * 2
    line = line[:99] + "\n"
    body = line * (SIZE // len(line))
    a.write("big.txt", body + "END-OF-BULK\n")
    # Upload runs from the command session on the session shown last.
    a.send(ESCAPE, end="")
    a.cmd("remark ready", r"\nready\n")
    b.data.clear()
    b.bulk = True
    ua, sa = a.cpu()
    ub, sb = b.cpu()
    na, nb = a.cpu_ns(), b.cpu_ns()
    t0 = time.monotonic()
    a.send("upload big.txt")
    t1 = b.wait_bulk(b"END-OF-BULK", 600)
    ua2, sa2 = a.cpu()
    ub2, sb2 = b.cpu()
    na2, nb2 = a.cpu_ns(), b.cpu_ns()
    b.bulk = False
    # The link carries the end of line as a carriage return; the ttylink
    # side may show it as either.
    shown = bytes(b.data).replace(b"\r", b"\n")
    want = (body + "END-OF-BULK\n").encode()
    i = shown.find(want[:200])
    got = shown[i:i + len(want)] if i >= 0 else b""
    if hashlib.sha256(got).digest() != hashlib.sha256(want).digest():
        k = len(os.path.commonprefix([got, want]))
        raise SystemExit("LOST DATA: B showed %d of %d bytes intact (%d shown); there: %r"
                         % (k, len(want), len(shown), (got or shown)[max(0, k - 100):k + 100]))
    t = t1 - t0
    print("bulk: %d bytes in %.2f s: %.0f bytes/s (%.2f MB/s)%s"
          % (len(want), t, len(want) / t, len(want) / t / 1e6,
             "" if len(want) / t >= 1e6 else "  BELOW 1 MB/s GOAL"))
    print("  cpu A: user %.2f s sys %.2f s; B: user %.2f s sys %.2f s"
          % (ua2 - ua, sa2 - sa, ub2 - ub, sb2 - sb))
    frames = len(want) / 256
    print("  cpu per 256-byte frame: %.1f us both, %.1f us A (sender), %.1f us B (receiver,"
          " console shown on a pipe)" % ((na2 - na + nb2 - nb) / frames / 1e3,
                                        (na2 - na) / frames / 1e3, (nb2 - nb) / frames / 1e3))
    print("  peak memory A %d kB, B %d kB" % (a.peak_kb(), b.peak_kb()))
    return len(want)


def bulk_silent(d, a, b):
    """The upload again with B's console going nowhere; the end is seen from
    A: its upload has finished and its link's send queue is empty."""
    line = "The quick brown fox jumps over the lazy dog 0123456789 " * 2
    line = line[:99] + "\n"
    body = line * (SIZE // len(line))
    a.write("big.txt", body + "END-OF-BULK\n")
    a.send(ESCAPE, end="")
    a.cmd("remark ready", r"\nready\n")
    ua, sa = a.cpu()
    ub, sb = b.cpu()
    na, nb = a.cpu_ns(), b.cpu_ns()
    t0 = time.monotonic()
    a.send("upload big.txt")
    deadline = t0 + 600
    row = re.compile(r"(?m)^[0-9a-f]+ +(\d+) +\d+ +N1TST-5 ")
    while True:
        if time.monotonic() > deadline:
            raise SystemExit("silent upload did not finish")
        time.sleep(0.05)
        if "Upload:" in a.cmd("session"):
            continue
        m = row.search(a.cmd("ax25 status"))
        if m is None:
            raise SystemExit("link to B went away during the silent upload")
        if m.group(1) == "0":
            break
    t1 = time.monotonic()
    ua2, sa2 = a.cpu()
    ub2, sb2 = b.cpu()
    na2, nb2 = a.cpu_ns(), b.cpu_ns()
    n = len(body) + len("END-OF-BULK\n")
    frames = n / 256
    t = t1 - t0
    print("bulk, LAPB alone (B's console to /dev/null): %d bytes in %.2f s: %.0f bytes/s"
          " (%.2f MB/s; the end is polled every 50 ms)" % (n, t, n / t, n / t / 1e6))
    print("  cpu A: user %.2f s sys %.2f s; B: user %.2f s sys %.2f s"
          % (ua2 - ua, sa2 - sa, ub2 - ub, sb2 - sb))
    print("  cpu per 256-byte frame: %.1f us both, %.1f us A (sender), %.1f us B (receiver,"
          " console to /dev/null)" % ((na2 - na + nb2 - nb) / frames / 1e3,
                                     (na2 - na) / frames / 1e3, (nb2 - nb) / frames / 1e3))


def main():
    if shutil.which("socat") is None:
        raise SystemExit("socat not installed")
    results = {}
    for t2 in (0, None):
        d = tempfile.mkdtemp(prefix="krov-lapbbench-")
        socat, devs, a, b = stations(d, t2)
        try:
            results[t2] = delays(a, b)
            if t2 == 0:
                bulk(d, a, b)
        finally:
            shutdown(socat, devs, (a, b))
            shutil.rmtree(d, ignore_errors=True)
    d = tempfile.mkdtemp(prefix="krov-lapbbench-")
    socat, devs, a, b = stations(d, 0, silent_b=True)
    try:
        bulk_silent(d, a, b)
    finally:
        shutdown(socat, devs, (a, b))
        shutil.rmtree(d, ignore_errors=True)
    for t2, name in ((0, "T2 0"), (None, "T2 default (1000 ms)")):
        v = results[t2]
        print("delay, %s: median %.1f ms, p99 %.1f ms, max %.1f ms (%d lines)"
              % (name, v[len(v) // 2] * 1e3, v[int(len(v) * 0.99)] * 1e3, v[-1] * 1e3, len(v)))
    print("added by T2 per burst: %.0f ms (median)"
          % ((results[None][len(results[None]) // 2] - results[0][len(results[0]) // 2]) * 1e3))


if __name__ == "__main__":
    main()
