#!/usr/bin/python3
"""NET/ROM circuit throughput against plain connected AX.25 on the same
link in the same run.

Run by hand from the source tree:
    bench/netrom_throughput.py [krov] [megabytes]
(default $KROV_BIN or build/krov, 1 MB).

The station (N0KRV, `ax25 t2 0`, maxframe 7, paclen 256) sits on a KISS
pseudo-terminal whose other end is a small far node written here (N9PY):
it answers LAPB (UA, RR for every I frame) and, for NET/ROM, the transport
(connect acknowledgement, an information acknowledgement for every frame).
The station uploads the same file (a) into an AX.25 session to N9PY and
(b) into a NET/ROM session to the node N9PY through the same link; the far
node counts the bytes and checks them.

What the comparison flatters: both runs share the far node, which is
simple Python, so its per-frame cost caps both rates alike; NET/ROM also
pays 20 header bytes per 236 data bytes and its 4-frame window, which is
the protocol's cost, not the code's.
"""

import hashlib
import os
import re
import sys
import tempfile
import termios
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import krovtest  # noqa: E402
from nrpeer import FarNode  # noqa: E402

KROV = (sys.argv[1] if len(sys.argv) > 1 else
        os.environ.get("KROV_BIN", os.path.join(HERE, "..", "build", "krov")))
SIZE = int(float(sys.argv[2]) * 1024 * 1024) if len(sys.argv) > 2 else 1024 * 1024
ESCAPE = "\x1d"

STARTUP = """\
hostname a.bench
ax25 mycall N0KRV
ax25 maxframe 7
ax25 paclen 256
ax25 t2 0
attach asy {dev} 0 ax25 tnc 8192 256 38400
attach netrom
netrom interface tnc 200
netrom route add PY N9PY tnc 200 N9PY
"""


def run(kind):
    master, slave = os.openpty()
    tty.setraw(slave, termios.TCSANOW)
    dev = os.ttyname(slave)[len("/dev/"):]
    st = krovtest.Station(startup=STARTUP.format(dev=dev))
    st.argv[0] = os.path.abspath(KROV)
    st.start()
    node = FarNode(master)
    try:
        st.expect(re.escape(krovtest.PROMPT))
        line = ("The quick brown fox jumps over the lazy dog 0123456789 " * 2)[:99] + "\n"
        body = (line * (SIZE // len(line))).encode()
        st.write("big.txt", body.decode())
        st.send("connect tnc N9PY" if kind == "ax25" else "netrom connect PY")
        node.pump(lambda: "connected to" in st.text(), 20)
        st.send(ESCAPE, end="")
        node.pump(lambda: False, 0.5)
        node.data.clear()
        t0 = time.monotonic()
        st.send("upload big.txt")
        want = body.replace(b"\n", b"\r")
        node.pump(lambda: len(node.data) >= len(want), 600)
        t = time.monotonic() - t0
        ok = hashlib.sha256(bytes(node.data[:len(want)])).digest() == hashlib.sha256(want).digest()
        if not ok:
            raise SystemExit("%s: LOST DATA (%d of %d bytes)" % (kind, len(node.data), len(want)))
        return len(want) / t
    finally:
        st.stop()
        os.close(master)
        os.close(slave)


def main():
    ax = run("ax25")
    nr = run("netrom")
    print("AX.25 connected: %.0f bytes/s" % ax)
    print("NET/ROM circuit: %.0f bytes/s" % nr)
    print("ratio NET/ROM / AX.25: %.2f" % (nr / ax))


if __name__ == "__main__":
    main()
