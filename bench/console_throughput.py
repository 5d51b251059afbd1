#!/usr/bin/python3
"""Console throughput of the station's own output path.

Pipe console: the station holds ROUTES routes and prints its `route` listing
REPEAT times (every byte comes from the station's own tprintf -> session
socket -> display pump -> standard output). The peer is `cat` of exactly the
bytes the station printed, through a pipe read the same way by this same
process, so both sides are limited by the same reader. Printed: bytes, wall
time, MB/s for each, the ratio station/cat, and the station's CPU (user, sys).
The comparison flatters cat less than it seems: cat copies a file it does not
have to format, so the ratio is the cost of formatting and the session path
together.

The same for `ax25 heard` with a full heard list (HEARD stations, their UI
frames fed on a KISS port on a socat pseudo-terminal pair), once.

Full screen (when tmux is installed): the same listing through the curses
console in an 80x24 tmux pane, the wall time until the prompt is back, and
the key latency of session switches made while the listing runs.

Run by hand: bench/console_throughput.py [krov]."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KROV = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.environ.get("KROV_BIN", os.path.join(HERE, "..", "build", "krov")))
ROUTES = 3000
REPEAT = int(os.environ.get("REPEAT", "20"))
PROMPT = b"krov> "
MARK = b"END-OF-LISTING"
SOCK = "krov-bench-%d" % os.getpid()
TMUX = shutil.which("tmux")


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tck = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tck, int(fields[12]) / tck


def read_until(fd, buf, needle, deadline):
    while needle not in buf:
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting for %r; got %d bytes" % (needle, len(buf)))
        data = os.read(fd, 1 << 16)
        if not data:
            raise SystemExit("station ended; got %d bytes" % len(buf))
        buf += data
    return buf


def startup(d):
    with open(os.path.join(d, "autoexec.lum"), "w") as f:
        for i in range(ROUTES):
            f.write("route add 10.%d.%d.0/24 loopback\n" % (i // 256, i % 256))
        f.write("remark READY\n")


def pipe_station(d):
    p = subprocess.Popen([KROV], cwd=d, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    fd = p.stdout.fileno()
    try:
        buf = read_until(fd, b"", b"READY", time.monotonic() + 120)
        buf = read_until(fd, buf, PROMPT, time.monotonic() + 10)
        # One listing first, so that the path is proven and its size known.
        p.stdin.write(b"route\n")
        p.stdin.flush()
        one = read_until(fd, b"", PROMPT, time.monotonic() + 120)
        # The line editor echoes the command line first.
        listing = one[one.index(b"\n") + 1:one.rindex(PROMPT)]
        u0, s0 = cpu(p.pid)
        t0 = time.monotonic()
        # One command at a time, so that no echo lands inside a listing.
        out = b""
        for _ in range(REPEAT):
            p.stdin.write(b"route\n")
            p.stdin.flush()
            got = read_until(fd, b"", PROMPT, time.monotonic() + 600)
            out += got[got.index(b"\n") + 1:]
        t = time.monotonic() - t0
        u1, s1 = cpu(p.pid)
        if out.count(listing) != REPEAT:
            raise SystemExit("listing lost or changed: %d of %d copies" %
                             (out.count(listing), REPEAT))
        return listing, len(listing) * REPEAT, t, u1 - u0, s1 - s0
    finally:
        p.kill()
        p.wait()


def pipe_cat(d, data):
    path = os.path.join(d, "same.txt")
    with open(path, "wb") as f:
        f.write(data)
    t0 = time.monotonic()
    p = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
    fd = p.stdout.fileno()
    n = 0
    while True:
        b = os.read(fd, 1 << 16)
        if not b:
            break
        n += len(b)
    p.wait()
    return n, time.monotonic() - t0


HEARD = 16384


def heard_station(d):
    """(listing bytes, seconds) of one `ax25 heard` with HEARD entries."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
    from ax25wire import addr, kiss
    import termios
    import tty
    a, b = os.path.join(d, "pa"), os.path.join(d, "pb")
    socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not (os.path.exists(a) and os.path.exists(b)):
            if time.monotonic() > deadline:
                raise SystemExit("socat made no pty pair")
            time.sleep(0.05)
        hd = os.path.join(d, "heard")
        os.makedirs(hd, exist_ok=True)
        with open(os.path.join(hd, "autoexec.lum"), "w") as f:
            f.write("ax25 mycall N0KRV\nax25 hsize %d\n"
                    "attach asy %s 0 ax25 ax0 256 256 9600\nremark READY\n"
                    % (HEARD, a))
        p = subprocess.Popen([KROV], cwd=hd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        try:
            fd = p.stdout.fileno()
            read_until(fd, b"", b"READY", time.monotonic() + 30)
            pf = os.open(b, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(pf, termios.TCSANOW)
            data = b"".join(kiss(addr("QST") + addr("A%05d" % i, 0, True) + b"\x03\xf0hi")
                            for i in range(HEARD))
            for k in range(0, len(data), 4096):
                os.write(pf, data[k:k + 4096])
                time.sleep(0.002)  # the station's port reads in bounded chunks
            # Wait until the last station is in the list.
            deadline = time.monotonic() + 120
            while True:
                p.stdin.write(b"ax25 heard\n")
                p.stdin.flush()
                got = read_until(fd, b"", PROMPT, time.monotonic() + 120)
                if b"A%05d" % (HEARD - 1) in got or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            t0 = time.monotonic()
            p.stdin.write(b"ax25 heard\n")
            p.stdin.flush()
            got = read_until(fd, b"", PROMPT, time.monotonic() + 600)
            t = time.monotonic() - t0
            os.close(pf)
            return got[got.index(b"\n") + 1:got.rindex(PROMPT)], t
        finally:
            p.kill()
            p.wait()
    finally:
        socat.kill()
        socat.wait()


def tmux(*args):
    return subprocess.run([TMUX, "-L", SOCK] + list(args), capture_output=True, text=True,
                          timeout=10).stdout


def screen():
    return tmux("capture-pane", "-p", "-t", "b")


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = screen()
        if pred(s):
            return s
        time.sleep(0.02)
    raise SystemExit("timed out; screen:\n" + screen())


def full_screen(d, nbytes):
    tmux("new-session", "-d", "-s", "b", "-x", "80", "-y", "24",
         "cd %s && TERM=screen exec %s" % (d, KROV))
    try:
        pid = int(tmux("display", "-p", "-t", "b", "#{pane_pid}").strip())
        wait_for(lambda s: "READY" in s, 120)
        u0, s0 = cpu(pid)
        t0 = time.monotonic()
        for _ in range(REPEAT):
            tmux("send-keys", "-t", "b", "route", "Enter")
        tmux("send-keys", "-t", "b", "remark " + MARK.decode(), "Enter")
        lat = []
        for _ in range(5):
            time.sleep(0.2)
            if MARK.decode() + "\n" in screen():
                break
            k = time.monotonic()
            tmux("send-keys", "-t", "b", "F9")
            wait_for(lambda s: "Ses:" not in s, 10)
            lat.append(time.monotonic() - k)
            k = time.monotonic()
            tmux("send-keys", "-t", "b", "F9")
            wait_for(lambda s: "Ses:" in s, 10)
            lat.append(time.monotonic() - k)
        wait_for(lambda s: s.rstrip().endswith("krov>") and MARK.decode() in s, 600)
        t = time.monotonic() - t0
        u1, s1 = cpu(pid)
        print("full screen: %d bytes in %.2f s (%.2f MB/s), cpu user %.2f s, sys %.2f s"
              % (nbytes, t, nbytes / t / 1e6, u1 - u0, s1 - s0))
        if lat:
            lat.sort()
            print("switch latency while busy: median %.0f ms, max %.0f ms (%d switches)"
                  % (lat[len(lat) // 2] * 1000, lat[-1] * 1000, len(lat)))
        print("(the full-screen figure includes tmux drawing every line; it has no peer)")
    finally:
        subprocess.run([TMUX, "-L", SOCK, "kill-server"], capture_output=True)


def main():
    d = tempfile.mkdtemp(prefix="krov-bench-")
    try:
        startup(d)
        listing, n, t, u, s = pipe_station(d)
        same = listing * REPEAT
        cn, ct = pipe_cat(d, same)
        print("pipe console: `route` (%d routes, %d bytes) x %d" % (ROUTES, len(listing), REPEAT))
        print("station: %d bytes in %.3f s = %.2f MB/s (cpu user %.2f s, sys %.2f s)"
              % (n, t, n / t / 1e6, u, s))
        print("cat:     %d bytes in %.3f s = %.2f MB/s" % (cn, ct, cn / ct / 1e6))
        print("ratio station/cat: %.3f" % ((n / t) / (cn / ct)))
        if shutil.which("socat"):
            hl, ht = heard_station(d)
            hn, hct = pipe_cat(d, hl)
            print("`ax25 heard` (%d stations heard): %d bytes in %.3f s = %.2f MB/s; "
                  "cat %.2f MB/s; ratio %.3f" % (hl.count(b"A0") + hl.count(b"A1"), len(hl), ht,
                                                 len(hl) / ht / 1e6, hn / hct / 1e6,
                                                 (len(hl) / ht) / (hn / hct)))
        else:
            print("ax25 heard: socat not installed, skipped")
        if TMUX is not None:
            full_screen(d, len(same))
        else:
            print("full screen: tmux not installed, skipped")
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
