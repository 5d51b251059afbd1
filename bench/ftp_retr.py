#!/usr/bin/python3
"""FTP binary RETR throughput: curl fetches a file from the station's FTP
server over its TUN device, and, in the same run, from pyftpdlib across a
veth pair between two namespaces. Not part of `make test`.

    sudo /usr/bin/python3 bench/ftp_retr.py [--mb 100] [--runs 3]

Station: build/krov on tun0 in a namespace of its own (192.0.2.2), curl in
that namespace as the host 192.0.2.1, passive mode. Peer: pyftpdlib in a
namespace of its own (198.51.100.2), curl in another (198.51.100.1), MTU
1500 on both paths. Prints the best MB/s of each, and the ratio.

What the comparison flatters: the peer's data never leaves the kernel (veth,
kernel TCP with offloads and large windows on both ends), while every byte
the station sends is read and written by the station's own TCP and crosses
the TUN device in a userspace process; pyftpdlib also uses sendfile().
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from krovtest import PROMPT, Station  # noqa: E402
from tunnet import HOST, STN, host_side, in_ns, run, tun_startup  # noqa: E402

SERVER = textwrap.dedent("""\
    import sys, logging
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    a = DummyAuthorizer()
    a.add_user("fred", "secret", sys.argv[1], perm="elr")
    FTPHandler.authorizer = a
    logging.basicConfig(level=logging.WARNING)
    s = FTPServer((sys.argv[2], 21), FTPHandler)
    print("listening", flush=True)
    s.serve_forever(timeout=0.5)
""")


def curl_rate(ns, url, out):
    r = run(*in_ns(ns, "curl", "-sS", "--max-time", "600", "-u", "fred:secret", "-o", out,
                   "-w", "%{size_download} %{time_total}\n", url), timeout=700)
    size, secs = r.stdout.split()
    return int(size) / float(secs) / 1e6, int(size)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="krov-ftpbench-")
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    src = os.path.join(data, "big.bin")
    with open(src, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(args.mb):
            f.write(chunk)
    out = os.path.join(tmp, "out.bin")
    tag = "krov-ftpb-%d" % os.getpid()
    nss = [tag + s for s in ("-stn", "-srv", "-cli")]
    st = server = None
    try:
        for ns in nss:
            run("ip", "netns", "add", ns)
        # The station on TUN.
        st = Station(startup=tun_startup("start ftp"))
        st.write("ftpusers", "fred secret %s=1 0\n" % data)
        st.argv = in_ns(nss[0], *st.argv)
        st.start()
        st.expect("ready\n", 20)
        st.expect(re.escape(PROMPT))
        host_side(nss[0], "tun0", HOST)
        # The kernel peer on veth.
        run("ip", "link", "add", "vb0", "netns", nss[1], "type", "veth", "peer", "name", "vb1",
            "netns", nss[2])
        for ns, dev, addr in ((nss[1], "vb0", "198.51.100.2"), (nss[2], "vb1", "198.51.100.1")):
            run(*in_ns(ns, "ip", "link", "set", "lo", "up"))
            run(*in_ns(ns, "ip", "link", "set", dev, "mtu", "1500", "up"))
            run(*in_ns(ns, "ip", "addr", "add", addr + "/24", "dev", dev))
        server = subprocess.Popen(in_ns(nss[1], "/usr/bin/python3", "-c", SERVER, data,
                                        "198.51.100.2"), stdout=subprocess.PIPE, text=True)
        assert server.stdout.readline().strip() == "listening"
        time.sleep(0.3)
        krov, peer = [], []
        for _ in range(args.runs):
            rate, size = curl_rate(nss[0], "ftp://%s/big.bin" % STN, out)
            assert size == args.mb << 20 and subprocess.run(["cmp", "-s", src, out]).returncode == 0
            krov.append(rate)
            rate, size = curl_rate(nss[2], "ftp://198.51.100.2/big.bin", out)
            assert size == args.mb << 20
            peer.append(rate)
        k, p = max(krov), max(peer)
        print("FTP RETR %d MB, binary, passive; best of %d" % (args.mb, args.runs))
        print("  station (TUN):      %8.2f MB/s  runs %s" % (k, " ".join("%.2f" % x for x in krov)))
        print("  pyftpdlib (veth):   %8.2f MB/s  runs %s" % (p, " ".join("%.2f" % x for x in peer)))
        print("  ratio station/peer: %8.3f" % (k / p))
    finally:
        if server is not None:
            server.kill()
            server.wait(10)
        if st is not None:
            st.stop()
        for ns in nss:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
