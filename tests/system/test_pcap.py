"""Capture files (`trace <iface> pcap ...`) read back by tshark.

Three captures are decoded frame by frame: a connected AX.25 session between
two stations back to back on a pty pair (addresses, SABM/UA, I and RR
frames, DISC), a ping and a TCP connection over TUN, and an AXUDP exchange
with ax25ipd, whose tunnel and the TUN device below it write into one file.
No frame may be "Malformed", every frame is on the interface and in the
direction the station's counters say, and the counts match. Also: rotation
keeps exactly the configured number of files, each one readable; a station
killed with SIGKILL leaves a file tshark reads whole; a full disk (/dev/full)
ends the capture with a log line and the station carries on.
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from ax25wire import addr, kiss, unkiss
from krovtest import PROMPT, StationTest
from test_lapb_b2b import STARTUP as B2B_STARTUP, command_session
from tunnet import HOST, STN, TunStationClassTest, tun_startup

TSHARK = shutil.which("tshark")


def tshark_frames(path):
    """(interface, direction, protocols, -V text) of every frame in path;
    fails on a tshark error, a file cut short or a malformed frame."""
    env = dict(os.environ, LC_ALL="C")
    r = subprocess.run([TSHARK, "-n", "-r", path, "-T", "fields", "-E", "separator=|",
                        "-e", "frame.interface_name", "-e", "frame.packet_flags_direction",
                        "-e", "frame.protocols"],
                       capture_output=True, text=True, timeout=120, env=env)
    if r.returncode != 0 or "cut short" in r.stderr or "appears to be damaged" in r.stderr:
        raise AssertionError("tshark on %s (%d): %s" % (path, r.returncode, r.stderr))
    full = subprocess.run([TSHARK, "-n", "-V", "-r", path], capture_output=True, text=True,
                          timeout=120, env=env)
    if full.returncode != 0:
        raise AssertionError("tshark -V on %s: %s" % (path, full.stderr))
    texts = re.split(r"^Frame \d+: ", full.stdout, flags=re.M)[1:]
    rows = [l.split("|") for l in r.stdout.splitlines() if l]
    assert len(rows) == len(texts), (len(rows), len(texts))
    out = []
    for (name, flags, protos), text in zip(rows, texts):
        if "Malformed" in text or "malformed" in protos:
            raise AssertionError("malformed frame in %s:\n%s" % (path, text))
        d = int(flags, 16) & 3 if flags else 0
        out.append((name, {1: "in", 2: "out"}.get(d, "?"), protos, text))
    return out


def counters(st, iface):
    """(sent tot, recv tot) from `ifconfig <iface>`."""
    out = st.cmd("ifconfig " + iface)
    sent = int(re.search(r"sent: ip \d+ tot (\d+)", out).group(1))
    recv = int(re.search(r"recv: ip \d+ tot (\d+)", out).group(1))
    return sent, recv


def wait_file(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.1)


class CaptureChecks:
    def check_counts(self, frames, iface, before, after):
        """The frames of iface in the capture match the counter deltas."""
        mine = [f for f in frames if f[0] == iface]
        self.assertEqual(sum(1 for f in mine if f[1] == "out"), after[0] - before[0], iface)
        self.assertEqual(sum(1 for f in mine if f[1] == "in"), after[1] - before[1], iface)
        return mine


@unittest.skipUnless(TSHARK and shutil.which("socat"), "needs tshark and socat")
class Ax25SessionCaptureTest(StationTest, CaptureChecks):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="krov-pcap-")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev_a, peer = self.socat_pair(tmp)
        dev_b = os.path.realpath(peer)[len("/dev/"):]
        self.a = self.station(startup=B2B_STARTUP.format(host="a.test", call="N0KRV", dev=dev_a))
        self.b = self.station(startup=B2B_STARTUP.format(host="b.test", call="N1TST", dev=dev_b))
        for st in (self.a, self.b):
            st.expect(re.escape(PROMPT))

    def test_connected_session_and_sigkill(self):
        a, b = self.a, self.b
        before_a, before_b = counters(a, "tnc"), counters(b, "tnc")
        self.assertEqual(a.cmd("trace tnc pcap a.pcapng"),
                         "trace tnc pcap a.pcapng\ntnc: pcap file a.pcapng, 0 frames\n" + PROMPT)
        # The text trace keeps working beside the capture.
        a.cmd("trace tnc 11 a.trc")
        b.cmd("trace tnc pcap b.pcapng 10 2")
        a.send("connect tnc N1TST-5")
        num = a.expect(r"AX25 session (\d+) connected to \S+\n").group(1)
        a.expect(r"Welcome to TTY-Link at b\.test")
        lines = ["L%02d " % i + "abcdefghij" * 5 for i in range(12)]
        for line in lines:
            a.send(line)
        b.expect(re.escape(lines[-1]), 30)
        command_session(a)
        a.cmd("disconnect " + num)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and "Connected" in a.cmd("ax25 status"):
            time.sleep(0.3)
        time.sleep(1.0)  # the last UA in
        a.cmd("trace tnc pcap off")
        a.cmd("trace tnc 0")  # closes the text trace's file
        after_a = counters(a, "tnc")
        frames = tshark_frames(a.path("a.pcapng"))
        mine = self.check_counts(frames, "tnc", before_a, after_a)
        self.assertGreater(len(mine), 10)
        kinds = []
        for name, d, protos, text in mine:
            self.assertTrue(protos.startswith("ax25_kiss:ax25"), protos)
            self.assertIn("KISS: Data frame, Port 0", text)
            m = re.search(r"^AX\.25, Src: (\S+), Dst: (\S+),", text, re.M)
            self.assertTrue(m, text)
            want = ("N0KRV", "N1TST-5") if d == "out" else ("N1TST-5", "N0KRV")
            self.assertEqual(m.groups(), want)
            ctl = re.search(r"^\s+Control field: (.*) \(0x", text, re.M).group(1)
            kinds.append((d, re.search(r"func=(\w+)", ctl).group(1) if "func=" in ctl
                          else re.match(r"\w+", ctl).group(0)))
        self.assertEqual(kinds[:2], [("out", "SABM"), ("in", "UA")], kinds)
        self.assertIn(("out", "DISC"), kinds)
        self.assertIn(("out", "I"), kinds)
        self.assertIn(("in", "RR"), kinds)
        trc = a.read("a.trc")
        self.assertTrue(re.search(r"tnc sent:", trc), trc[:2000])

        # b is killed: nothing is flushed at exit, yet every frame up to the
        # last one-second flush is in the file, and the file reads whole. On
        # the lossless pair b saw a's frames the other way round.
        time.sleep(2.5)
        os.kill(b.proc.pid, signal.SIGKILL)
        b.proc.wait(10)
        seen = tshark_frames(b.path("b.pcapng"))
        flip = {"in": "out", "out": "in"}
        self.assertEqual([(flip[d], t[t.index("AX.25, Src"):]) for _, d, _, t in seen],
                         [(d, t[t.index("AX.25, Src"):]) for _, d, _, t in mine])


@unittest.skipUnless(TSHARK, "needs tshark")
class TunCaptureTest(TunStationClassTest, CaptureChecks):
    STARTUP = tun_startup("start ttylink", "ax25 mycall N0KRV",
                          "attach axudp axu0 256 %s N0KRV-1 10093 10093" % HOST)
    NS_PREFIX = "krov-pcap"

    def test_ping_and_tcp(self):
        path = os.path.join(self.st.dir, "tun.pcapng")
        before = counters(self.st, "tun0")
        self.st.cmd("trace tun0 pcap tun.pcapng")
        self.inns("ping", "-c", "4", "-i", "0.2", "-W", "5", STN)
        code = ("import socket,sys\n"
                "s=socket.create_connection((sys.argv[1],87),timeout=20)\n"
                "print(s.recv(200)); s.close()\n")
        p = self.py(code, STN)
        p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0)
        time.sleep(1.5)  # the station's FIN and the last ACK
        command_session(self.st)  # the incoming chat took the console
        self.st.cmd("trace tun0 pcap off")
        after = counters(self.st, "tun0")
        frames = self.check_counts(tshark_frames(path), "tun0", before, after)
        protos = [f[2] for f in frames]
        self.assertEqual(sum(1 for p in protos if p == "raw:ip:icmp:data"), 8, protos)
        tcp = [f for f in frames if f[2].startswith("raw:ip:tcp")]
        self.assertGreaterEqual(len(tcp), 5)
        self.assertTrue(all(p in ("raw:ip:icmp:data",) or p.startswith("raw:ip:tcp")
                            for p in protos), protos)
        self.assertTrue(any("Flags: 0x012 (SYN, ACK)" in t for _, _, _, t in tcp))

    def test_rotation_keeps_the_configured_number_of_files(self):
        base = os.path.join(self.st.dir, "rot.pcapng")
        self.st.cmd("trace tun0 pcap rot.pcapng 0.01 3")
        # 60 pings of 1000 bytes each way: well over three 10 kB files.
        self.inns("ping", "-c", "60", "-i", "0.01", "-s", "1000", "-W", "5", STN)
        time.sleep(1.5)
        self.st.cmd("trace tun0 pcap off")
        names = sorted(glob.glob(os.path.join(self.st.dir, "rot*")))
        self.assertEqual([os.path.basename(n) for n in names],
                         ["rot.1.pcapng", "rot.2.pcapng", "rot.pcapng"])
        for n in names:
            frames = tshark_frames(n)
            self.assertGreater(len(frames), 0, n)
            self.assertLessEqual(os.path.getsize(n), 10000, n)
            if n != base:  # a full file of the ring
                self.assertGreater(os.path.getsize(n), 10000 - 1100, n)
            self.assertTrue(all(f[2] == "raw:ip:icmp:data" for f in frames))

    def test_full_disk_stops_the_capture_not_the_station(self):
        # /dev/full fails every write with ENOSPC, as a full disk does.
        self.st.cmd("trace tun0 pcap /dev/full")
        self.inns("ping", "-c", "2", "-i", "0.2", "-W", "5", STN)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "pcap file" in self.st.cmd("trace tun0 pcap"):
            time.sleep(0.3)
        self.assertEqual(self.st.cmd("trace tun0 pcap"), "trace tun0 pcap\ntun0: pcap off\n" + PROMPT)
        logs = ""
        for n in glob.glob(os.path.join(self.st.dir, "logs", "*")):
            with open(n, errors="replace") as f:
                logs += f.read()
        self.assertIn("pcap /dev/full: No space left on device; capture stopped", logs)
        self.inns("ping", "-c", "1", "-W", "5", STN)  # still answering

    @unittest.skipUnless(shutil.which("ax25ipd"), "needs ax25ipd")
    def test_axudp_with_ax25ipd_shares_a_file_with_tun(self):
        import termios
        import tty
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        tty.setraw(slave, termios.TCSANOW)
        conf = os.path.join(self.tmp, "ax25ipd.conf")
        with open(conf, "w") as f:
            f.write("socket udp 10093\nmode tnc\ndevice %s\nspeed 9600\nloglevel 0\n"
                    "route 0 %s udp 10093 d\n" % (os.ttyname(slave), STN))
        ipd = subprocess.Popen(self.nsargv("ax25ipd", "-f", "-c", conf),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (ipd.terminate(), ipd.wait(10)))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.inns("ss", "-Hnul", "sport", "= :10093", check=False).stdout.strip():
                break
            time.sleep(0.1)
        path = os.path.join(self.st.dir, "axudp.pcapng")
        before = {i: counters(self.st, i) for i in ("axu0", "tun0")}
        self.st.cmd("trace axu0 pcap axudp.pcapng")
        self.st.cmd("trace tun0 pcap axudp.pcapng")
        # A UI frame and a connect request from ax25ipd's KISS side; the
        # station answers the SABM (UA or DM) through the tunnel.
        ui = addr("N0KRV", 1) + addr("N1TST", 0, True) + b"\x03\xf0" + b"hello"
        sabm = addr("N0KRV", 1) + addr("N1CON", 0, True) + b"\x3f"
        sabm = sabm[:6] + bytes([sabm[6] | 0x80]) + sabm[7:]
        os.write(master, kiss(ui) + kiss(sabm))
        got, buf = [], b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not got:
            import select
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                buf += os.read(master, 4096)
                got, buf = unkiss(buf)
        self.assertTrue(got, "no answer through ax25ipd")
        time.sleep(1.5)
        self.st.cmd("trace axu0 pcap off")
        self.st.cmd("trace tun0 pcap off")
        after = {i: counters(self.st, i) for i in ("axu0", "tun0")}
        frames = tshark_frames(path)
        ax = self.check_counts(frames, "axu0", before["axu0"], after["axu0"])
        tun = self.check_counts(frames, "tun0", before["tun0"], after["tun0"])
        self.assertEqual(len(ax), len(tun))  # one datagram per frame
        self.assertGreaterEqual(len(ax), 3)
        for _, d, protos, text in ax:
            self.assertTrue(protos.startswith("ax25_kiss:ax25"), protos)
            self.assertTrue(re.search(r"^AX\.25, Src: N\w+(-\d+)?, Dst: N\w+(-\d+)?,", text, re.M),
                            text)
        for _, d, protos, text in tun:
            self.assertTrue(protos.startswith("raw:ip:udp"), protos)


if __name__ == "__main__":
    unittest.main()
