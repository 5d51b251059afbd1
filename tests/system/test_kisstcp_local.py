"""KISS over TCP without a radio: the station's kisstcp interface talks to a
fake modem of the test's own (a listening socket on loopback), and its KISS
server to clients of the test's own, well-behaved and hostile.

Covered: a modem's frames reach the station and its KISS server clients;
garbage from the modem (a 2,047-byte frame of 0x55, an oversized frame) is
dropped and counted; param sends a KISS command; a lost modem connection
comes back by itself; a client's frame goes out on the radio side; random
bytes, a 100 KB frame and a client that never reads close only that client
while the others keep their frames; the connection cap refuses the rest."""

import os
import random
import re
import socket
import time
import unittest

from krovtest import PROMPT, StationTest
from direwolf import ax_addr, KissDeframer, kiss_escape, free_ports


def ui(dst, src, text):
    return ax_addr(dst) + ax_addr(src, last=True) + b"\x03\xf0" + text


def kiss(frame, port=0):
    return b"\xc0" + kiss_escape(bytes([port << 4]) + frame) + b"\xc0"


class Modem:
    """A fake modem: listens on port, takes the station's connection."""

    def __init__(self, port):
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", port))
        self.ls.listen(4)
        self.ls.settimeout(20)
        self.c = None
        self.deframer = KissDeframer()

    def accept(self):
        self.c, _ = self.ls.accept()
        self.c.settimeout(10)
        self.deframer = KissDeframer()
        return self

    def read_frames(self, n, timeout=10):
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < n and time.monotonic() < deadline:
            try:
                data = self.c.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            got += self.deframer.feed(data)
        return got

    def close(self):
        for s in (self.c, self.ls):
            if s is not None:
                s.close()


def client(port):
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.settimeout(10)
    return s


def client_frames(s, n, timeout=10):
    d = KissDeframer()
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < n and time.monotonic() < deadline:
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        if not data:
            break
        got += d.feed(data)
    return got


