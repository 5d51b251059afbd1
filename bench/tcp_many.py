#!/usr/bin/python3
"""CPU per echoed line with many TCP connections open at once: 10, 100, 500
and 1,000 clients each send one line a second to an echo service and read
it back. Not part of `make test`.

    sudo /usr/bin/python3 bench/tcp_many.py [--secs 20] [--counts 10,100,500,1000]

Station: the test build (krov_tcptest, echo on port 7) on tun0 in a
namespace of its own; the clients run in that namespace on the host stack.
Peer: a small C echo server (epoll) on the Linux stack, reached over a veth
pair between two namespaces, driven by the same client. For each count it
prints the lines echoed, the server's CPU per line (on-CPU time from
/proc/<pid>/task/*/schedstat), its resident memory, and the station/peer ratio; the
station's cost should stay flat from 10 to 1,000 connections.

What the comparison flatters: the peer's figure counts only what the
kernel charges to the echo process; receive work done in softirq context
on behalf of the sender is charged elsewhere, so the peer looks cheaper
than it is. The station's figure includes everything, its TUN reads and
writes too.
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
from krovtest import Station  # noqa: E402

TCPTEST = os.environ.get("KROV_TCPTEST") or os.path.join(HERE, "..", "build", "krov_tcptest")

# n clients, each a line a second (spread over the second), for secs
# seconds after all have connected; prints "ready" once connected, then
# "<lines echoed> <lines lost> <p50 us> <p99 us>" at the end.
CLIENT = textwrap.dedent("""\
    import resource, selectors, socket, sys, time
    host, port, n, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = n + 64 if hard == resource.RLIM_INFINITY else min(hard, n + 64)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    socks = []
    for i in range(n):
        s = socket.create_connection((host, port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        socks.append(s)
    sel = selectors.DefaultSelector()
    for i, s in enumerate(socks):
        sel.register(s, selectors.EVENT_READ, i)
    print("ready", flush=True)
    sys.stdin.readline()
    line = b"x" * 40 + b"\\n"
    sent_at = [None] * n
    lat, echoed, lost = [], 0, 0
    t0 = time.monotonic()
    nextsend = [t0 + i / n for i in range(n)]
    end = t0 + secs
    while True:
        now = time.monotonic()
        if now >= end:
            break
        for i in range(n):
            if nextsend[i] <= now:
                if sent_at[i] is not None:
                    lost += 1
                socks[i].send(line)
                sent_at[i] = now
                nextsend[i] += 1.0
        wait = max(0.0, min(min(nextsend), end) - time.monotonic())
        for key, _ in sel.select(timeout=min(wait, 0.01)):
            i = key.data
            b = key.fileobj.recv(4096)
            if b.endswith(b"\\n") and sent_at[i] is not None:
                lat.append(time.monotonic() - sent_at[i])
                sent_at[i] = None
                echoed += 1
    lat.sort()
    p = lambda q: lat[min(len(lat) - 1, int(len(lat) * q))] * 1e6 if lat else 0
    print(echoed, lost, int(p(0.5)), int(p(0.99)), flush=True)
    for s in socks:
        s.close()
""")

ECHO_C = r"""
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
int main(int argc, char **argv) {
    int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons(atoi(argv[1]));
    if (bind(ls, (struct sockaddr *)&a, sizeof a) < 0 || listen(ls, 4096) < 0) return 1;
    int ep = epoll_create1(0);
    struct epoll_event ev = {EPOLLIN, {.fd = ls}}, evs[256];
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    write(1, "ready\n", 6);
    char buf[65536];
    for (;;) {
        int n = epoll_wait(ep, evs, 256, -1);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == ls) {
                int c = accept(ls, 0, 0);
                if (c >= 0) {
                    struct epoll_event ce = {EPOLLIN, {.fd = c}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
                }
                continue;
            }
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0) { close(fd); continue; }
            write(fd, buf, (size_t)r);
        }
    }
}
"""


def run(*argv, check=True, timeout=300):
    return subprocess.run(list(argv), capture_output=True, text=True, check=check, timeout=timeout)


def inns(ns, *argv, **kw):
    return run("ip", "netns", "exec", ns, *argv, **kw)


def cpu_secs(pid):
    """On-CPU time of every thread of pid, from the scheduler's statistics
    (nanoseconds, not clock ticks)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
            total += int(f.read().split()[0])
    return total / 1e9


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        text = f.read()
    return int(re.search(r"VmRSS:\s+(\d+)", text).group(1)), int(re.search(r"VmHWM:\s+(\d+)", text).group(1))


