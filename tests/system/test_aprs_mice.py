"""Mic-E decoding of the station against Dire Wolf's decode_aprs on the
same few hundred generated frames: latitude, longitude, speed, course,
symbol and message agree within the format's resolution for every frame
decode_aprs accepts, and every frame decode_aprs flags as invalid (and
every frame with a bad digit) is rejected by the station."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import aprsgen

TOOL = os.environ.get("KROV_APRSTOOL", os.path.join(os.path.dirname(__file__), "../../build/aprstool"))
POS = re.compile(r"^([NS]) (\d\d) (\d\d\.\d+), ([EW]) (\d\d\d) (\d\d\.\d+)(?:, (\d+) MPH)?(?:, course (\d+))?")
OURS = re.compile(r"^1 ([!=])(\d\d)(\d\d\.\d\d)([NS])(.)(\d\d\d)(\d\d\.\d\d)([EW])(.)(\d\d\d)/(\d\d\d)/Mic-E/M(\d)/(.*)$")
SYMNAMES = {("/", ">"): "normal car (side view)", ("/", "["): "Human", ("/", "k"): "truck",
            ("/", "j"): "JEEP", ("\\", "u"): "truck with overlay", ("/", "-"): "House"}
MSGS = ["Off Duty", "En Route", "In Service", "Returning", "Committed", "Special", "Priority", "Emergency"]


def decode_aprs(frames):
    """Per frame: (position match or None, invalid flagged, description line)."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        for fr in frames:
            f.write(aprsgen.hexline(fr) + "\n")
        name = f.name
    try:
        out = subprocess.run(["decode_aprs", name], capture_output=True, timeout=60).stdout
    finally:
        os.unlink(name)
    text = re.sub(r"\x1b\[[0-9;]*[mJ]", "", out.decode("latin-1"))
    blocks, cur = [], None
    hexes = [aprsgen.hexline(fr) for fr in frames]
    for line in text.splitlines():
        if len(blocks) < len(hexes) and line.strip() == hexes[len(blocks)]:
            cur = {"pos": None, "invalid": False, "desc": None}
            blocks.append(cur)
            continue
        if cur is None:
            continue
        if "Invalid" in line or "invalid" in line:
            cur["invalid"] = True
        m = POS.match(line)
        if m and cur["pos"] is None:
            cur["pos"] = m
        if line.startswith("MIC-E, ") and cur["desc"] is None:
            cur["desc"] = line
    assert len(blocks) == len(frames), (len(blocks), len(frames))
    return blocks


def station(frames):
    p = subprocess.run([TOOL, "mice"], input="".join(aprsgen.hexline(f) + "\n" for f in frames),
                       capture_output=True, text=True, timeout=60, check=True)
    return p.stdout.splitlines()


@unittest.skipUnless(shutil.which("decode_aprs") and os.path.exists(TOOL), "decode_aprs or aprstool missing")
class MicEAgainstDecodeAprs(unittest.TestCase):
    def test_good_frames_agree(self):
        good = aprsgen.good_frames(320)
        frames = [f for f, _ in good]
        theirs, ours = decode_aprs(frames), station(frames)
        codes = set()
        for (f, exp), t, o in zip(good, theirs, ours):
            tag = aprsgen.hexline(f)
            self.assertFalse(t["invalid"], tag)
            self.assertIsNotNone(t["pos"], tag)
            m = OURS.match(o)
            self.assertIsNotNone(m, (tag, o))
            lat = (int(m.group(2)) + float(m.group(3)) / 60) * (1 if m.group(4) == "N" else -1)
            lon = (int(m.group(6)) + float(m.group(7)) / 60) * (-1 if m.group(8) == "W" else 1)
            p = t["pos"]
            tlat = (int(p.group(2)) + float(p.group(3)) / 60) * (1 if p.group(1) == "N" else -1)
            tlon = (int(p.group(5)) + float(p.group(6)) / 60) * (-1 if p.group(4) == "W" else 1)
            # Resolution: a hundredth of a minute.
            for a, b in ((lat, tlat), (lat, exp["lat"]), (lon, tlon), (lon, exp["lon"])):
                self.assertAlmostEqual(a, b, delta=0.0002, msg=tag)
            speed, course = int(m.group(11)), int(m.group(10))
            self.assertEqual((speed, course), (exp["speed"], exp["course"]), tag)
            # decode_aprs prints miles per hour, rounded.
            self.assertLessEqual(abs(int(p.group(7) or 0) - speed * 1.15078), 1.0, tag)
            if p.group(8) is not None:
                self.assertEqual(int(p.group(8)) % 360, course % 360, tag)  # 360 shows as 0
            self.assertEqual((m.group(5), m.group(9)), (exp["table"], exp["code"]), tag)
            desc = t["desc"]
            name = SYMNAMES.get((exp["table"], exp["code"]))
            if name:
                self.assertIn(", %s, " % name, desc, tag)
            self.assertEqual(int(m.group(12)), exp["msg"])
            self.assertTrue(desc.endswith(", " + MSGS[exp["msg"]]), (tag, desc))
            self.assertEqual(m.group(13), MSGS[exp["msg"]])
            codes.add(exp["msg"])
        self.assertEqual(codes, set(range(8)))

    def test_bad_frames_rejected(self):
        bad = aprsgen.bad_frames()
        theirs, ours = decode_aprs(bad), station(bad)
        flagged = 0
        for f, t, o in zip(bad, theirs, ours):
            self.assertEqual(o, "0", aprsgen.hexline(f))
            flagged += t["invalid"] or t["pos"] is None
        # decode_aprs is lenient about some (latitude 95, minutes 60 become
        # a normalised position); most it flags too.
        self.assertGreater(flagged, len(bad) // 2)


if __name__ == "__main__":
    unittest.main()
