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

    def cpu(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tck = os.sysconf("SC_CLK_TCK")
        return int(fields[11]) / tck, int(fields[12]) / tck


def pty_pair(d):
    a, b = os.path.join(d, "a"), os.path.join(d, "b")
    p = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(a) and os.path.exists(b):
            break
        time.sleep(0.05)
    return p, [os.path.realpath(x)[len("/dev/"):] for x in (a, b)]


def stations(d, t2):
    socat, devs = pty_pair(d)
    sts = []
    for host, call, dev in (("a.bench", "N0KRV", devs[0]), ("b.bench", "N1TST", devs[1])):
        st = BulkStation(startup=STARTUP.format(host=host, call=call, dev=dev,
                                                t2="ax25 t2 %d" % t2 if t2 is not None else ""))
        st.argv[0] = os.path.abspath(KROV)
        st.start()
        st.expect(re.escape(krovtest.PROMPT))
        sts.append(st)
    a, b = sts
    a.send("connect tnc N1TST-5")
    a.expect(r"AX25 session \d+ connected to", 20)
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
    t0 = time.monotonic()
    a.send("upload big.txt")
    t1 = b.wait_bulk(b"END-OF-BULK", 600)
    ua2, sa2 = a.cpu()
    ub2, sb2 = b.cpu()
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
    print("  cpu per 256-byte frame: %.1f us (both stations)"
          % ((ua2 - ua + sa2 - sa + ub2 - ub + sb2 - sb) / (len(want) / 256) * 1e6))
    print("  peak memory A %d kB, B %d kB" % (a.peak_kb(), b.peak_kb()))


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
    for t2, name in ((0, "T2 0"), (None, "T2 default (1000 ms)")):
        v = results[t2]
        print("delay, %s: median %.1f ms, p99 %.1f ms, max %.1f ms (%d lines)"
              % (name, v[len(v) // 2] * 1e3, v[int(len(v) * 0.99)] * 1e3, v[-1] * 1e3, len(v)))
    print("added by T2 per burst: %.0f ms (median)"
          % ((results[None][len(results[None]) // 2] - results[0][len(results[0]) // 2]) * 1e3))


if __name__ == "__main__":
    main()
