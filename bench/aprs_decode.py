#!/usr/bin/python3
"""APRS lines per second through the station's decoding, station table and
RF gating checks, beside Dire Wolf's decode_aprs on the same frames.

A realistic mix of 20,000 frames from 60,000 possible stations: half Mic-E
(every message code, both hemispheres, all longitude bands, altitude and
telemetry extensions), the rest plain and timestamped positions, status
reports, messages, weather and telemetry, some with opt-out paths. The
station's side (tests/tools/aprstool bench) runs with Mic-E conversion on
and a station table already holding 50,000 other stations, so every frame
meets a full table and evicts; each pass builds the TNC2 line and applies
the ignore list. decode_aprs reads the same frames as hex from a file.
Both are pinned to one core (taskset -c 0) when taskset exists.

What the comparison flatters: decode_aprs does much more per frame (it
parses every field, looks up manufacturers and symbol names, and prints a
multi-line report), while the station only converts Mic-E and checks the
type; and decode_aprs's figure includes its start-up and hex parsing. The
ratio says how far the station is from being a bottleneck, not that its
decoder is "faster" than a full decoder. The goal is 100,000 lines per
second per core.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import aprsgen  # noqa: E402
from ax25wire import addr  # noqa: E402

TOOL = os.environ.get("KROV_APRSTOOL", os.path.join(HERE, "..", "build", "aprstool"))
N = 20000
PASSES = int(sys.argv[1]) if len(sys.argv) > 1 else 20


def call(i):
    return "%s%d%s" % ("KWN"[i % 3] + "ABCDEFGHIJ"[i // 3 % 10], i // 30 % 10,
                       "".join(chr(65 + (i // 300 // 26 ** k) % 26) for k in range(2)))


def frames():
    rng = random.Random(7)
    mice = [f for f, _ in aprsgen.good_frames(N // 2, seed=3)]
    plain = [
        b"!4903.50N/07201.75W-Test station",
        b"=4903.50N/07201.75W>088/036/A=001234 mobile",
        b"@092345z4903.50N/07201.75W_220/004g005t077r000p000P000h50b09900wx",
        b">Net control on 146.52",
        b":N0GW     :hello there{12",
        b"T#005,199,000,255,073,123,01101001",
        b"/092345z4903.50N/07201.75W>Test",
        b";LEADER   *092345z4903.50N/07201.75W>088/036",
    ]
    digis = [[], [("WIDE1", 1)], [("WIDE2", 2)], [("N0DIG", 0), ("WIDE2", 1)], [("RFONLY", 0)]]
    out = []
    for i in range(N):
        src = call(rng.randrange(60000))
        path = rng.choice(digis)
        if i % 2 == 0:
            f = mice[i // 2]
            body = f[14:]
            dest = f[:7]
        else:
            body = b"\x03\xf0" + rng.choice(plain)
            dest = addr("APRS")
        hdr = dest + addr(src, rng.randrange(16), last=not path)
        for k, (c, s) in enumerate(path):
            hdr += addr(c, s, last=k == len(path) - 1)
        out.append(hdr + body)
    return out


def main():
    fr = frames()
    pin = ["taskset", "-c", "0"] if shutil.which("taskset") else []
    with tempfile.TemporaryDirectory(prefix="krov-aprsbench-") as d:
        path = os.path.join(d, "frames.txt")
        with open(path, "w") as f:
            for x in fr:
                f.write(aprsgen.hexline(x) + "\n")
        with open(path) as f:
            r = subprocess.run(pin + [TOOL, "bench", str(PASSES)], stdin=f, capture_output=True, text=True,
                               check=True)
        fields = r.stdout.split()
        lines, secs = int(fields[1]), float(fields[5])
        ours = lines / secs
        print("station: %d lines in %.3f s: %.0f lines/s (%s)" % (lines, secs, ours, r.stdout.strip()))
        theirs = None
        if shutil.which("decode_aprs"):
            t0 = time.monotonic()
            subprocess.run(pin + ["decode_aprs", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            dt = time.monotonic() - t0
            theirs = len(fr) / dt
            print("decode_aprs: %d lines in %.3f s: %.0f lines/s" % (len(fr), dt, theirs))
            print("ratio station/decode_aprs: %.1f" % (ours / theirs))
        print("goal 100000 lines/s per core: %s" % ("met" if ours >= 100000 else "NOT met"))


if __name__ == "__main__":
    main()
