#!/usr/bin/python3
"""Console throughput: 5 MB of text through the command session to a tmux
terminal (80x24, full-screen console), reporting the wall time, the
station's CPU (user, sys) and the key latency of session switches made
while the text runs. Run by hand: bench/console_throughput.py [krov]."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KROV = (sys.argv[1] if len(sys.argv) > 1 else
        os.environ.get("KROV_BIN", os.path.join(HERE, "..", "build", "krov")))
SIZE = 5 * 1024 * 1024
SOCK = "krov-bench-%d" % os.getpid()
TMUX = shutil.which("tmux")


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


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tck = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tck, int(fields[12]) / tck


def main():
    if TMUX is None:
        raise SystemExit("tmux not installed")
    d = tempfile.mkdtemp(prefix="krov-bench-")
    try:
        line = ("The quick brown fox jumps over the lazy dog 0123456789 " * 2)[:78] + "\n"
        with open(os.path.join(d, "big.txt"), "w") as f:
            f.write(line * (SIZE // len(line)))
        open(os.path.join(d, "autoexec.lum"), "w").close()
        tmux("new-session", "-d", "-s", "b", "-x", "80", "-y", "24",
             "cd %s && TERM=screen exec %s" % (d, os.path.abspath(KROV)))
        pid = int(tmux("display", "-p", "-t", "b", "#{pane_pid}").strip())
        wait_for(lambda s: "krov>" in s, 10)
        u0, s0 = cpu(pid)
        t0 = time.monotonic()
        tmux("send-keys", "-t", "b", "! cat big.txt; echo END-OF-DATA", "Enter")
        # Switch to the trace screen and back while the text runs.
        lat = []
        for _ in range(5):
            time.sleep(0.3)
            if "END-OF-DATA" in screen():
                break
            k = time.monotonic()
            tmux("send-keys", "-t", "b", "F9")
            wait_for(lambda s: "Ses:" not in s, 10)
            lat.append(time.monotonic() - k)
            k = time.monotonic()
            tmux("send-keys", "-t", "b", "F9")
            wait_for(lambda s: "Ses:" in s, 10)
            lat.append(time.monotonic() - k)
        wait_for(lambda s: "END-OF-DATA" in s, 600)
        t = time.monotonic() - t0
        u1, s1 = cpu(pid)
        print("bytes: %d" % SIZE)
        print("wall: %.2f s (%.1f MB/s)" % (t, SIZE / t / 1e6))
        print("cpu: user %.2f s, sys %.2f s" % (u1 - u0, s1 - s0))
        if lat:
            lat.sort()
            print("switch latency while busy: median %.0f ms, max %.0f ms (%d switches)"
                  % (lat[len(lat) // 2] * 1000, lat[-1] * 1000, len(lat)))
        else:
            print("switch latency: text ended before the first switch")
        tmux("send-keys", "-t", "b", "exit", "Enter")
        time.sleep(0.3)
        tmux("send-keys", "-t", "b", "y")
    finally:
        subprocess.run([TMUX, "-L", SOCK, "kill-server"], capture_output=True)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
