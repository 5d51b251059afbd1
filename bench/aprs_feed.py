#!/usr/bin/python3
"""The full APRS-IS feed through the gateway: a test upstream sends 2,000
lines a second for 60 s (by default) to the station, then the same feed to
Dire Wolf logged in as an IGate, in the same run. Not part of `make test`.
    sudo /usr/bin/python3 bench/aprs_feed.py [--rate 2000] [--secs 60]

The station runs on tun0 in a namespace of its own; the upstream is a
Python server in that namespace pacing the lines in 10 ms bursts. The mix:
positions, statuses, weather, telemetry and messages from 5,000 sources,
1% positions from a source in postorf and 1% messages to a callsign in
fwdtorf (both go on to the RF transmit path, whose interface is absent, so
they end there). Figures: CPU seconds used per 60 s of feed (user+system),
lines the gateway read against lines sent (dropped = the difference), and
resident memory after 5 s and at the end.

Dire Wolf reads the same feed as an IGate (IGSERVER, no radio traffic: its
audio input is a FIFO nobody writes, so its modem costs nothing). What the
comparison flatters: Dire Wolf is multi-threaded and decodes every line
fully for its IS-to-RF filter only when a line could go to RF, and it
prints nothing here; the station runs every line through the whole gating
decision in one thread. The ratio says whether the station keeps up with
the feed as cheaply as an established igate, not more.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from krovtest import PROMPT, Station  # noqa: E402
from tunnet import HOST, STN, host_side, in_ns, run, tun_startup  # noqa: E402

FEEDER = textwrap.dedent("""\
    import random, socket, sys, time
    host, rate, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rnd = random.Random(7)
    calls = ["N%d%s" % (rnd.randrange(10), "".join(rnd.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(3)))
             for _ in range(5000)]
    def line(i):
        c = rnd.choice(calls)
        k = rnd.randrange(100)
        head = "%s>APRS,TCPIP*,qAC,T2TEST:" % c
        if k == 0:
            return "N4POS>APRS,TCPIP*,qAC,T2TEST:=4903.50N/07201.75W-%d" % i
        if k == 1:
            return head + ":N1FWD    :msg %d{%d" % (i, i % 1000)
        if k < 50:
            return head + "!%02d%02d.%02dN/%03d%02d.%02dW>%d" % (rnd.randrange(90), rnd.randrange(60),
                rnd.randrange(100), rnd.randrange(180), rnd.randrange(60), rnd.randrange(100), i)
        if k < 65:
            return head + ">status text %d" % i
        if k < 80:
            return head + "_10090556c220s004g005t077r000p000P000h50b09900"
        if k < 90:
            return head + "T#%03d,100,050,025,012,006,00000000" % (i % 1000)
        return head + ":%-9s:hello %d{%d" % (rnd.choice(calls), i, i % 1000)
    lines = [(line(i) + "\\r\\n").encode() for i in range(rate * 2)]
    srv = socket.create_server((host, 0))
    print(srv.getsockname()[1], flush=True)
    c, _ = srv.accept()
    c.settimeout(30)
    c.recv(512)  # the login line
    c.sendall(b"# logresp N0GW verified, server T2TEST\\r\\n")
    t0 = time.monotonic()
    per = rate // 100
    sent = 0
    while time.monotonic() - t0 < secs:
        tick = t0 + (sent // per + 1) * 0.01
        c.sendall(b"".join(lines[(sent + j) % len(lines)] for j in range(per)))
        sent += per
        d = tick - time.monotonic()
        if d > 0:
            time.sleep(d)
    print(sent, time.monotonic() - t0, flush=True)
    time.sleep(3)
    c.close()
""")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        v = f.read().rsplit(")", 1)[1].split()
    return (int(v[11]) + int(v[12])) / os.sysconf("SC_CLK_TCK")


def feed(ns, rate, secs):
    p = subprocess.Popen(in_ns(ns, "/usr/bin/python3", "-c", FEEDER, HOST, str(rate), str(secs)),
                         stdout=subprocess.PIPE, text=True)
    return p, int(p.stdout.readline())


def bench_station(ns, rate, secs):
    st = Station(startup=tun_startup("aprs logon N0GW", "aprs interface none", "aprs hsize 1000",
                                     "aprs calls postorf N4POS", "aprs calls fwdtorf N1FWD",
                                     "aprs flags -bconlyifhrd"))
    st.argv = in_ns(ns, *st.argv)
    st.start()
    try:
        st.expect("ready\n", 20)
        st.expect(re.escape(PROMPT))
        host_side(ns, "tun0", HOST)
        p, port = feed(ns, rate, secs)
        st.cmd("aprs server add %s %d" % (HOST, port))
        st.cmd("aprs listen on")
        time.sleep(5)
        pid = st.proc.pid
        rss0, cpu0 = rss_kb(pid), cpu_s(pid)
        sent, took = p.stdout.readline().split()
        cpu1, rss1 = cpu_s(pid), rss_kb(pid)
        p.wait(30)
        status = st.cmd("aprs status")
        m = re.search(r"\n[* ] 192\.0\.2\.1 +%d +\S+ +(\d+)" % port, status)
        got = int(m.group(1)) if m else -1
        return {"cpu": cpu1 - cpu0, "secs": float(took), "sent": int(sent), "got": got - 1,
                "rss0": rss0, "rss1": rss1}
    finally:
        st.stop()


def bench_direwolf(ns, rate, secs, tmp):
    p, port = feed(ns, rate, secs)
    fifo = os.path.join(tmp, "rx")
    os.mkfifo(fifo)
    conf = os.path.join(tmp, "dw.conf")
    with open(conf, "w") as f:
        f.write("ADEVICE stdin null\nARATE 44100\nCHANNEL 0\nMYCALL N0DW\nMODEM 1200\n"
                "AGWPORT 0\nKISSPORT 0\nIGSERVER %s:%d\nIGLOGIN N0DW %d\nIGTXVIA 0 WIDE1-1\n"
                % (HOST, port, 0))
    keep = os.open(fifo, os.O_RDWR)  # a writer that never writes
    dw = subprocess.Popen(in_ns(ns, "direwolf", "-c", conf, "-t", "0", "-q", "hd"), stdin=open(fifo, "rb"),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(5)
        rss0, cpu0 = rss_kb(dw.pid), cpu_s(dw.pid)
        sent, took = p.stdout.readline().split()
        cpu1, rss1 = cpu_s(dw.pid), rss_kb(dw.pid)
        p.wait(30)
        return {"cpu": cpu1 - cpu0, "secs": float(took), "sent": int(sent), "rss0": rss0, "rss1": rss1}
    finally:
        dw.terminate()
        dw.wait(20)
        os.close(keep)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--secs", type=int, default=60)
    a = ap.parse_args()
    ns = "krov-bench-aprs-%d" % os.getpid()
    tmp = tempfile.mkdtemp(prefix="krov-bench-aprs-")
    run("ip", "netns", "add", ns)
    try:
        s = bench_station(ns, a.rate, a.secs)
        run("ip", "netns", "del", ns)
        run("ip", "netns", "add", ns)
        run(*in_ns(ns, "ip", "link", "set", "lo", "up"))
        run(*in_ns(ns, "ip", "addr", "add", HOST + "/32", "dev", "lo"))
        d = bench_direwolf(ns, a.rate, a.secs, tmp) if shutil.which("direwolf") else None
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(tmp, True)
    print("feed: %d lines/s for %.1f s" % (a.rate, s["secs"]))
    print("station:  CPU %.2f s (%.1f%% of one core), lines read %d of %d (dropped %d), RSS %d -> %d kB"
          % (s["cpu"], 100 * s["cpu"] / s["secs"], s["got"], s["sent"], s["sent"] - s["got"],
             s["rss0"], s["rss1"]))
    if d:
        print("direwolf: CPU %.2f s (%.1f%% of one core), RSS %d -> %d kB"
              % (d["cpu"], 100 * d["cpu"] / d["secs"], d["rss0"], d["rss1"]))
        if d["cpu"] > 0:
            print("station/direwolf CPU ratio: %.2f" % (s["cpu"] / d["cpu"]))


if __name__ == "__main__":
    main()
