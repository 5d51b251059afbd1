#!/usr/bin/python3
"""Name server benchmark: cached A queries per second, the station against
dnsmasq, in the same run.

Run as root after building (not part of make test):

    sudo /usr/bin/python3 bench/dns_tun.py [path/to/krov]

The station runs on tun0 in a namespace of our own (192.0.2.2) with its
name server on. dnsmasq at 192.0.2.1 is authoritative for 20 names and is
the station's upstream; a second dnsmasq at 192.0.2.3 forwards to the
station and keeps what it learns in its cache. One pass primes both caches;
then a load generator of our own (Python, one UDP socket, a window of 4
queries in flight, below the station's 6 answering processes) asks each
server for the 20 names in turn for 5 s and counts the answers with the
right id. The figures are answers per second and their ratio.

What it flatters: dnsmasq is reached over the namespace's loopback, the
station over a TUN device (every packet crosses the device twice more), so
the comparison favours dnsmasq; the Python generator caps both at what it
can send, which flatters whichever server is slower.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KROV = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "krov")
NS = "krov-bench-dns" + str(os.getpid())
HOST, STN, FWD = "192.0.2.1", "192.0.2.2", "192.0.2.3"
NAMES = ["h%d.krov.test" % i for i in range(20)]

LOAD = r"""
import socket, struct, sys, time
server, secs = sys.argv[1], float(sys.argv[2])
names = sys.argv[3:]
def q(i, name):
    lab = b"".join(bytes([len(l)]) + l.encode() for l in name.split("."))
    return struct.pack("!HHHHHH", i, 0x0100, 1, 0, 0, 0) + lab + b"\0\0\1\0\1"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((server, 53))
s.settimeout(0.5)
window, sent, got, lost = 4, 0, 0, 0
outstanding = set()
end = time.monotonic() + secs
while time.monotonic() < end:
    while len(outstanding) < window:
        i = sent & 0xffff
        s.send(q(i, names[sent % len(names)]))
        outstanding.add(i)
        sent += 1
    try:
        data = s.recv(2048)
    except socket.timeout:
        lost += len(outstanding)
        outstanding.clear()
        continue
    i = struct.unpack("!H", data[:2])[0]
    if i in outstanding and data[3] & 0xf == 0 and struct.unpack("!H", data[6:8])[0] > 0:
        outstanding.discard(i)
        got += 1
print(got / secs, lost)
"""


def sh(*argv, check=True):
    return subprocess.run(list(argv), capture_output=True, text=True, check=check)


def inns(*argv, **kw):
    return sh("ip", "netns", "exec", NS, *argv, **kw)


def main():
    tmp = tempfile.mkdtemp(prefix="krov-bench-dns-")
    procs = []
    sh("ip", "netns", "add", NS)
    try:
        with open(os.path.join(tmp, "autoexec.lum"), "w") as f:
            f.write("ip address %s\nattach tun tun0 1500\nifconfig tun0 ipaddress %s\n"
                    "ifconfig tun0 netmask ffffff00\nhostname krovstn\n"
                    "domain addserver %s 2\ndomain update off\ndomain dns on\nremark ready\n"
                    % (STN, STN, HOST))
        st = subprocess.Popen(["ip", "netns", "exec", NS, os.path.abspath(KROV)], cwd=tmp,
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        procs.append(st)
        for _ in range(100):
            if "tun0" in inns("ip", "link", check=False).stdout:
                break
            time.sleep(0.1)
        for argv in (("ip", "link", "set", "lo", "up"), ("ip", "link", "set", "tun0", "up"),
                     ("ip", "addr", "add", HOST + "/24", "dev", "tun0"),
                     ("ip", "addr", "add", FWD + "/32", "dev", "lo")):
            inns(*argv)
        base = ["ip", "netns", "exec", NS, "dnsmasq", "-k", "--conf-file=/dev/null",
                "--no-resolv", "--no-hosts", "--bind-interfaces", "--pid-file=", "--user=root"]
        auth = base + ["--listen-address=" + HOST, "--auth-zone=krov.test",
                       "--auth-server=ns.krov.test," + HOST]
        auth += ["--host-record=%s,192.0.2.%d" % (n, 100 + i) for i, n in enumerate(NAMES)]
        procs.append(subprocess.Popen(auth, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        fwd = base + ["--listen-address=" + FWD, "--server=" + STN, "--cache-size=1000"]
        procs.append(subprocess.Popen(fwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1.5)
        # Prime: the station learns from its upstream, dnsmasq from the station.
        for n in NAMES:
            inns("dig", "+short", "+time=3", "@" + FWD, n, check=False)
            inns("dig", "+short", "+time=3", "@" + STN, n, check=False)
        if os.environ.get("KROV_PERF"):  # profile the station's run with perf
            perf = subprocess.Popen(["perf", "record", "-g", "-o", "/tmp/e_perf.data", "-p",
                                     str(st.pid)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        results = {}
        for label, server in (("station", STN), ("dnsmasq", FWD)):
            out = inns("/usr/bin/python3", "-c", LOAD, server, "5", *NAMES).stdout.split()
            results[label] = (float(out[0]), int(out[1]))
            print("%-8s %8.0f answers/s (%d lost)" % (label, results[label][0], results[label][1]))
            if label == "station" and os.environ.get("KROV_PERF"):
                perf.send_signal(2)
                perf.wait(30)
        ratio = results["station"][0] / results["dnsmasq"][0] if results["dnsmasq"][0] else 0
        print("ratio station/dnsmasq: %.2f" % ratio)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait(10)
        sh("ip", "netns", "del", NS, check=False)
        shutil.rmtree(tmp, True)


if __name__ == "__main__":
    main()
