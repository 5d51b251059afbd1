"""AX.25 frames from the station's own encoder, decoded by tshark.

tests/tools/ax25frame builds each frame with setcall() and htonax25(); the
frames go into one pcap file with link type 3 (bare AX.25: address field
first, no flags, no FCS) and `tshark -V -r` must read back the addresses
and SSIDs, the number and order of digipeaters, the C/R form (its "Ver"
field, Poll against Final, and DM against SARM for the same control byte),
the control byte and the PID. tshark does not show the has-been-repeated
bits; the unit tests cover those.
"""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
AX25FRAME = os.environ.get("KROV_AX25FRAME") or os.path.join(HERE, "..", "..", "build", "ax25frame")
TSHARK = shutil.which("tshark")

LINKTYPE_AX25 = 3


def build(line):
    r = subprocess.run([AX25FRAME], input=line.encode() + b"\n", capture_output=True, timeout=10)
    if r.returncode != 0:
        raise AssertionError("ax25frame refused %r: %s" % (line, r.stderr.decode(errors="replace")))
    return r.stdout


def write_pcap(path, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, LINKTYPE_AX25))
        for i, fr in enumerate(frames):
            f.write(struct.pack("<IIII", i, 0, len(fr), len(fr)))
            f.write(fr)


def decode(frames):
    """tshark's -V text, split into one dict per frame."""
    with tempfile.TemporaryDirectory(prefix="krov-ax25-") as d:
        path = os.path.join(d, "frames.pcap")
        write_pcap(path, frames)
        r = subprocess.run([TSHARK, "-n", "-V", "-r", path], capture_output=True, timeout=120,
                           env=dict(os.environ, LC_ALL="C"))
    out = r.stdout.decode(errors="replace")
    if r.returncode != 0:
        raise AssertionError("tshark failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")))
    blocks = re.split(r"^Frame \d+: ", out, flags=re.M)[1:]
    result = []
    for b in blocks:
        d = {"vias": [], "pf": None, "pid": None, "data": None}
        m = re.search(r"^AX\.25, Src: (\S+), Dst: (\S+), Ver: (\S+)$", b, re.M)
        if m:
            d["src"], d["dst"], d["ver"] = m.groups()
        d["vias"] = [v for _, v in sorted((int(n), v) for n, v in re.findall(r"^\s+Via (\d+): (\S+)$", b, re.M))]
        m = re.search(r"^\s+Control field: (.*) \(0x([0-9A-Fa-f]{2})\)$", b, re.M)
        if m:
            d["ctl_text"], d["ctl"] = m.group(1), int(m.group(2), 16)
        m = re.search(r"^\s+\S+ \S+ = (Poll|Final): Set$", b, re.M)
        if m:
            d["pf"] = m.group(1)
        m = re.search(r"^\s+Protocol ID: .*\(0x([0-9a-f]{2})\)$", b, re.M)
        if m:
            d["pid"] = int(m.group(1), 16)
        m = re.search(r"^\s+Data: ([0-9a-f]+)$", b, re.M)
        if m:
            d["data"] = bytes.fromhex(m.group(1))
        d["text"] = b
        result.append(d)
    return result


