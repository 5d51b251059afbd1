#!/usr/bin/python3
"""Mailbox sessions at scale: 200 telnet callers log in to the mailbox and
stay idle, then each gives one command a second. Not part of `make test`.

    sudo /usr/bin/python3 bench/mbx_sessions.py [--users 200] [--secs 20]

Station: the real build/krov with "start telnet" on tun0 in a namespace of
its own; every caller logs in through the wildcard default entry, as an
expert (short prompt), and then sends an unknown command word (answered
"Huh?" and a new prompt: the whole command loop, line reader, parser and
table, without any message store work). Printed: the resident memory per
session (RSS after the logins minus before, over the sessions), the
station's CPU while idle and per command, the command latency p50/p99.

Peer: the same clients against a small C epoll line server on the Linux
stack over a veth pair (bench/tcp_many.py's), answering every line with a
prompt-sized reply. What the comparison flatters: the peer does no work per
line beyond the kernel's, and the kernel's receive work done in softirq
context is charged to nobody, so the ratio is the mailbox's whole cost
against a floor, not against another BBS.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from krovtest import Station  # noqa: E402
import tcp_many  # noqa: E402

# Logs n callers in (mailbox mode) or just connects them (peer), prints
# "ready", waits for a line on stdin, then sends one command a second per
# caller for secs seconds; prints "<answers> <lost> <p50 us> <p99 us>".
CLIENT = textwrap.dedent("""\
    import resource, selectors, socket, sys, time
    host, port, n, secs, login = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5] == "1"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, n + 64)), hard))
    def until(s, want):
        got = b""
        while not got.endswith(want):
            b = s.recv(4096)
            if not b:
                raise SystemExit("closed")
            got += b
    socks = []
    for i in range(n):
        s = socket.create_connection((host, port), timeout=60)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if login:
            until(s, b"login: ")
            s.sendall(b"u%d\\r\\n" % i)
            until(s, b"Password: \\xff\\xfb\\x01")
            s.sendall(b"x\\r\\n")
            until(s, b">\\r\\n")
        s.setblocking(False)
        socks.append(s)
    sel = selectors.DefaultSelector()
    for i, s in enumerate(socks):
        sel.register(s, selectors.EVENT_READ, i)
    print("ready", flush=True)
    sys.stdin.readline()
    sent_at = [None] * n
    lat, answered, lost = [], 0, 0
    t0 = time.monotonic()
    nextsend = [t0 + i / n for i in range(n)]
    end = t0 + secs
    while time.monotonic() < end:
        now = time.monotonic()
        for i in range(n):
            if nextsend[i] <= now:
                if sent_at[i] is not None:
                    lost += 1
                socks[i].send(b"zz\\r\\n")
                sent_at[i] = now
                nextsend[i] += 1.0
        wait = max(0.0, min(min(nextsend), end) - time.monotonic())
        for key, _ in sel.select(timeout=min(wait, 0.01)):
            i = key.data
            b = key.fileobj.recv(4096)
            if b.endswith(b">\\r\\n") and sent_at[i] is not None:
                lat.append(time.monotonic() - sent_at[i])
                sent_at[i] = None
                answered += 1
    lat.sort()
    p = lambda q: lat[min(len(lat) - 1, int(len(lat) * q))] * 1e6 if lat else 0
    print(answered, lost, int(p(0.5)), int(p(0.99)), flush=True)
""")

# The peer: answers every line with "Huh?" and an expert prompt.
PEER_C = tcp_many.ECHO_C.replace(
    "write(fd, buf, (size_t)r);",
    "static const char a[] = \"Huh?\\r\\n(#0) >\\r\\n\"; (void)buf; write(fd, a, sizeof a - 1);")


def measure(ns, host, port, n, secs, pid, login):
    tcp_many.raise_files()
    r0 = tcp_many.rss_kb(pid)[0]
    cl = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", CLIENT, host,
                           str(port), str(n), str(secs), "1" if login else "0"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if cl.stdout.readline().strip() != "ready":
        raise SystemExit("callers could not log in")
    time.sleep(2)
    r1 = tcp_many.rss_kb(pid)[0]
    i0, t0 = tcp_many.cpu_secs(pid), time.monotonic()
    time.sleep(5)
    idle = (tcp_many.cpu_secs(pid) - i0) / (time.monotonic() - t0)
    c0 = tcp_many.cpu_secs(pid)
    cl.stdin.write("go\n")
    cl.stdin.flush()
    answered, lost, p50, p99 = map(int, cl.stdout.readline().split())
    cpu = tcp_many.cpu_secs(pid) - c0
    cl.wait(60)
    return dict(answered=answered, lost=lost, p50=p50, p99=p99, idle=idle,
                per=cpu / max(1, answered), rss_per=(r1 - r0) / n, rss=r1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--users", type=int, default=200)
    ap.add_argument("--secs", type=float, default=20)
    a = ap.parse_args()
    pid = os.getpid()
    st_ns, pa, pb = "krov-mbxb-st-%d" % pid, "krov-mbxb-a-%d" % pid, "krov-mbxb-b-%d" % pid
    tmp = tempfile.mkdtemp(prefix="krov-mbxb-")
    st = Station(startup="ip address 192.0.2.2\nattach tun tun0 1500\n"
                         "ifconfig tun0 ipaddress 192.0.2.2\nifconfig tun0 netmask ffffff00\n"
                         "hostname krovbench\nstart telnet\nremark ready\n",
                 files={"ftpusers": "tcpperm * /public 0x4000\n", "spool/mail/.keep": ""})
    st.argv = ["ip", "netns", "exec", st_ns] + st.argv
    peer = None
    try:
        for ns in (st_ns, pa, pb):
            tcp_many.run("ip", "netns", "add", ns)
        st.start()
        st.expect("ready\n", 20)
        tcp_many.up(st_ns, "tun0", "192.0.2.1/24")
        exe = os.path.join(tmp, "peer")
        with open(exe + ".c", "w") as f:
            f.write(PEER_C)
        tcp_many.run("cc", "-O2", "-o", exe, exe + ".c")
        tcp_many.run("ip", "link", "add", "kvetha", "netns", pa, "type", "veth", "peer",
                     "kvethb", "netns", pb)
        tcp_many.up(pa, "kvetha", "198.51.100.1/24")
        tcp_many.up(pb, "kvethb", "198.51.100.2/24")
        peer = subprocess.Popen(["ip", "netns", "exec", pb, exe, "5023"], stdout=subprocess.PIPE,
                                text=True)
        assert peer.stdout.readline().strip() == "ready"
        s = measure(st_ns, "192.0.2.2", 23, a.users, a.secs, st.proc.pid, True)
        k = measure(pa, "198.51.100.2", 5023, a.users, a.secs, peer.pid, False)
    finally:
        if peer is not None:
            peer.kill()
        st.stop()
        for ns in (st_ns, pa, pb):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)
    for name, r in (("mailbox", s), ("epoll peer", k)):
        print("%-10s %d sessions: %d answers, %d lost, latency p50 %d us p99 %d us, "
              "CPU %.1f us/command, idle CPU %.2f%%, RSS %d kB (%.1f kB/session)" %
              (name, a.users, r["answered"], r["lost"], r["p50"], r["p99"], r["per"] * 1e6,
               r["idle"] * 100, r["rss"], r["rss_per"]))
    print("ratio mailbox/peer: CPU per command %.1f, p50 latency %.1f" %
          (s["per"] / k["per"] if k["per"] else float("inf"),
           s["p50"] / k["p50"] if k["p50"] else float("inf")))


if __name__ == "__main__":
    main()
