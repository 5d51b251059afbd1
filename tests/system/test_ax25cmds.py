"""The ax25 command family on the real station: station calls, the status
heading, beacon text and timer texts, beacon errors, and a beacon leaving a
KISS port on a pseudo-terminal as a UI frame to ID."""

import os
import re
import select
import termios
import time
import tty
import unittest

import test_ax25_tshark

from krovtest import StationTest, PROMPT

LOCKDIR = "/var/lock"


def reply(st, line):
    """What the station printed for one console line, without echo or prompt."""
    out = st.cmd(line)
    assert out.startswith(line + "\n") and out.endswith(PROMPT), out
    return out[len(line) + 1:-len(PROMPT)]


def call(addr):
    """One 7-byte AX.25 address as text."""
    name = "".join(chr(b >> 1) for b in addr[:6]).rstrip()
    ssid = (addr[6] >> 1) & 15
    return name + ("-%d" % ssid if ssid else "")


def kiss_frames(data):
    """The complete AX.25 frames of a KISS byte stream (unescaped, port 0
    data only); bytes after the last flag are a frame still arriving."""
    frames = []
    for chunk in data.split(b"\xc0")[:-1]:
        if not chunk:
            continue
        body = chunk.replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb")
        if body[0] == 0:
            frames.append(body[1:])
    return frames


class Ax25CmdsTest(StationTest):
    def test_calls_status_and_beacon_texts(self):
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        self.assertEqual(reply(st, "ax25 mycall N0KRV"), "")
        self.assertEqual(reply(st, "ax25 mycall"), "N0KRV\n")
        self.assertEqual(reply(st, "ax25 bbscall"), "N0KRV\n")
        self.assertEqual(reply(st, "ax25 status"),
                         "&AXB     Snd-Q   Rcv-Q   Remote    Local     Iface  State\n")
        self.assertEqual(reply(st, "ax25 kick 1234"), "Not a valid control block\n")
        self.assertEqual(reply(st, "ax25 bctext"), "not set\n")
        self.assertEqual(reply(st, 'ax25 bctext "KROV test node"'), "")
        self.assertEqual(reply(st, "ax25 bctext"), "Broadcast text: KROV test node\n")
        self.assertEqual(reply(st, "ax25 bcinterval"), "Broadcast timer 0/0 seconds\n")
        reply(st, "ax25 bcinterval 600")
        self.assertRegex(reply(st, "ax25 bcinterval"), r"^Broadcast timer (600|599)/600 seconds\n$")
        self.assertEqual(reply(st, "ax25 paclen"), "Max frame length (bytes): 256\n")
        for line, text in (("ax25 bc nosuch", 'Interface "nosuch" unknown\n'),
                           ("ax25 bc loopback", "not an AX.25 interface\n"),
                           ("ax25 bc", "you need to specify an interface\n")):
            self.assertEqual(reply(st, line), text, line)

    def test_beacon_leaves_a_kiss_port(self):
        master, slave = os.openpty()
        tty.setraw(slave, termios.TCSANOW)
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        dev = os.ttyname(slave)[len("/dev/"):]
        lock = os.path.join(LOCKDIR, "LCK..pts" + dev.rsplit("/", 1)[1])
        self.addCleanup(lambda: os.path.exists(lock) and os.unlink(lock))
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        reply(st, "ax25 mycall N0KRV")
        reply(st, 'ax25 bctext "KROV beacon"')
        out = st.cmd("attach asy %s 0 ax25 tnc 256 256 9600" % dev)
        self.assertNotIn("Can't", out)
        # The interface took a copy of the text when it was attached.
        self.assertIn("BCText: KROV beacon", st.cmd("ifconfig tnc"))
        reply(st, "ifconfig tnc ax25 bbscall N0KRV-1")
        self.assertEqual(reply(st, "ax25 bc tnc"), "")
        got = b""
        deadline = time.monotonic() + 10
        while not kiss_frames(got) and time.monotonic() < deadline:
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                got += os.read(master, 4096)
        frames = kiss_frames(got)
        self.assertEqual(len(frames), 1, got)
        f = frames[0]
        self.assertEqual(call(f[0:7]), "ID")
        self.assertEqual(call(f[7:14]), "N0KRV-1")
        self.assertTrue(f[13] & 1, "no digipeaters expected")
        self.assertEqual(f[14], 0x03)  # UI
        self.assertEqual(f[15], 0xF0)
        self.assertEqual(f[16:], b"KROV beacon")
        # An independent decoder reads the frame the station sent the same way.
        if test_ax25_tshark.TSHARK:
            d = test_ax25_tshark.decode([f])[0]
            self.assertEqual((d.get("src"), d.get("dst")), ("N0KRV-1", "ID"))
            self.assertEqual(d.get("ctl"), 0x03)
            self.assertEqual(d.get("pid"), 0xF0)
            self.assertEqual(d.get("vias"), [])


if __name__ == "__main__":
    unittest.main()