# (name, ax25frame input, expected fields). "func" is a piece of tshark's
# control-field text; "ver" is V2.0+ when the C bits differ, V?.? when equal.
CASES = [
    ("aprs beacon via two digipeaters, first repeated",
     "dest=APRS source=N0CALL-9 via=WIDE1-1*,WIDE2-2 cr=cmd ctl=03 pid=f0 info=!4903.50N/07201.75W-",
     dict(dst="APRS", src="N0CALL-9", vias=["WIDE1-1", "WIDE2-2"], ver="V2.0+", ctl=0x03, func="func=UI",
          pf=None, pid=0xF0, data=b"!4903.50N/07201.75W-")),
    ("lower-case text, SSID 15, UA response with final",
     "dest=n0call-15 source=k1abc-1 cr=rsp ctl=73",
     dict(dst="N0CALL-15", src="K1ABC-1", vias=[], ver="V2.0+", ctl=0x73, func="func=UA", pf="Final", pid=None)),
    ("SABM command with poll",
     "dest=N0CALL source=K1ABC-2 cr=cmd ctl=3f",
     dict(dst="N0CALL", src="K1ABC-2", vias=[], ver="V2.0+", ctl=0x3F, func="func=SABM", pf="Poll", pid=None)),
    ("version 1 form: both C bits clear",
     "dest=N0CALL source=K1ABC cr=v1 ctl=2f",
     dict(dst="N0CALL", src="K1ABC", vias=[], ver="V?.?", ctl=0x2F, func="func=SABM", pf=None, pid=None)),
    ("0x0f as a response is DM",
     "dest=N0CALL source=K1ABC cr=rsp ctl=0f",
     dict(dst="N0CALL", src="K1ABC", vias=[], ver="V2.0+", ctl=0x0F, func="func=DM", pf=None, pid=None)),
    ("0x0f as a command is not DM",
     "dest=N0CALL source=K1ABC cr=cmd ctl=0f",
     dict(dst="N0CALL", src="K1ABC", vias=[], ver="V2.0+", ctl=0x0F, func="func=SARM", pf=None, pid=None)),
    ("DISC command with poll",
     "dest=N0CALL-3 source=K1ABC-4 cr=cmd ctl=53",
     dict(dst="N0CALL-3", src="K1ABC-4", vias=[], ver="V2.0+", ctl=0x53, func="func=DISC", pf="Poll", pid=None)),
    ("I frame, N(R) 5, N(S) 6, poll",
     "dest=N0CALL source=K1ABC cr=cmd ctl=bc pid=f0 info=hello",
     dict(dst="N0CALL", src="K1ABC", vias=[], ver="V2.0+", ctl=0xBC, func="I P, N(R)=5, N(S)=6", pf="Poll",
          pid=0xF0, data=b"hello")),
    ("RR response, N(R) 3, final",
     "dest=N0CALL source=K1ABC cr=rsp ctl=71",
     dict(dst="N0CALL", src="K1ABC", vias=[], ver="V2.0+", ctl=0x71, func="func=RR, N(R)=3", pf="Final",
          pid=None)),
    ("REJ command, N(R) 7",
     "dest=N0CALL source=K1ABC cr=cmd ctl=e9",
     dict(dst="N0CALL", src="K1ABC", vias=[], ver="V2.0+", ctl=0xE9, func="func=REJ, N(R)=7", pf=None,
          pid=None)),
    ("RNR response",
     "dest=N0CALL source=K1ABC cr=rsp ctl=05",
     dict(dst="N0CALL", src="K1ABC", vias=[], ver="V2.0+", ctl=0x05, func="func=RNR", pf=None, pid=None)),
    ("seven digipeaters, all repeated, segment PID",
     "dest=NODES source=K1ABC-14 via=D1-1*,D2-2*,D3-3*,D4-4*,D5-5*,D6-6*,D7-15* cr=cmd ctl=03 pid=08",
     dict(dst="NODES", src="K1ABC-14", vias=["D1-1", "D2-2", "D3-3", "D4-4", "D5-5", "D6-6", "D7-15"],
          ver="V2.0+", ctl=0x03, func="func=UI", pf=None, pid=0x08)),
    ("six-character calls, IP PID",
     "dest=ABCDEF-10 source=UVWXYZ-11 via=RELAY cr=cmd ctl=03 pid=cc info=E",
     dict(dst="ABCDEF-10", src="UVWXYZ-11", vias=["RELAY"], ver="V2.0+", ctl=0x03, func="func=UI", pf=None,
          pid=0xCC)),
]


@unittest.skipIf(TSHARK is None, "tshark is not installed")
@unittest.skipUnless(os.access(AX25FRAME, os.X_OK), "ax25frame is not built (set KROV_AX25FRAME)")
class TsharkDecodesOurFrames(unittest.TestCase):
    def check(self, cases):
        frames = [build(line) for _, line, _ in cases]
        decoded = decode(frames)
        self.assertEqual(len(decoded), len(cases), "tshark read a different number of frames")
        for (name, _, want), got in zip(cases, decoded):
            with self.subTest(name):
                for key in ("dst", "src", "vias", "ver", "ctl", "pf", "pid"):
                    self.assertEqual(got.get(key), want[key], "%s\n%s" % (key, got["text"]))
                self.assertIn(want["func"], got.get("ctl_text", ""), got["text"])
                if "data" in want:
                    self.assertEqual(got["data"], want["data"], got["text"])
                # The payload of the IP case is not a datagram; only our layer counts.
                self.assertNotRegex(got["text"], r"Malformed Packet: AX\.25")

    def test_frame_table(self):
        self.check(CASES)

    def test_every_ssid_in_every_position(self):
        cases = []
        for ssid in range(16):
            call = "N0CALL" if ssid == 0 else "N0CALL-%d" % ssid
            digi = "DIGI" if ssid == 0 else "DIGI-%d" % ssid
            cases.append(("SSID %d" % ssid,
                          "dest=%s source=%s via=%s cr=rsp ctl=11" % (call.replace("N0", "W1"), call, digi),
                          dict(dst=call.replace("N0", "W1"), src=call, vias=[digi], ver="V2.0+", ctl=0x11,
                               func="func=RR", pf="Final", pid=None)))
        self.check(cases)


if __name__ == "__main__":
    unittest.main()
