"""The real station as a digipeater for aprx, an independent APRS station on
the other end of a KISS pty pair: aprx's beacon via the station's call comes
back with the station's H bit set (seen both by aprx and in the bytes socat
carries from the station), and the heard list shows aprx's call."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from krovtest import StationTest, PROMPT

# aprx sends its first beacon 30 s after start; libfaketime's speed-up makes
# that about 3 s. Without it the test still works, only slower.
FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") or [None])[0]

APRX_CONF = """\
mycall N1TST
<logging>
pidfile {d}/aprx.pid
rflog {d}/rf.log
aprxlog {d}/aprx.log
</logging>
<interface>
  serial-device {dev} 9600 8n1 KISS
  callsign N1TST
  tx-ok true
</interface>
<beacon>
  beaconmode radio
  cycle-size 10s
  beacon interface N1TST srccall N1TST dstcall APZTST via N0KRV,WIDE2-1 raw ">krov test"
</beacon>
"""


def kiss_frames(hexdump, direction):
    """Frames in socat's -x dump that went in one direction ('>' is from the
    first address to the second), as TNC2-style address text plus info."""
    data = bytearray()
    take = False
    for line in hexdump.splitlines():
        if line[:2] in ("> ", "< "):
            take = line[0] == direction
        elif take:
            data += bytes.fromhex(line)
    frames = []
    for raw in bytes(data).split(b"\xc0"):
        raw = raw.replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb")
        if len(raw) < 16 or raw[0] != 0:
            continue
        ax, calls, i = raw[1:], [], 0
        while i + 7 <= len(ax):
            call = bytes(c >> 1 for c in ax[i:i + 6]).decode("latin-1").strip()
            ssid = (ax[i + 6] >> 1) & 15
            text = call + ("-%d" % ssid if ssid else "")
            if len(calls) >= 2 and ax[i + 6] & 0x80:
                text += "*"
            calls.append(text)
            i += 7
            if ax[i - 1] & 1:
                break
        if len(calls) < 2 or i + 2 > len(ax):
            continue
        frames.append("%s>%s:%s" % (calls[1], ",".join([calls[0]] + calls[2:]),
                                    ax[i + 2:].decode("latin-1")))
    return frames


@unittest.skipUnless(shutil.which("socat") and shutil.which("aprx"), "socat or aprx missing")
class AprxDigipeatTest(StationTest):
    def test_repeats_aprx_beacon_via_our_call(self):
        tmp = tempfile.mkdtemp(prefix="krov-aprx-")
        self.addCleanup(shutil.rmtree, tmp, True)
        dump = os.path.join(tmp, "socat.log")
        dev, b = self.socat_pair(tmp, hexdump=dump)

        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        st.cmd("ax25 mycall N0KRV")
        out = st.cmd("attach asy %s 0 ax25 tnc 256 256 9600" % dev)
        self.assertNotIn("Can't", out)

        conf = os.path.join(tmp, "aprx.conf")
        with open(conf, "w") as f:
            f.write(APRX_CONF.format(d=tmp, dev=b))
        env = dict(os.environ)
        if FAKETIME:
            env.update(LD_PRELOAD=FAKETIME, FAKETIME="+0 x10")
        with open(os.path.join(tmp, "aprx.out"), "w") as log:
            aprx = subprocess.Popen(["aprx", "-i", "-f", conf], stdout=log,
                                    stderr=subprocess.STDOUT, env=env, cwd=tmp)
        self.addCleanup(aprx.wait, 10)
        self.addCleanup(aprx.terminate)

        want = "N1TST>APZTST,N0KRV*,WIDE2-1:>krov test"
        rflog = os.path.join(tmp, "rf.log")
        deadline = time.monotonic() + 60
        rf = seen = ""
        while time.monotonic() < deadline and aprx.poll() is None:
            with open(dump, errors="replace") as f:
                seen = "\n".join(kiss_frames(f.read(), ">"))
            if os.path.exists(rflog):
                with open(rflog, errors="replace") as f:
                    rf = f.read()
            if want in seen and want in rf:
                break
            time.sleep(0.3)
        # aprx sent its beacon unrepeated; the station marked only its own call.
        self.assertIn("N1TST>APZTST,N0KRV,WIDE2-1:>krov test", rf)
        self.assertIn(want, rf)
        frames = set(seen.splitlines())
        self.assertEqual(frames, {want}, seen)

        heard = st.cmd("ax25 heard tnc")
        self.assertRegex(heard, r"N1TST\s+\d+:\d+:\d+:\d+\s+[1-9]")


if __name__ == "__main__":
    unittest.main()