IDLE_SECS = 5


def measure(ns, host, port, n, secs, pid):
    """Connects n clients, then runs them for secs; returns (echoed, lost,
    p50, p99, cpu s, rss kB, peak kB, cpu s above idle)."""
    raise_files()
    cl = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", CLIENT, host,
                           str(port), str(n), str(secs)],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if cl.stdout.readline().strip() != "ready":
        raise SystemExit("clients could not connect (%d)" % n)
    time.sleep(1)
    # What the server spends with the connections open and quiet (its
    # clock tick, timers), so that the cost per line can be given without it.
    i0, t0 = cpu_secs(pid), time.monotonic()
    time.sleep(IDLE_SECS)
    idle_rate = (cpu_secs(pid) - i0) / (time.monotonic() - t0)
    c0, t0 = cpu_secs(pid), time.monotonic()
    cl.stdin.write("go\n")
    cl.stdin.flush()
    out = cl.stdout.readline().split()
    c1, t1 = cpu_secs(pid), time.monotonic()
    rss, hwm = rss_kb(pid)
    cl.wait(60)
    echoed, lost, p50, p99 = map(int, out)
    return echoed, lost, p50, p99, c1 - c0, rss, hwm, max(0.0, c1 - c0 - idle_rate * (t1 - t0))


def raise_files():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 8192:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def up(ns, dev, addr):
    inns(ns, "ip", "link", "set", "lo", "up")
    inns(ns, "sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % dev)
    inns(ns, "ip", "link", "set", dev, "up")
    inns(ns, "ip", "addr", "add", addr, "dev", dev)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--secs", type=float, default=20)
    ap.add_argument("--counts", default="10,100,500,1000")
    a = ap.parse_args()
    counts = [int(x) for x in a.counts.split(",")]
    pid = os.getpid()
    st_ns, pa, pb = "krov-many-st-%d" % pid, "krov-many-a-%d" % pid, "krov-many-b-%d" % pid
    tmp = tempfile.mkdtemp(prefix="krov-many-")
    st = Station(startup="ip address 192.0.2.2\nattach tun tun0 1500\n"
                         "ifconfig tun0 ipaddress 192.0.2.2\nifconfig tun0 netmask ffffff00\n"
                         "remark ready\n")
    st.argv = ["ip", "netns", "exec", st_ns, TCPTEST] + st.argv[1:]
    echo = None
    results = []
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
        run("ip", "link", "add", "kvetha", "netns", pa, "type", "veth", "peer", "kvethb",
            "netns", pb)
        up(pa, "kvetha", "198.51.100.1/24")
        up(pb, "kvethb", "198.51.100.2/24")
        echo = subprocess.Popen(["ip", "netns", "exec", pb, exe, "5007"], stdout=subprocess.PIPE,
                                text=True)
        assert echo.stdout.readline().strip() == "ready"
        for n in counts:
            s = measure(st_ns, "192.0.2.2", 7, n, a.secs, st.proc.pid)
            k = measure(pa, "198.51.100.2", 5007, n, a.secs, echo.pid)
            results.append((n, s, k))
            time.sleep(2)  # let the closes finish
    finally:
        if echo is not None:
            echo.kill()
        st.stop()
        for ns in (st_ns, pa, pb):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)

    print("%6s | %-44s | %-30s | %s" % (
        "conns", "station: echoed lost p50/p99 us  CPU/line (net)  RSS",
        "Linux epoll echo: CPU/line (net)", "ratio gross (net)"))
    for n, s, k in results:
        s_us, s_net = s[4] / max(1, s[0]) * 1e6, s[7] / max(1, s[0]) * 1e6
        k_us, k_net = k[4] / max(1, k[0]) * 1e6, k[7] / max(1, k[0]) * 1e6
        print("%6d | %6d %3d %6d/%-6d %6.1f (%6.1f) us %6d kB | %6.1f (%6.1f) us %6d kB | "
              "%5.2f (%5.2f)" %
              (n, s[0], s[1], s[2], s[3], s_us, s_net, s[5], k_us, k_net, k[5],
               s_us / k_us if k_us else float("inf"), s_net / k_net if k_net else float("inf")))
    print("CPU per line: the server's on-CPU time (scheduler statistics) over the run divided "
          "by the lines echoed; net: less what it spends idle with the same connections open "
          "(measured for %d s before each run)." % IDLE_SECS)


if __name__ == "__main__":
    main()
