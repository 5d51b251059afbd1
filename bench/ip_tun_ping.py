#!/usr/bin/python3
"""IP over TUN benchmarks: ping round trip and forwarding rate.

Run as root after building (not part of make test):

    sudo /usr/bin/python3 bench/ip_tun_ping.py [path/to/krov]

1. Round trip: the host stack of a namespace of our own pings the station
   over tun0 and a trivial TUN echo responder in C (compiled here with cc),
   1000 pings each, 2 ms apart, interleaved: 20 rounds of 50 to each, the
   order swapped every round, so that both see the same machine noise. The
   goal is a station median no more than twice the responder's; the median
   of the per-round ratios is printed beside.
2. Forwarding: UDP datagrams of 64 bytes from namespace A through the
   station (tun0 -> tun1) to namespace B, offered for 3 s at a fixed rate
   per step; the figure is what arrived in B per second, with the loss and
   the station's CPU time.
Namespaces, devices and the scratch directory are removed at the end.
"""

import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KROV = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "krov")
TAG = str(os.getpid())
NSA, NSB = "krov-bench-a" + TAG, "krov-bench-b" + TAG

ECHO_C = r"""
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
static unsigned short sum(const unsigned char *p, int n) {
    unsigned long s = 0;
    for (int i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
    if (n & 1) s += p[n - 1] << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (unsigned short)~s;
}
int main(int argc, char **argv) {
    int fd = open("/dev/net/tun", O_RDWR);
    struct ifreq ifr; memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0) return 1;
    write(1, "up\n", 3);
    unsigned char b[65536];
    for (;;) {
        int n = read(fd, b, sizeof b);
        if (n < 28 || (b[0] >> 4) != 4 || b[9] != 1) continue;
        int h = (b[0] & 15) * 4;
        if (n < h + 8 || b[h] != 8) continue;
        unsigned char t[4]; memcpy(t, b + 12, 4); memcpy(b + 12, b + 16, 4); memcpy(b + 16, t, 4);
        b[h] = 0; b[h + 2] = b[h + 3] = 0;
        unsigned short c = sum(b + h, n - h); b[h + 2] = c >> 8; b[h + 3] = c & 255;
        b[10] = b[11] = 0; c = sum(b, h); b[10] = c >> 8; b[11] = c & 255;
        write(fd, b, n);
    }
}
"""


def sh(*argv, check=True):
    return subprocess.run(list(argv), capture_output=True, text=True, check=check)


def ns(name, *argv, check=True):
    return sh("ip", "netns", "exec", name, *argv, check=check)


