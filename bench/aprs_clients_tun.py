#!/usr/bin/python3
"""Messages from APRS-IS fanned out to the downstream clients of the feed
(44825): every client gets every line for its user, station CPU and memory.
Not part of `make test`.

    sudo /usr/bin/python3 bench/aprs_clients_tun.py [--rate 500] [--secs 20]

The station runs on tun0 inside a namespace of its own with the gateway
connected to a test upstream on the host side and all ten client slots the
client table has (`aprs client add`, one address each, 192.0.2.10-19)
logged in with their passcodes. The upstream sends --rate message lines a
second for --secs seconds, addressed in turn to the ten user names; each
line must reach its client whole, once. The peer is a Python relay on the
host side doing the same job (log the clients in by user name, read the
upstream, hand each message to the client of its addressee), fed by the
same upstream at the same rate to the same client program.

What the comparison flatters: the relay's packets never cross TUN (the
kernel delivers them locally), so it pays no user-space copy per packet,
and it applies no gating rules; on the other hand it is Python. The table
has ten client slots, so ten clients, not hundreds, share the feed.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from krovtest import PROMPT, Station  # noqa: E402
from tunnet import HOST, STN, host_side, in_ns, run, tun_startup  # noqa: E402

NCLI = 10
USERS = ["N1C%s" % chr(65 + i) for i in range(NCLI)]
SRC = ["192.0.2.%d" % (10 + i) for i in range(NCLI)]


def passcode(call):
    h = 0x73E2
    for i in range(0, len(call), 2):
        h ^= ord(call[i]) << 8
        if i + 1 < len(call):
            h ^= ord(call[i + 1])
    return h & 0x7FFF


# Upstream: waits for one connection, then for "go" on stdin, then sends
# rate*secs lines at the rate; prints "done" when all are written.
UPSTREAM = r"""
import socket, sys, time
port, rate, secs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
users = sys.argv[4].split(",")
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("%s", port)); ls.listen(1)
print("listening", flush=True)
c, _ = ls.accept()
c.sendall(b"# bench upstream\r\n")
print("connected", flush=True)
sys.stdin.readline()
n = rate * secs
t0 = time.monotonic()
for i in range(n):
    u = users[i %% len(users)]
    c.sendall(("N2SRC>APRS,TCPIP*,qAC,T2::%%-9s:bench line %%06d\r\n" %% (u, i)).encode())
    ahead = t0 + (i + 1) / rate - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)
print("done %%.2f" %% (time.monotonic() - t0), flush=True)
time.sleep(3600)
""" % HOST

# The clients: one process, NCLI sockets; prints "ready" once all are in,
# then counts the bench lines each receives (and wrong or broken ones)
# until it has been quiet for 5 s after the first line.
CLIENTS = r"""
import json, select, socket, sys, time
host, port = sys.argv[1], int(sys.argv[2])
users, srcs, codes = sys.argv[3].split(","), sys.argv[4].split(","), sys.argv[5].split(",")
socks = []
for u, src, code in zip(users, srcs, codes):
    s = socket.socket()
    s.bind((src, 0))
    s.connect((host, port))
    s.sendall(("user %s pass %s vers benchclient 1.0\r\n" % (u, code)).encode())
    socks.append(s)
time.sleep(2)
print("ready", flush=True)
buf = [b""] * len(socks)
got = [0] * len(socks)
bad = 0
last = None
while True:
    r, _, _ = select.select(socks, [], [], 1.0)
    if not r:
        if last is not None and time.monotonic() - last > 5:
            break
        continue
    for s in r:
        i = socks.index(s)
        d = s.recv(65536)
        if not d:
            socks.remove(s)
            continue
        buf[i] += d
        while b"\n" in buf[i]:
            line, buf[i] = buf[i].split(b"\n", 1)
            if b"bench line" not in line:
                continue
            last = time.monotonic()
            if (":%-9s:" % users[i]).encode() in line and line.startswith(b"N2SRC>"):
                got[i] += 1
            else:
                bad += 1
print(json.dumps({"got": got, "bad": bad}), flush=True)
"""

# The Python relay: clients log in by user name; each upstream message
# goes, whole, to the client of its addressee.
RELAY = r"""
import select, socket, sys
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("%s", int(sys.argv[1]))); ls.listen(64)
up = socket.create_connection(("%s", int(sys.argv[2])))
by_user, pending, ubuf = {}, {}, b""
print("relay up", flush=True)
while True:
    r, _, _ = select.select([ls, up] + list(pending), [], [])
    for s in r:
        if s is ls:
            c, _ = ls.accept(); pending[c] = b""
        elif s is up:
            d = up.recv(65536)
            if not d:
                sys.exit(0)
            ubuf += d
            while b"\n" in ubuf:
                line, ubuf = ubuf.split(b"\n", 1)
                p = line.find(b"::")
                if p < 0:
                    continue
                c = by_user.get(line[p + 2:p + 11].strip())
                if c is not None:
                    c.sendall(line + b"\n")
        else:
            d = s.recv(4096)
            if not d:
                pending.pop(s); continue
            pending[s] += d
            if b"\n" in pending[s]:
                w = pending[s].split()
                if len(w) >= 2 and w[0] == b"user":
                    by_user[w[1]] = s
