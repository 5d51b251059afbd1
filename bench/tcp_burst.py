#!/usr/bin/python3
"""Many clients connecting at once: 500 and 2,000 simultaneous connects to
the station's TCP echo service over TUN, and the same burst to the Linux
kernel's TCP (a C epoll echo server, listen backlog 4096) over a veth pair,
in the same run. Not part of `make test` (tests/system/test_tcp_tun.py
checks the outcome; this prints the figures).

    sudo /usr/bin/python3 bench/tcp_burst.py [--counts 500,2000] [--rounds 2]

Each round: the clients connect without blocking, wait until every
connection is up (or has failed), then each sends a line and reads it
back. Reported per count: connections up, lines echoed, resets, the time
until all were up and until all had echoed, and for the station the CPU
it spent (scheduler statistics) and its resident memory afterwards (and
the peak). A connection the server dropped shows up as a reset.

What the comparison flatters: the kernel's figure includes no user-space
hop on the path; the station's includes its TUN reads and writes, so its
times are upper bounds of what its TCP alone costs.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, HERE)
from krovtest import Station  # noqa: E402
from tcp_many import ECHO_C, cpu_secs, rss_kb, up  # noqa: E402

TCPTEST = os.environ.get("KROV_TCPTEST") or os.path.join(HERE, "..", "build", "krov_tcptest")

BURST = textwrap.dedent("""\
    import errno, resource, selectors, socket, sys, time
    host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = n + 64 if hard == resource.RLIM_INFINITY else min(hard, n + 64)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    t0 = time.monotonic()
    socks = []
    for i in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((host, port))
        socks.append(s)
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_WRITE)
    pending, ok, resets, others = set(socks), [], 0, 0
    deadline = t0 + 120
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            sel.unregister(s)
            pending.discard(s)
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err == 0:
                ok.append(s)
            elif err in (errno.ECONNRESET, errno.ECONNREFUSED):
                resets += 1
            else:
                others += 1
    t_up = time.monotonic() - t0
    for i, s in enumerate(ok):
        try:
            s.send(b"line %d\\n" % i)
        except OSError:
            pass
        sel.register(s, selectors.EVENT_READ, [b"line %d\\n" % i, b""])
    echoed, left = 0, len(ok)
    while left and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            want, got = key.data
            try:
                b = key.fileobj.recv(100)
            except ConnectionResetError:
                resets += 1
                b = None
            except OSError:
                others += 1
                b = None
            if b:
                key.data[1] = got = got + b
                if len(got) < len(want):
                    continue
                echoed += got == want
            sel.unregister(key.fileobj)
            left -= 1
    t_echo = time.monotonic() - t0
    for s in socks:
        s.close()
    print(len(ok), echoed, resets, others + len(pending), "%.3f" % t_up, "%.3f" % t_echo)
""")


def run(*argv, check=True, timeout=300):
    return subprocess.run(list(argv), capture_output=True, text=True, check=check, timeout=timeout)


def burst(ns, host, port, n):
    out = run("ip", "netns", "exec", ns, "/usr/bin/python3", "-c", BURST, host, str(port),
              str(n)).stdout.split()
    return tuple(map(int, out[:4])) + tuple(map(float, out[4:]))


def wait_idle(pid, limit=600):
    """Until pid uses under a tenth of a CPU (bounded)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        c0 = cpu_secs(pid)
        time.sleep(0.5)
        if cpu_secs(pid) - c0 < 0.05:
            return


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--counts", default="500,2000")
    ap.add_argument("--rounds", type=int, default=2)
    a = ap.parse_args()
    counts = [int(x) for x in a.counts.split(",")]
    pid = os.getpid()
    st_ns, pa, pb = "krov-burst-st-%d" % pid, "krov-burst-a-%d" % pid, "krov-burst-b-%d" % pid
    tmp = tempfile.mkdtemp(prefix="krov-burst-")
    st = Station(startup="ip address 192.0.2.2\nattach tun tun0 1500\n"
                         "ifconfig tun0 ipaddress 192.0.2.2\nifconfig tun0 netmask ffffff00\n"
                         "remark ready\n")
    st.argv = ["ip", "netns", "exec", st_ns, TCPTEST] + st.argv[1:]
    echo = None
    rows = []
    try:
        for ns in (st_ns, pa, pb):
            run("ip", "netns", "add", ns)
        st.start()
        st.expect("ready\n", 20)
        up(st_ns, "tun0", "192.0.2.1/24")
        exe = os.path.join(tmp, "echo")
        with open(exe + ".c", "w") as f:
            f.write(ECHO_C)
        run("cc", "-O2", "-o", exe, exe + ".c")
        run("ip", "link", "add", "kbursta", "netns", pa, "type", "veth", "peer", "kburstb",
            "netns", pb)
        up(pa, "kbursta", "198.51.100.1/24")
        up(pb, "kburstb", "198.51.100.2/24")
        echo = subprocess.Popen(["ip", "netns", "exec", pb, exe, "5007"], stdout=subprocess.PIPE,
                                text=True)
        assert echo.stdout.readline().strip() == "ready"
        burst(st_ns, "192.0.2.2", 7, 10)  # the paths work before anything is timed
        burst(pa, "198.51.100.2", 5007, 10)
        for n in counts:
            for r in range(a.rounds):
                c0 = cpu_secs(st.proc.pid)
                s = burst(st_ns, "192.0.2.2", 7, n)
                c1 = cpu_secs(st.proc.pid)
                rss, hwm = rss_kb(st.proc.pid)
                # The clients have closed: how long the station takes to
                # wind all the connections down (it is busy until then).
                t0 = time.monotonic()
                wait_idle(st.proc.pid)
                down, down_cpu = time.monotonic() - t0, cpu_secs(st.proc.pid) - c1
                k = burst(pa, "198.51.100.2", 5007, n)
                time.sleep(1)
                rows.append((n, r, s, c1 - c0, rss, hwm, k, down, down_cpu))
        out = st.cmd("tcp status")
        resets = int(re.search(r"tcpEstabResets +(\d+)", out).group(1))
        outrsts = int(re.search(r"tcpOutRsts +(\d+)", out).group(1))
    finally:
        if echo is not None:
            echo.kill()
        st.stop()
        for ns in (st_ns, pa, pb):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)

    print("clients round | station: up echoed resets other  t_up  t_echo   CPU    RSS/peak kB"
          "  teardown (CPU)  | Linux: up echoed resets other  t_up  t_echo | t_echo ratio")
    for n, r, s, cpu, rss, hwm, k, down, down_cpu in rows:
        print("%7d %5d | %10d %6d %6d %5d %5.2fs %6.2fs %5.2fs %7d/%-7d %6.2fs (%5.2fs) | %9d %6d "
              "%6d %5d %5.2fs %6.2fs | %5.2f" % ((n, r) + s[:4] + (s[4], s[5], cpu, rss, hwm, down,
                                                   down_cpu) + k[:4] +
                                                  (k[4], k[5], s[5] / k[5] if k[5] else float("inf"))))
    print("station counters at the end: tcpEstabResets %d, tcpOutRsts %d" % (resets, outrsts))
    print("teardown: from the clients' close until the station is idle again (wound down).")


if __name__ == "__main__":
    main()
