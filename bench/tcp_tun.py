#!/usr/bin/python3
"""Bulk TCP throughput and one-byte ping-pong latency through the station's
TCP over TUN, against the Linux kernel's own TCP in the same run, twice:
through a trivial TUN-to-TUN forwarder, and over a veth pair. Not part of
`make test`.

    sudo /usr/bin/python3 bench/tcp_tun.py [--mb 200] [--pings 2000]

Station: the test build (krov_tcptest: discard on 9, echo on 7) on tun0 in a
namespace of its own, MSS 1460, window 32768; the host stack there sends.
Kernel through TUN: two namespaces joined by a single-threaded C forwarder
between two TUN devices, so each packet crosses user space once as it does
for the station. Kernel over veth: two namespaces joined by a veth pair,
no user space on the path at all; this is the ceiling. In both the
receiver's buffer is limited so its window is about 32 KB, like the
station's. Prints the three figures and the station's ratio to each.

What the comparisons flatter: against the forwarder the station looks
good, because that figure mostly measures the forwarder's one copy per
packet through one thread; against veth the station looks poor, because
veth hands packets between namespaces without any copy to user space.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from krovtest import PROMPT, Station  # noqa: E402

TCPTEST = os.environ.get("KROV_TCPTEST") or os.path.join(HERE, "..", "build", "krov_tcptest")

SENDER = textwrap.dedent("""\
    import socket, sys, time
    host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    s = socket.create_connection((host, port), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1460)
    buf = b"x" * 65536
    t0 = time.perf_counter()
    left = n
    while left > 0:
        left -= s.send(buf[:min(left, len(buf))])
    s.shutdown(socket.SHUT_WR)
    s.recv(1)  # the receiver's close: everything has arrived
    print(time.perf_counter() - t0)