""" % (HOST, HOST)


def cpu_ns(pid):
    total = 0
    for t in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
            total += int(f.read().split()[0])
    return total


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def one_run(ns, port, measure_pid, rate, secs, upstream_port, start_relay=None):
    up = subprocess.Popen(in_ns(ns, "/usr/bin/python3", "-u", "-c", UPSTREAM, str(upstream_port),
                                str(rate), str(secs), ",".join(USERS)),
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    relay = None
    try:
        assert up.stdout.readline().strip() == "listening"
        if start_relay is not None:
            relay = start_relay()
            measure_pid = relay.pid
        assert up.stdout.readline().strip() == "connected"
        cli = subprocess.Popen(in_ns(ns, "/usr/bin/python3", "-u", "-c", CLIENTS,
                                     HOST if relay else STN, str(port), ",".join(USERS),
                                     ",".join(SRC), ",".join(str(passcode(u)) for u in USERS)),
                               stdout=subprocess.PIPE, text=True)
        assert cli.stdout.readline().strip() == "ready"
        rss0 = rss_kb(measure_pid)
        c0 = cpu_ns(measure_pid)
        up.stdin.write("go\n")
        up.stdin.flush()
        done = up.stdout.readline().split()
        res = __import__("json").loads(cli.stdout.readline())
        cpu = (cpu_ns(measure_pid) - c0) / 1e9
        rss1 = rss_kb(measure_pid)
        cli.wait(30)
        return res, float(done[1]), cpu, rss0, rss1
    finally:
        up.kill()
        up.wait(10)
        if relay is not None:
            relay.kill()
            relay.wait(10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=int, default=500)
    ap.add_argument("--secs", type=int, default=20)
    a = ap.parse_args()
    ns = "krov-aprsbench-%d" % os.getpid()
    run("ip", "netns", "add", ns)
    lines = ["aprs logon N0KRV", "aprs interface tun0", "aprs server add %s 14580" % HOST,
             "start aprs 44825"] + ["aprs client add %s 0" % s for s in SRC]
    st = Station(startup=tun_startup(*lines))
    st.argv = in_ns(ns, *st.argv)
    try:
        st.start()
        st.expect("ready\n", 20)
        st.expect(re.escape(PROMPT))
        host_side(ns, "tun0", HOST)
        for s in SRC:
            run(*in_ns(ns, "ip", "addr", "add", s + "/24", "dev", "tun0"))
        pid = st.proc.pid
        st.cmd("aprs listen on")
        n = a.rate * a.secs
        res, took, cpu, rss0, rss1 = one_run(ns, 44825, pid, a.rate, a.secs, 14580)
        each = n // NCLI
        print("%d message lines at %d/s for %d s (sent in %.1f s), %d clients, %d lines each:"
              % (n, a.rate, a.secs, took, NCLI, each))
        print("  station  got %s (bad %d), all complete: %s" % (res["got"], res["bad"],
                                                              all(g == each for g in res["got"])))
        print("  station  CPU %.2f s (%.1f%% of a core), RSS %d -> %d kB" %
              (cpu, cpu / took * 100, rss0, rss1))

        def relay():
            p = subprocess.Popen(in_ns(ns, "/usr/bin/python3", "-u", "-c", RELAY, "44826", "14581"),
                                 stdout=subprocess.PIPE, text=True)
            assert p.stdout.readline().strip() == "relay up"
            return p
        pres, ptook, pcpu, prss0, prss1 = one_run(ns, 44826, None, a.rate, a.secs, 14581, relay)
        print("  python   got %s (bad %d), all complete: %s" % (pres["got"], pres["bad"],
                                                              all(g == each for g in pres["got"])))
        print("  python   CPU %.2f s (%.1f%% of a core), RSS %d -> %d kB" %
              (pcpu, pcpu / ptook * 100, prss0, prss1))
        print("  ratio station/python CPU %.2f" % (cpu / pcpu if pcpu else 0))
    finally:
        st.stop()
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


if __name__ == "__main__":
    main()