def host_side(name, dev, addr, route=None):
    ns(name, "ip", "link", "set", "lo", "up")
    ns(name, "sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % dev)
    ns(name, "ip", "link", "set", dev, "up")
    ns(name, "ip", "addr", "add", addr, "dev", dev)
    if route:
        ns(name, "ip", "route", "add", route, "dev", dev)


def ping_rtts(name, target, count=1000):
    r = ns(name, "ping", "-n", "-c", str(count), "-i", "0.002", "-W", "1", target, check=False)
    rtts = [float(m) for m in re.findall(r"time=([\d.]+) ms", r.stdout)]
    if len(rtts) < count:
        raise SystemExit("ping lost %d of %d:\n%s" % (count - len(rtts), count, r.stdout[-500:]))
    return rtts


def describe(label, rtts):
    rtts = sorted(rtts)
    p99 = rtts[int(len(rtts) * 0.99) - 1]
    print("%-22s median %7.1f us  p99 %7.1f us  max %7.1f us" %
          (label, statistics.median(rtts) * 1000, p99 * 1000, rtts[-1] * 1000))
    return statistics.median(rtts)


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tck = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tck, int(fields[12]) / tck


def start_station(tmp):
    with open(os.path.join(tmp, "autoexec.lum"), "w") as f:
        f.write("ip address 192.0.2.2\nattach tun tun0 1500\nifconfig tun0 ipaddress 192.0.2.2\n"
                "ifconfig tun0 netmask ffffff00\nattach tun tun1 1500\n"
                "ifconfig tun1 ipaddress 198.51.100.2\nifconfig tun1 netmask ffffff00\n"
                "remark bench-ready\n")
    st = subprocess.Popen(["ip", "netns", "exec", NSA, os.path.abspath(KROV)], cwd=tmp,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    seen = b""
    deadline = time.monotonic() + 20
    while b"bench-ready" not in seen and time.monotonic() < deadline:
        chunk = os.read(st.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    if b"bench-ready" not in seen:
        raise SystemExit("station did not start:\n" + seen.decode("latin-1"))
    # Keep draining its console so it never blocks on output.
    import threading
    threading.Thread(target=lambda: [None for _ in iter(lambda: st.stdout.read(4096), b"")],
                     daemon=True).start()
    return st


def forward_rate(st, offered_pps, seconds=3.0, size=64):
    recv = subprocess.Popen(["ip", "netns", "exec", NSB, "/usr/bin/python3", "-c", r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind(("198.51.100.1", 9999)); s.settimeout(1.5)
print("ready", flush=True)
n = 0
try:
    while True:
        s.recv(2048); n += 1
except socket.timeout:
    pass
print(n, flush=True)
"""], stdout=subprocess.PIPE, text=True)
    assert recv.stdout.readline().strip() == "ready"
    u0, s0 = cpu(st.pid)
    send = ns(NSA, "/usr/bin/python3", "-c", r"""
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
data = b"b" * %d
rate, secs = %d, %f
start = time.monotonic(); sent = 0
while True:
    now = time.monotonic() - start
    if now >= secs: break
    due = int(now * rate)
    while sent < due:
        try:
            s.sendto(data, ("198.51.100.1", 9999)); sent += 1
        except OSError:
            break
    time.sleep(0.0005)
print(sent)
""" % (size, offered_pps, seconds))
    sent = int(send.stdout.strip())
    got = int(recv.stdout.readline().strip())
    recv.wait(10)
    u1, s1 = cpu(st.pid)
    return sent, got, u1 - u0, s1 - s0, seconds


def main():
    if os.geteuid() != 0:
        raise SystemExit("run as root")
    tmp = tempfile.mkdtemp(prefix="krov-bench-")
    st = echo = None
    try:
        sh("ip", "netns", "add", NSA)
        sh("ip", "netns", "add", NSB)
        st = start_station(tmp)
        host_side(NSA, "tun0", "192.0.2.1/24", "198.51.100.0/24")
        ns(NSA, "ip", "link", "set", "tun1", "netns", NSB)
        host_side(NSB, "tun1", "198.51.100.1/24", "192.0.2.0/24")

        src = os.path.join(tmp, "tunecho.c")
        with open(src, "w") as f:
            f.write(ECHO_C)
        sh("cc", "-O2", "-o", os.path.join(tmp, "tunecho"), src)
        echo = subprocess.Popen(["ip", "netns", "exec", NSA, os.path.join(tmp, "tunecho"), "echo0"],
                                stdout=subprocess.PIPE)
        echo.stdout.readline()
        host_side(NSA, "echo0", "203.0.113.1/30")

        ping_rtts(NSA, "192.0.2.2", 50)  # warm up, and prove the path
        ping_rtts(NSA, "203.0.113.2", 50)
        print("Ping round trip over TUN (1000 pings each, 56 bytes, interleaved):")
        st_rtts, echo_rtts, ratios = [], [], []
        for rnd in range(20):
            order = [("192.0.2.2", st_rtts), ("203.0.113.2", echo_rtts)]
            if rnd % 2:
                order.reverse()
            got = {}
            for target, into in order:
                got[target] = ping_rtts(NSA, target, 50)
                into.extend(got[target])
            ratios.append(statistics.median(got["192.0.2.2"]) / statistics.median(got["203.0.113.2"]))
        m_st = describe("station", st_rtts)
        m_echo = describe("trivial C responder", echo_rtts)
        print("ratio station/responder: %.2f (goal <= 2.00); median of 20 per-round ratios %.2f"
              % (m_st / m_echo, statistics.median(ratios)))

        print("\nForwarding tun0 -> tun1, UDP 64 bytes, 3 s per step:")
        print("%10s %10s %10s %8s %8s %8s" % ("offered/s", "sent", "arrived/s", "loss%",
                                              "user s", "sys s"))
        for rate in (5000, 20000, 50000, 100000):
            sent, got, us, sy, secs = forward_rate(st, rate)
            loss = 100.0 * (sent - got) / sent if sent else 0.0
            print("%10d %10d %10.0f %8.2f %8.2f %8.2f" % (rate, sent, got / secs, loss, us, sy))
    finally:
        for p in (echo, st):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        for n in (NSA, NSB):
            subprocess.run(["ip", "netns", "del", n], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
