#!/usr/bin/python3
"""Requests per second of the web server's JSON interface listing with 100
concurrent clients, and the station's added CPU at one request per second.
Not part of `make test`.

    sudo /usr/bin/python3 bench/http_tun.py [--requests 3000] [--secs 30]

The station runs on tun0 inside a namespace of its own (as the TUN tests
do) with `start http 8080 maxclients 100`; curl in the namespace
(--parallel --parallel-max 100, a fresh connection per request, as the
server closes every connection) fetches /api/interfaces N times. The peer
is Python's ThreadingHTTPServer on the host side of the same namespace
serving a JSON body of the same size, fetched by the same curl run.

What the comparison flatters: the peer's packets never cross TUN (the
kernel delivers them locally), so it pays no user-space copy per packet;
on the other hand it is Python, one thread per connection, while the
station builds each reply from its live tables. The CPU figure at 1 req/s
is the station's scheduler time (schedstat) over the period, less the same
period idle, as a share of one core.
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

PEER_CODE = r"""
import http.server, sys
body = open(sys.argv[1], "rb").read()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.request_queue_size = 128
http.server.ThreadingHTTPServer(("%s", 8081), H).serve_forever()
"""


def cpu_ns(pid):
    total = 0
    for t in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
            total += int(f.read().split()[0])
    return total


def blast(ns, url, n, tmp):
    cfg = os.path.join(tmp, "urls")
    with open(cfg, "w") as f:
        for _ in range(n):
            f.write('url = "%s"\noutput = "/dev/null"\n' % url)
    t0 = time.monotonic()
    r = subprocess.run(in_ns(ns, "curl", "-s", "-Z", "--parallel-max", "100", "-m", "30",
                             "-w", "%{http_code}\n", "--config", cfg),
                       capture_output=True, text=True, timeout=600)
    dt = time.monotonic() - t0
    codes = r.stdout.split()
    ok = codes.count("200")
    return ok / dt, ok, len(codes) - ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=3000)
    ap.add_argument("--secs", type=int, default=30)
    a = ap.parse_args()
    ns = "krov-webbench-%d" % os.getpid()
    run("ip", "netns", "add", ns)
    tmp = tempfile.mkdtemp(prefix="krov-webbench-")
    st = Station(startup=tun_startup("start http 8080 maxclients 100"))
    st.argv = in_ns(ns, *st.argv)
    peer = None
    try:
        st.start()
        st.expect("ready\n", 20)
        st.expect(re.escape(PROMPT))
        host_side(ns, "tun0", HOST)
        url = "http://%s:8080/api/interfaces" % STN
        body = run(*in_ns(ns, "curl", "-s", url)).stdout
        with open(os.path.join(tmp, "body.json"), "w") as f:
            f.write(body)
        peer = subprocess.Popen(in_ns(ns, "/usr/bin/python3", "-c", PEER_CODE % HOST,
                                      os.path.join(tmp, "body.json")))
        time.sleep(1.0)
        rps, ok, bad = blast(ns, url, a.requests, tmp)
        prps, pok, pbad = blast(ns, "http://%s:8081/" % HOST, a.requests, tmp)
        print("JSON interface listing (%d bytes), 100 concurrent clients, %d requests:" %
              (len(body), a.requests))
        print("  station  %8.0f req/s  (%d ok, %d failed)" % (rps, ok, bad))
        print("  python   %8.0f req/s  (%d ok, %d failed)  ThreadingHTTPServer, no TUN" %
              (prps, pok, pbad))
        print("  ratio station/python %.2f" % (rps / prps if prps else 0))

        pid = st.proc.pid  # ip netns exec replaces itself with the station
        c0 = cpu_ns(pid)
        time.sleep(a.secs)
        idle = cpu_ns(pid) - c0
        c0 = cpu_ns(pid)
        t0 = time.monotonic()
        for i in range(a.secs):
            run(*in_ns(ns, "curl", "-s", "-o", "/dev/null", url))
            left = t0 + i + 1 - time.monotonic()
            if left > 0:
                time.sleep(left)
        busy = cpu_ns(pid) - c0
        added = (busy - idle) / 1e9 / a.secs
        print("station CPU over %d s: idle %.2f ms/s, at 1 req/s %.2f ms/s, added %.3f%% of a core"
              % (a.secs, idle / 1e6 / a.secs, busy / 1e6 / a.secs, added * 100))
    finally:
        if peer is not None:
            peer.kill()
            peer.wait(10)
        st.stop()
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
