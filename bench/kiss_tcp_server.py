#!/usr/bin/python3
"""Frames per second through the station's KISS TCP server with 10 clients
attached, and the latency it adds between radio input and a client, side by
side with Dire Wolf's own KISS TCP port serving the same frames in the same
run.

Run by hand from the source tree (as root, for the network namespace):
    bench/kiss_tcp_server.py [frames]
(default 60 frames over the radio, 20000 in the capacity run). Needs direwolf.

1. Radio (tests/system/direwolf.py's two Dire Wolf instances on a 9600 baud
   audio channel): Dire Wolf B transmits UI frames; Dire Wolf A decodes
   them and serves them on its own KISS TCP port to two direct clients and
   to the station (`attach kisstcp`), whose KISS server passes them on to
   10 clients. Dire Wolf 1.6 takes at most 3 KISS TCP clients, so it gets
   2 beside the station. Reported: frames per second each side delivered
   to every client (both limited by the radio, so the ratio is about 1),
   and the added latency: arrival at a station client minus arrival of the
   same frame at a direct Dire Wolf client (median, p99, max).
2. Capacity: a fake modem of this script's own feeds the station's
   kisstcp interface in blocks of 200 frames, each as soon as every client
   has all but the last block; 10 Python clients count them, so the figure
   is bounded by the clients as much as by the station. Dire Wolf cannot be fed faster than its radio, so this figure has
   no Dire Wolf counterpart; it shows the headroom over any radio.
"""

import os
import re
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import direwolf  # noqa: E402
import krovtest  # noqa: E402

CLIENTS = 10
SERVER_PORT = 8101


def ui(i, size=100):
    body = (b"bench %06d " % i).ljust(size, b".")
    return direwolf.ax_addr("APRS") + direwolf.ax_addr("N1TST", last=True) + b"\x03\xf0" + body


def seq_of(frame):
    m = re.search(rb"bench (\d{6})", frame)
    return int(m.group(1)) if m else None


class Counter(threading.Thread):
    """A KISS client: arrival time of every bench frame by sequence number."""

    def __init__(self, sock, want):
        super().__init__(daemon=True)
        self.sock, self.want = sock, want
        self.arrived = {}
        self.done = threading.Event()
        self.start()

    def run(self):
        d = direwolf.KissDeframer()
        self.sock.settimeout(1)
        while len(self.arrived) < self.want:
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                if self.done.is_set():
                    break
                continue
            except OSError:
                break
            if not data:
                break
            now = time.monotonic()
            for f in d.feed(data):
                s = seq_of(f)
                if s is not None and s not in self.arrived:
                    self.arrived[s] = now
        self.done.set()


def wait_all(counters, timeout):
    deadline = time.monotonic() + timeout
    for c in counters:
        while not c.done.is_set() and time.monotonic() < deadline:
            time.sleep(0.1)
        c.done.set()


def rate(counters):
    rates = []
    for c in counters:
        if len(c.arrived) > 1:
            t = sorted(c.arrived.values())
            rates.append((len(t) - 1) / (t[-1] - t[0]))
    return min(rates) if rates else 0.0


