#!/usr/bin/python3
"""BBS forwarding against the FBB BBS program over TCP: 100 bulletins of
about 2 KB forwarded by the station to FBB (FBB compressed, five proposals
a turn), and, in the same run, 100 of the same size forwarded by FBB to the
station over the same link (the station calls, FBB sends on its turn). Not
part of `make test`.

    sudo /usr/bin/python3 bench/forward_fbb.py [--msgs 100]

Measured: wall time from "mbox kick" until the last message is stored on
the far side (FBB's message files; the station's area), messages per
second each way, and the ratio.

What the comparison flatters: each side is measured as the sender, but the
receiver differs (FBB writes a message file, index and BID file per
message; the station queues each through its mail queue and appends to an
area with a sync), so the figure is the whole exchange, not the sender's
coder. The station's TCP runs in userspace across TUN, FBB's on the
kernel's. Both sides wait on each other's turns, so latency, not CPU,
dominates.
"""

import argparse
import glob
import os
import random
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from test_forward_fbb import ForwardFbb, bodies, message, wait_for  # noqa: E402


def text(rnd, n=2048):
    words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))
             for _ in range(500)]
    return "\n".join(" ".join(rnd.choice(words) for _ in range(9)) for _ in range(n // 50))[:n].rstrip()


class Bench(ForwardFbb):
    def runTest(self):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--msgs", type=int, default=100)
    a = ap.parse_args()
    rnd = random.Random(3)
    t = Bench()
    t.setUp()
    try:
        # The station to FBB.
        with open(t.st.path("spool/mail/ww.txt"), "w", encoding="latin-1") as f:
            f.write("".join(message(1000 + i, "all@ww", "Out %d" % i, text(rnd)) for i in range(a.msgs)))
        before = len(glob.glob(os.path.join(t.fbb, "mail", "mail*", "m_*.mes")))
        t0 = time.monotonic()
        t.st.cmd("mbox kick n1fbb")
        ok = wait_for(lambda: len(glob.glob(os.path.join(t.fbb, "mail", "mail*", "m_*.mes"))) - before
                      >= a.msgs, 600)
        out_s = time.monotonic() - t0
        if not ok:
            sys.exit("FBB did not get all messages")
        wait_for(lambda: "Mbox forwarding" not in t.st.cmd("ps"), 120)
        # FBB to the station: its import file first, then the call.
        with open(os.path.join(t.fbb, "mail", "mail.in"), "w", newline="") as f:
            for i in range(a.msgs):
                f.write("SB ALL @ WW < N1FBB\r\nBack %d\r\n%s\r\n/EX\r\n" % (i, text(rnd).replace("\n", "\r\n")))
        if not wait_for(lambda: not os.path.exists(os.path.join(t.fbb, "mail", "mail.in")), 180):
            sys.exit("FBB did not import its mail.in")
        time.sleep(2)
        t0 = time.monotonic()
        t.st.cmd("mbox kick n1fbb")
        ok = wait_for(lambda: sum(s.startswith("Back ") for s in bodies(t.area("ww"))) >= a.msgs, 600)
        in_s = time.monotonic() - t0
        if not ok:
            sys.exit("the station did not get all messages")
        print("station -> FBB: %d bulletins in %.2f s, %.1f msg/s" % (a.msgs, out_s, a.msgs / out_s))
        print("FBB -> station: %d bulletins in %.2f s, %.1f msg/s" % (a.msgs, in_s, a.msgs / in_s))
        print("ratio (station sending / FBB sending): %.2f" % (in_s / out_s))
    finally:
        t.doCleanups()


if __name__ == "__main__":
    main()