def closed_by_peer(s, timeout=10):
    s.settimeout(timeout)
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class KissTcpLocalTest(StationTest):
    def setUp(self):
        self.mport, self.kport, self.aport = free_ports(3)
        self.modem = Modem(self.mport)
        self.addCleanup(self.modem.close)
        self.st = self.station(startup=(
            "ax25 mycall N0KRV\n"
            "attach kisstcp 127.0.0.1 %d radio\n"
            "kissserver %d radio\n"
            "agwserver %d\n" % (self.mport, self.kport, self.aport)))
        self.st.expect(re.escape(PROMPT))
        self.modem.accept()

    def heard(self, frames, timeout=10):
        self.modem.c.sendall(b"".join(kiss(f) for f in frames))

    def test_modem_frames_reach_clients_and_garbage_is_counted(self):
        st = self.st
        a, b = client(self.kport), client(self.kport)
        time.sleep(0.5)
        # Garbage first: a 0x55 frame of 2,047 bytes, a frame past the cap.
        self.modem.c.sendall(b"\xc0" + b"\x55" * 2047 + b"\xc0")
        self.modem.c.sendall(b"\xc0\x00" + b"\x41" * 5000 + b"\xc0")
        frames = [ui("APRS", "N1ABC-%d" % i, b"hello %d" % i) for i in range(5)]
        self.heard(frames)
        for s in (a, b):
            got = client_frames(s, 5)
            self.assertEqual(got, [b"\x00" + f for f in frames])
        out = st.cmd("ifconfig radio")
        self.assertRegex(out, r"kisstcp 127\.0\.0\.1:%d connected" % self.mport)
        self.assertRegex(out, r"toolong 1 ")
        self.assertRegex(out, r"command 1 ")
        self.assertRegex(st.cmd("ax25 heard"), r"N1ABC-4")
        self.assertRegex(st.cmd("kissserver"), r"(?s)Ports: 0 radio.*127\.0\.0\.1:\d+ .* 5 ")

        # A client's frame goes out on the radio side, with the station's
        # heard list noting its destination.
        a.sendall(kiss(ui("CQ", "N0KRV-7", b"from a client")))
        got = self.modem.read_frames(1)
        self.assertEqual(got, [b"\x00" + ui("CQ", "N0KRV-7", b"from a client")])
        # param sends a KISS command to the modem.
        self.assertIn("TxDelay: 30", st.cmd("param radio txdelay 30"))
        self.assertEqual(self.modem.read_frames(1), [b"\x01\x1e"])

    def test_lost_modem_comes_back(self):
        st = self.st
        self.modem.c.close()
        self.modem.accept()            # the station reconnects by itself
        out = st.cmd("ifconfig radio")
        self.assertRegex(out, r"connects 2 lost 1 ")
        self.heard([ui("N0KRV", "N1ABC", b"again")])
        st.expect(r"", 1)
        deadline = time.monotonic() + 10
        while "N1ABC" not in st.cmd("ax25 heard") and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertIn("N1ABC", st.cmd("ax25 heard"))
        # detach closes the connection and the interface is gone, also from
        # the KISS server's ports.
        st.cmd("detach radio")
        self.modem.c.settimeout(10)
        self.assertEqual(self.modem.c.recv(100), b"")
        self.assertIn('Interface "radio" unknown', st.cmd("ifconfig radio"))
        self.assertIn("0 (detached)", st.cmd("kissserver"))

    def test_hostile_clients_close_alone(self):
        st = self.st
        good = client(self.kport)
        rnd = client(self.kport)
        big = client(self.kport)
        slow = socket.socket()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(("127.0.0.1", self.kport))
        time.sleep(0.5)
        rng = random.Random(29)
        rnd.sendall(bytes(rng.randrange(256) for _ in range(4096)) + b"\xc0\x00\x01\x02\xc0")
        big.sendall(b"\xc0\x00" + b"\x42" * 100 * 1024 + b"\xc0")
        self.assertTrue(closed_by_peer(rnd))
        self.assertTrue(closed_by_peer(big))
        # Radio traffic the slow client never reads: it loses frames, then
        # is closed; the good client gets every one.
        frame = ui("APRS", "N1ABC", b"x" * 200)
        n = 6000
        got = []
        d = KissDeframer()
        for i in range(0, n, 100):
            self.heard([frame] * 100)
            good.settimeout(0.05)
            try:
                while True:
                    data = good.recv(1 << 20)
                    if not data:
                        break
                    got += d.feed(data)
            except socket.timeout:
                pass
        good.settimeout(10)
        deadline = time.monotonic() + 30
        while len(got) < n and time.monotonic() < deadline:
            try:
                data = good.recv(1 << 20)
            except socket.timeout:
                break
            got += d.feed(data)
        self.assertEqual(len(got), n)
        self.assertTrue(closed_by_peer(slow, 20))
        out = st.cmd("kissserver")
        self.assertRegex(out, r"toolong 1 malformed [1-9]\d* behind 1 ")
        self.assertEqual(len(re.findall(r"^127\.0\.0\.1:", out, re.M)), 1, out)

    def test_connection_cap(self):
        socks = [client(self.kport) for _ in range(17)]
        self.assertTrue(closed_by_peer(socks[-1]))
        self.assertRegex(self.st.cmd("kissserver"), r"refused 1 ")
        for s in socks:
            s.close()

    def test_hostile_agw_clients_close_alone(self):
        import struct
        from direwolf import Agw
        good = Agw(client(self.aport))
        self.addCleanup(good.close)
        good.send("m")
        rnd, big = client(self.aport), client(self.aport)
        slow = socket.socket()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(("127.0.0.1", self.aport))
        rng = random.Random(8000)
        rnd.sendall(bytes(rng.randrange(256) for _ in range(4096)))
        big.sendall(struct.pack("<B3xcxBx10s10sII", 0, b"K", 0, b"N0KRV", b"CQ", 100 * 1024, 0)
                    + b"\0" * 100 * 1024)
        self.assertTrue(closed_by_peer(rnd))
        self.assertTrue(closed_by_peer(big))
        # The slow client asks for monitoring and never reads again.
        slow.sendall(struct.pack("<B3xcxBx10s10sII", 0, b"m", 0, b"", b"", 0, 0))
        time.sleep(0.5)
        frame = ui("APRS", "N1ABC", b"y" * 200)
        for i in range(60):
            self.heard([frame] * 100)
            time.sleep(0.02)
        self.assertTrue(closed_by_peer(slow, 30))
        good.wait_for(lambda f: f.kind == "U" and b"yyyy" in f.data, 10)
        out = self.st.cmd("agwserver")
        self.assertRegex(out, r"toolong [1-9]\d* behind 1 ")
        self.assertEqual(len(re.findall(r"^127\.0\.0\.1:", out, re.M)), 1, out)


if __name__ == "__main__":
    unittest.main()