def radio_run(n):
    tmp = tempfile.mkdtemp(prefix="krov-bench-kiss-")
    link = direwolf.DireWolfLink(tmp, seconds=300).start()
    st = None
    try:
        if link.ns is None:
            sys.exit("needs root for a network namespace")
        link.relay.close()             # frees the relay's slot on A's port
        st = krovtest.Station(startup="ax25 mycall N0KRV\n"
                              "attach kisstcp 127.0.0.1 %d dw\n"
                              "kissserver %d dw\n" % (direwolf.KISS_PORT, SERVER_PORT))
        st.argv = ["ip", "netns", "exec", link.ns] + st.argv
        st.start()
        st.expect(re.escape(krovtest.PROMPT))
        deadline = time.monotonic() + 20
        while "connected\n" not in st.cmd("ifconfig dw"):
            if time.monotonic() > deadline:
                sys.exit("station never reached Dire Wolf A")
            time.sleep(0.3)
        dw = [Counter(direwolf.connect_tcp(link.ns, direwolf.KISS_PORT), n) for _ in range(2)]
        ks = [Counter(direwolf.connect_tcp(link.ns, SERVER_PORT), n) for _ in range(CLIENTS)]
        time.sleep(1)
        b = direwolf.connect_tcp(link.ns, direwolf.B_KISS_PORT)
        for i in range(n):
            b.sendall(b"\xc0\x00" + direwolf.kiss_escape(ui(i)) + b"\xc0")
        wait_all(dw + ks, 30 + n * 0.5)
        b.close()
        added = []
        for s in range(n):
            ref = [c.arrived[s] for c in dw if s in c.arrived]
            if not ref:
                continue
            for c in ks:
                if s in c.arrived:
                    added.append((c.arrived[s] - min(ref)) * 1000)
        got_dw = min(len(c.arrived) for c in dw)
        got_ks = min(len(c.arrived) for c in ks)
        r_dw, r_ks = rate(dw), rate(ks)
        print("radio: %d frames sent by B; every Dire Wolf client got %d, every one of "
              "%d station clients got %d" % (n, got_dw, CLIENTS, got_ks))
        print("radio: frames/s per client: Dire Wolf %.2f, station %.2f, ratio %.2f"
              % (r_dw, r_ks, r_ks / r_dw if r_dw else 0))
        if added:
            added.sort()
            print("radio: latency the station adds (ms): median %.2f p99 %.2f max %.2f "
                  "over %d deliveries" % (statistics.median(added),
                                          added[int(len(added) * 0.99) - 1 if len(added) > 1 else 0],
                                          added[-1], len(added)))
        for c in dw + ks:
            c.sock.close()
    finally:
        if st is not None:
            st.stop()
        link.close()
        shutil.rmtree(tmp, ignore_errors=True)


def capacity_run(n):
    mport, kport = direwolf.free_ports(2)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", mport))
    ls.listen(1)
    st = krovtest.Station(startup="ax25 mycall N0KRV\n"
                          "attach kisstcp 127.0.0.1 %d radio\n"
                          "kissserver %d radio\n" % (mport, kport)).start()
    try:
        st.expect(re.escape(krovtest.PROMPT))
        ls.settimeout(20)
        modem, _ = ls.accept()
        ks = []
        for _ in range(CLIENTS):
            s = socket.create_connection(("127.0.0.1", kport))
            ks.append(Counter(s, n))
        time.sleep(0.5)
        # Blocks of 200 frames, each once every client has the one before:
        # the station's queue per client holds about 1000 frames, and a
        # client that stays that far behind is closed by design.
        block = 200
        t0 = time.monotonic()
        for start in range(0, n, block):
            modem.sendall(b"".join(b"\xc0\x00" + direwolf.kiss_escape(ui(i)) + b"\xc0"
                                   for i in range(start, min(n, start + block))))
            deadline = time.monotonic() + 10
            while (time.monotonic() < deadline and
                   min(len(c.arrived) for c in ks) < max(0, start - block)):
                time.sleep(0.001)
        wait_all(ks, 120)
        t1 = max(max(c.arrived.values()) for c in ks if c.arrived)
        got = min(len(c.arrived) for c in ks)
        cpu = st.cpu_seconds()
        print("capacity: %d frames of %d bytes from a fake modem; each of %d clients got %d; "
              "%.0f frames/s in, %.0f frames/s out to all clients; station CPU %.2f s"
              % (n, len(ui(0)), CLIENTS, got, got / (t1 - t0), got * CLIENTS / (t1 - t0),
                 sum(cpu) if isinstance(cpu, tuple) else cpu))
        out = st.cmd("kissserver")
        lost = sum(int(x) for x in re.findall(r"^127\.0\.0\.1:\S+\s+\S+\s+\d+\s+\d+\s+\d+\s+(\d+)",
                                              out, re.M))
        print("capacity: frames lost to full client queues: %d" % lost)
        modem.close()
        for c in ks:
            c.sock.close()
    finally:
        st.stop()
        ls.close()


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    if shutil.which("direwolf"):
        radio_run(n)
    capacity_run(20000)