""")

PINGER = textwrap.dedent("""\
    import socket, sys, time
    host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    s = socket.create_connection((host, port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    out = []
    for i in range(n):
        t0 = time.perf_counter()
        s.sendall(b"p")
        if s.recv(1) != b"p":
            raise SystemExit("lost")
        out.append(time.perf_counter() - t0)
    print(" ".join("%.7f" % x for x in out))
""")

SINK = textwrap.dedent("""\
    import socket, sys
    port, rcvbuf, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    ls.bind(("0.0.0.0", port)); ls.listen(1)
    print("ready", flush=True)
    c, _ = ls.accept()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        b = c.recv(65536)
        if not b:
            break
        if mode == "echo":
            c.sendall(b)
    c.close()
""")

FORWARDER_C = r"""
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
static int tun(const char *name) {
    int fd = open("/dev/net/tun", O_RDWR);
    struct ifreq ifr; memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0) return -1;
    return fd;
}
int main(int argc, char **argv) {
    int a = tun(argv[1]), b = tun(argv[2]);
    if (a < 0 || b < 0) return 1;
    write(1, "up\n", 3);
    struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    for (;;) {
        if (poll(p, 2, -1) < 0) return 1;
        for (int i = 0; i < 2; i++)
            if (p[i].revents & POLLIN) {
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n > 0) write(p[1 - i].fd, buf, (size_t)n);
            }
    }
}
"""


def run(*argv, check=True, timeout=300):
    return subprocess.run(list(argv), capture_output=True, text=True, check=check, timeout=timeout)


def inns(ns, *argv, **kw):
    return run("ip", "netns", "exec", ns, *argv, **kw)


def up(ns, dev, addr, route):
    inns(ns, "ip", "link", "set", "lo", "up")
    inns(ns, "sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % dev)
    inns(ns, "ip", "link", "set", dev, "up")
    inns(ns, "ip", "addr", "add", addr, "dev", dev)
    if route:
        inns(ns, "ip", "route", "add", route, "dev", dev)


def pingpong(ns, host, port, n):
    out = inns(ns, "/usr/bin/python3", "-c", PINGER, host, str(port), str(n)).stdout.split()
    return sorted(float(x) for x in out)


def bulk(ns, host, port, nbytes):
    return float(inns(ns, "/usr/bin/python3", "-c", SENDER, host, str(port), str(nbytes)).stdout)


def bench_station(mb, pings):
    ns = "krov-bench-st-%d" % os.getpid()
    run("ip", "netns", "add", ns)
    st = Station(startup="ip address 192.0.2.2\nattach tun tun0 1500\n"
                         "ifconfig tun0 ipaddress 192.0.2.2\nifconfig tun0 netmask ffffff00\n"
                         "ifconfig tun0 tcp mss 1460\nifconfig tun0 tcp window 32768\n"
                         "remark ready\n")
    st.argv = ["ip", "netns", "exec", ns, TCPTEST] + st.argv[1:]
    try:
        st.start()
        st.expect("ready\n", 20)
        up(ns, "tun0", "192.0.2.1/24", None)
        bulk(ns, "192.0.2.2", 9, 1000000)  # the path works before the clock starts
        cpu0 = os.times()
        secs = bulk(ns, "192.0.2.2", 9, mb * 1000000)
        lat = pingpong(ns, "192.0.2.2", 7, pings)
        out = st.cmd("tcp status")
        retrans = int(re.search(r"tcpRetransSegs +(\d+)", out).group(1))
        return mb * 8 / secs, lat, retrans, cpu0
    finally:
        st.stop()
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def bench_kernel(mb, pings):
    nsa, nsb = "krov-bench-a-%d" % os.getpid(), "krov-bench-b-%d" % os.getpid()
    tmp = tempfile.mkdtemp(prefix="krov-bench-")
    fwd = None
    sinks = []
    try:
        exe = os.path.join(tmp, "fwd")
        with open(exe + ".c", "w") as f:
            f.write(FORWARDER_C)
        run("cc", "-O2", "-o", exe, exe + ".c")
        run("ip", "netns", "add", nsa)
        run("ip", "netns", "add", nsb)
        fwd = subprocess.Popen(["ip", "netns", "exec", nsa, exe, "tuna", "tunb"],
                               stdout=subprocess.PIPE, text=True)
        assert fwd.stdout.readline().strip() == "up"
        inns(nsa, "ip", "link", "set", "tunb", "netns", nsb)
        up(nsa, "tuna", "192.0.2.1/24", "198.51.100.0/24")
        up(nsb, "tunb", "198.51.100.1/24", "192.0.2.0/24")

        def sink(port, mode, rcvbuf):
            p = subprocess.Popen(["ip", "netns", "exec", nsb, "/usr/bin/python3", "-c", SINK,
                                  str(port), str(rcvbuf), mode], stdout=subprocess.PIPE, text=True)
            assert p.stdout.readline().strip() == "ready"
            sinks.append(p)
        # Linux doubles SO_RCVBUF and keeps part for overhead: about a 32 KB window.
        sink(5009, "discard", 32768)
        bulk(nsa, "198.51.100.1", 5009, 1000000)
        sink(5010, "discard", 32768)
        secs = bulk(nsa, "198.51.100.1", 5010, mb * 1000000)
        sink(5007, "echo", 32768)
        lat = pingpong(nsa, "198.51.100.1", 5007, pings)
        return mb * 8 / secs, lat
    finally:
        for p in sinks:
            p.kill()
        if fwd is not None:
            fwd.kill()
        for ns in (nsa, nsb):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


def bench_veth(mb, pings):
    nsa, nsb = "krov-bench-va-%d" % os.getpid(), "krov-bench-vb-%d" % os.getpid()
    sinks = []
    try:
        run("ip", "netns", "add", nsa)
        run("ip", "netns", "add", nsb)
        run("ip", "link", "add", "kbvetha", "netns", nsa, "type", "veth", "peer", "kbvethb",
            "netns", nsb)
        up(nsa, "kbvetha", "198.51.100.2/24", None)
        up(nsb, "kbvethb", "198.51.100.1/24", None)
        # The same MTU as the TUN paths, so segments are the same size.
        inns(nsa, "ip", "link", "set", "kbvetha", "mtu", "1500")
        inns(nsb, "ip", "link", "set", "kbvethb", "mtu", "1500")

        def sink(port, mode, rcvbuf):
            p = subprocess.Popen(["ip", "netns", "exec", nsb, "/usr/bin/python3", "-c", SINK,
                                  str(port), str(rcvbuf), mode], stdout=subprocess.PIPE, text=True)
            assert p.stdout.readline().strip() == "ready"
            sinks.append(p)
        sink(5009, "discard", 32768)
        bulk(nsa, "198.51.100.1", 5009, 1000000)
        sink(5010, "discard", 32768)
        secs = bulk(nsa, "198.51.100.1", 5010, mb * 1000000)
        sink(5007, "echo", 32768)
        lat = pingpong(nsa, "198.51.100.1", 5007, pings)
        return mb * 8 / secs, lat
    finally:
        for p in sinks:
            p.kill()
        for ns in (nsa, nsb):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--pings", type=int, default=2000)
    a = ap.parse_args()
    st_mbit, st_lat, retrans, _ = bench_station(a.mb, a.pings)
    k_mbit, k_lat = bench_kernel(a.mb, a.pings)
    v_mbit, v_lat = bench_veth(a.mb, a.pings)
    p50 = lambda v: statistics.median(v) * 1e6
    p99 = lambda v: v[int(len(v) * 0.99) - 1] * 1e6
    stalls = sum(1 for x in st_lat if x > 0.035)
    print("%d MB each" % a.mb)
    print("station over TUN:        %7.1f Mbit/s, ping-pong p50 %.0f us p99 %.0f us max %.0f us, "
          "%d waits over 35 ms, %d retransmissions" %
          (st_mbit, p50(st_lat), p99(st_lat), st_lat[-1] * 1e6, stalls, retrans))
    print("kernel through TUN fwd:  %7.1f Mbit/s, ping-pong p50 %.0f us p99 %.0f us" %
          (k_mbit, p50(k_lat), p99(k_lat)))
    print("kernel over veth:        %7.1f Mbit/s, ping-pong p50 %.0f us p99 %.0f us" %
          (v_mbit, p50(v_lat), p99(v_lat)))
    print("station / kernel through the forwarder: throughput %.2f, latency (p50) %.2f" %
          (st_mbit / k_mbit, p50(st_lat) / p50(k_lat)))
    print("station / kernel over veth (ceiling):   throughput %.2f, latency (p50) %.2f" %
          (st_mbit / v_mbit, p50(st_lat) / p50(v_lat)))


if __name__ == "__main__":
    main()
