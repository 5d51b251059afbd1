"""Two Dire Wolf soft TNCs joined by a simulated radio channel, for tests of
the station's connected-mode AX.25 against an independent implementation.

    link = DireWolfLink(tmp).start()      # or start_link(testcase, tmp)
    st.cmd("attach asy %s 0 ax25 tnc 1024 256 9600" % link.dev)
    link.agw.register("N1TST")
    ...
    link.close()

Layout (inside a network namespace of the link's own when the test may
create one, so Dire Wolf's fixed TCP ports cannot clash with parallel tests;
otherwise on free ports of the host):

    station --pty-- KissRelay --KISS TCP-- Dire Wolf A ~~audio~~ Dire Wolf B --AGW TCP-- Agw

- Audio: each instance transmits through ALSA's "file" PCM into a FIFO and
  receives on standard input from another FIFO. The channel process (this
  file run as "direwolf.py channel DIR SECONDS") writes one 10 ms tick of
  audio every 10 ms into each receiver's FIFO: what the other instance sent,
  else silence, so the receivers' carrier detect never freezes. 9600 baud.
  The channel is full duplex (no collisions); Dire Wolf's carrier sense
  still makes the two take turns.
- KissRelay owns the pty the station attaches; it decodes and logs every
  frame in both directions and can drop chosen frames or cut the link.
- Agw is a small client of Dire Wolf B's AGW interface: register a call,
  connect, send data, disconnect, and collect what arrives.

Run "python3 direwolf.py selftest" to send one UI frame from A to B.
"""

import ctypes
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
import termios

SAMPLE_RATE = 48000
TICK = 0.01                                # seconds of audio per channel write
TICK_BYTES = int(SAMPLE_RATE * TICK) * 2   # 16-bit mono
AGW_PORT = 8000
KISS_PORT = 8001
B_AGW_PORT = 8010
B_KISS_PORT = 8011

FEND, FESC, TFEND, TFESC = 0xC0, 0xDB, 0xDC, 0xDD
KISS_MAX = 2048                            # longest KISS frame the relay keeps

DW_CONF = """\
ADEVICE stdin file:{tx},raw
ARATE {rate}
ACHANNELS 1
CHANNEL 0
MYCALL {call}
MODEM 9600
TXDELAY 10
TXTAIL 3
SLOTTIME 2
PERSIST 255
AGWPORT {agw}
KISSPORT {kiss}
{extra}
"""


# ---------------------------------------------------------------- channel --

def channel_main(d, seconds):
    """The radio: A's transmit FIFO feeds B's receive FIFO and the other way
    round, one tick per 10 ms. Ends after `seconds` or when its parent goes."""
    parent = os.getppid()
    tx = [os.open(os.path.join(d, n), os.O_RDONLY | os.O_NONBLOCK) for n in ("t0", "t1")]
    # O_RDWR: opening never blocks, and the receiver never sees end of file.
    rx = [os.open(os.path.join(d, n), os.O_RDWR | os.O_NONBLOCK) for n in ("r1", "r0")]
    bufs = [bytearray(), bytearray()]
    cap = SAMPLE_RATE * 2 * 30             # at most 30 s of queued audio
    silence = bytes(TICK_BYTES)
    end = time.monotonic() + seconds
    due = time.monotonic()
    while time.monotonic() < end and os.getppid() == parent:
        for i in (0, 1):
            for _ in range(64):
                try:
                    data = os.read(tx[i], 65536)
                except BlockingIOError:
                    break
                if not data:
                    break
                if len(bufs[i]) < cap:
                    bufs[i] += data
        now = time.monotonic()
        # Catch up after a late wake-up, but never by more than 200 ms.
        ticks = max(1, min(20, int((now - due) / TICK) + 1))
        for _ in range(ticks):
            for i in (0, 1):
                chunk = bytes(bufs[i][:TICK_BYTES])
                del bufs[i][:TICK_BYTES]
                if len(chunk) < TICK_BYTES:
                    chunk += silence[len(chunk):]
                try:
                    os.write(rx[i], chunk)
                except BlockingIOError:
                    pass           # receiver not reading yet: that tick is lost
            due += TICK
        if due < now - 0.2:
            due = now
        time.sleep(max(0.0, due - time.monotonic()))


# ------------------------------------------------------------- namespace --

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def in_netns(ns, fn):
    """Run fn() in a thread that has entered network namespace ns (None: the
    current one). Sockets it creates stay in that namespace."""
    if ns is None:
        return fn()
    box = {}

    def run():
        try:
            fd = os.open("/var/run/netns/" + ns, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            box["r"] = fn()
        except BaseException as e:     # handed to the caller's thread
            box["e"] = e
    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "e" in box:
        raise box["e"]
    return box["r"]


def connect_tcp(ns, port, timeout=10.0):
    """A TCP connection to 127.0.0.1:port in namespace ns, retried until the
    server listens or timeout passes."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            s = in_netns(ns, lambda: socket.create_connection(("127.0.0.1", port), 2))
            s.settimeout(None)      # readers wait as long as the test does
            return s
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


# ------------------------------------------------------------ AX.25 frames --

def ax_call(b):
    call = bytes(c >> 1 for c in b[:6]).decode("latin-1").strip()
    ssid = (b[6] >> 1) & 15
    return call + ("-%d" % ssid if ssid else "")


def ax_addr(call, last=False, cbit=False):
    name, _, ssid = call.partition("-")
    b = bytes((ord(c) << 1) for c in name.ljust(6)[:6])
    return b + bytes([0x60 | (int(ssid or 0) << 1) | (0x80 if cbit else 0) | (1 if last else 0)])


U_NAMES = {0x2F: "SABM", 0x6F: "SABME", 0x63: "UA", 0x0F: "DM", 0x43: "DISC",
           0x87: "FRMR", 0x03: "UI", 0xAF: "XID", 0xE3: "TEST"}
S_NAMES = {0: "RR", 1: "RNR", 2: "REJ", 3: "SREJ"}


class Frame:
    """One AX.25 frame as the relay saw it. `dir` is "out" (station to
    radio) or "in" (radio to station); `kind` is I/RR/RNR/REJ/SREJ/SABM/
    SABME/UA/DM/DISC/FRMR/UI/..., "?" for anything undecodable."""

    def __init__(self, direction, raw, when):
        self.dir, self.raw, self.time = direction, raw, when
        self.src = self.dst = ""
        self.kind, self.ns, self.nr, self.pf, self.cr = "?", None, None, 0, ""
        self.info = b""
        i = 0
        calls = []
        while i + 7 <= len(raw) and len(calls) < 10:
            calls.append(raw[i:i + 7])
            i += 7
            if raw[i - 1] & 1:
                break
        if len(calls) < 2 or not calls[-1][6] & 1 or i >= len(raw):
            return
        self.dst, self.src = ax_call(calls[0]), ax_call(calls[1])
        dc, sc = calls[0][6] & 0x80, calls[1][6] & 0x80
        self.cr = "C" if dc and not sc else "R" if sc and not dc else "v1"
        c = raw[i]
        self.pf = (c >> 4) & 1
        if c & 1 == 0:
            self.kind, self.ns, self.nr = "I", (c >> 1) & 7, c >> 5
            self.info = raw[i + 2:]            # after the PID
        elif c & 3 == 1:
            self.kind, self.nr = S_NAMES[(c >> 2) & 3], c >> 5
        else:
            self.kind = U_NAMES.get(c & ~0x10, "U%02x" % c)
            if self.kind == "UI":
                self.info = raw[i + 2:]

    @property
    def poll(self):
        return self.cr == "C" and self.pf

    @property
    def final(self):
        return self.cr == "R" and self.pf

    def __repr__(self):
        s = "%s %s>%s %s %s" % ("->" if self.dir == "out" else "<-", self.src, self.dst,
                                self.cr, self.kind)
        if self.ns is not None:
            s += " s%d" % self.ns
        if self.nr is not None:
            s += " r%d" % self.nr
        if self.pf:
            s += " P" if self.cr == "C" else " F"
        if self.kind == "I":
            s += " %d" % len(self.info)
        return s


def kiss_escape(data):
    return data.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")


def kiss_unescape(data):
    return data.replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb")


class KissDeframer:
    def __init__(self):
        self.buf = bytearray()
        self.over = False

    def feed(self, data):
        """Complete KISS frames (unescaped, type byte first) in data."""
        out = []
        for b in data:
            if b == FEND:
                if self.buf and not self.over:
                    out.append(kiss_unescape(bytes(self.buf)))
                self.buf.clear()
                self.over = False
            elif len(self.buf) < KISS_MAX:
                self.buf.append(b)
            else:
                self.over = True
        return out


# ------------------------------------------------------------------ relay --

class KissRelay:
    """The station's serial port: a pty whose other end is relayed to Dire
    Wolf A's KISS TCP port. Every data frame is logged as a Frame; `drop`
    (a callable taking the Frame, true to drop it) and `cut` (drop all)
    simulate a lossy or vanished radio path."""

    def __init__(self, sock):
        self.sock = sock
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave, termios.TCSANOW)
        self.dev = os.ttyname(self.slave)[len("/dev/"):]
        self.log = []
        self.dropped = []
        self.drop = None
        self.cut = False
        self.cond = threading.Condition()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _handle(self, direction, kiss, write):
        if not kiss:
            return
        if kiss[0] & 0x0F != 0:        # KISS parameter commands pass unlogged
            write(kiss)
            return
        f = Frame(direction, kiss[1:], time.monotonic())
        with self.cond:
            self.log.append(f)
            lose = self.cut or (self.drop is not None and self.drop(f))
            if lose:
                self.dropped.append(f)
            self.cond.notify_all()
        if not lose:
            write(kiss)

    def _run(self):
        from_st, from_tnc = KissDeframer(), KissDeframer()

        def to_tnc(k):
            self.sock.sendall(b"\xc0" + kiss_escape(k) + b"\xc0")

        def to_station(k):
            data = b"\xc0" + kiss_escape(k) + b"\xc0"
            while data and self.running:
                try:
                    data = data[os.write(self.master, data):]
                except BlockingIOError:
                    time.sleep(0.01)
        os.set_blocking(self.master, False)
        while self.running:
            r, _, _ = select.select([self.master, self.sock], [], [], 0.2)
            if self.master in r:
                try:
                    data = os.read(self.master, 65536)
                except (BlockingIOError, OSError):
                    data = b""
                for k in from_st.feed(data):
                    self._handle("out", k, to_tnc)
            if self.sock in r:
                data = self.sock.recv(65536)
                if not data:
                    break
                for k in from_tnc.feed(data):
                    self._handle("in", k, to_station)

    def frames(self, direction=None, kind=None):
        with self.cond:
            return [f for f in self.log if (direction is None or f.dir == direction)
                    and (kind is None or f.kind == kind)]

    def wait_for(self, pred, timeout=30.0):
        """The first logged frame for which pred(frame) holds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for f in self.log:
                    if pred(f):
                        return f
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no such frame; link log:\n" + self.trace())
                self.cond.wait(min(left, 0.5))

    def trace(self):
        with self.cond:
            return "\n".join("%7.3f %r%s" % (f.time - self.log[0].time, f,
                                             " DROPPED" if f in self.dropped else "")
                             for f in self.log)

    def close(self):
        self.running = False
        self.thread.join(5)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self.sock.close()


def drop_nth(direction, kind, which):
    """A drop rule: lose the n-th frames (1-based, counting every copy sent)
    of that kind in that direction, n in `which`."""
    seen = [0]

    def rule(f):
        if f.dir != direction or f.kind != kind:
            return False
        seen[0] += 1
        return seen[0] in which
    return rule


# -------------------------------------------------------------------- AGW --

class AgwFrame:
    def __init__(self, kind, port, pid, frm, to, data):
        self.kind, self.port, self.pid, self.frm, self.to, self.data = \
            kind, port, pid, frm, to, data

    def __repr__(self):
        return "AGW %s %s>%s %r" % (self.kind, self.frm, self.to, self.data[:60])


class Agw:
    """A client of Dire Wolf's AGW interface (36-byte little-endian header:
    port, 3 pad, kind, pad, pid, pad, 10-byte from, 10-byte to, data length,
    user)."""

    def __init__(self, sock):
        self.sock = sock
        self.frames = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def send(self, kind, frm="", to="", data=b"", pid=0, port=0):
        hdr = struct.pack("<B3xcxBx10s10sII", port, kind.encode(), pid,
                          frm.encode(), to.encode(), len(data), 0)
        self.sock.sendall(hdr + data)

    def _run(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                with self.cond:
                    self.cond.notify_all()
                return
            buf += data
            while len(buf) >= 36:
                port, kind, pid, frm, to, n, _ = struct.unpack("<B3xcxBx10s10sII", buf[:36])
                if n > 1 << 20 or len(buf) < 36 + n:
                    break
                f = AgwFrame(kind.decode("latin-1"), port, pid,
                             frm.split(b"\0")[0].decode("latin-1"),
                             to.split(b"\0")[0].decode("latin-1"), buf[36:36 + n])
                buf = buf[36 + n:]
                with self.cond:
                    self.frames.append(f)
                    self.cond.notify_all()

    def wait_for(self, pred, timeout=30.0, start=0):
        """The first frame from index `start` on for which pred holds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for f in self.frames[start:]:
                    if pred(f):
                        return f
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no such AGW frame; got %r" % self.frames[-20:])
                self.cond.wait(min(left, 0.5))

    def mark(self):
        with self.cond:
            return len(self.frames)

    # -- connected mode --
    def register(self, call):
        m = self.mark()
        self.send("X", frm=call)
        f = self.wait_for(lambda f: f.kind == "X", 10, m)
        if not f.data or f.data[0] != 1:
            raise AssertionError("AGW register %s refused" % call)

    def connect(self, mycall, remote):
        self.send("C", frm=mycall, to=remote)

    def disconnect(self, mycall, remote):
        self.send("d", frm=mycall, to=remote)

    def write(self, mycall, remote, data, chunk=256):
        for i in range(0, len(data), chunk):
            self.send("D", frm=mycall, to=remote, data=data[i:i + chunk], pid=0xF0)

    def received(self, remote, start=0):
        """Connected-mode data that arrived from remote."""
        with self.cond:
            return b"".join(f.data for f in self.frames[start:]
                            if f.kind == "D" and f.frm == remote)

    def wait_data(self, remote, pred, timeout=60.0, start=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                got = b"".join(f.data for f in self.frames[start:]
                               if f.kind == "D" and f.frm == remote)
                if pred(got):
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("AGW data from %s incomplete (%d bytes): %r; "
                                         "last frames %r" % (remote, len(got), got[-200:],
                                                             self.frames[-5:]))
                self.cond.wait(min(left, 0.5))

    def outstanding(self, mycall, remote, timeout=10.0):
        """Frames Dire Wolf still holds (queued or unacknowledged) on a link."""
        m = self.mark()
        self.send("Y", frm=mycall, to=remote)
        f = self.wait_for(lambda f: f.kind == "Y", timeout, m)
        return struct.unpack("<I", f.data[:4])[0] if len(f.data) >= 4 else 0

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


# ------------------------------------------------------------------- link --

class DireWolfLink:
    """Channel, Dire Wolf A (the station's TNC) and B (the far station), the
    relay (self.relay, self.dev for attach) and an AGW client of B (self.agw).
    `b_extra` adds lines to B's configuration (FRACK, MAXFRAME, ...)."""

    def __init__(self, tmp, b_extra="", seconds=600):
        self.dir = tmp
        self.b_extra = b_extra
        self.seconds = seconds
        self.ns = None
        self.procs = []
        self.logs = []
        self.relay = self.agw = None
        self.fifos = None
        self.saved = {}

    def _dw(self, i, call, agw, kiss, extra):
        conf = os.path.join(self.dir, "dw%d.conf" % i)
        with open(conf, "w") as f:
            f.write(DW_CONF.format(tx=os.path.join(self.fifos, "t%d" % i), rate=SAMPLE_RATE,
                                   call=call, agw=agw, kiss=kiss, extra=extra))
        log = os.path.join(self.dir, "dw%d.log" % i)
        self.logs.append(log)
        argv = ["direwolf", "-c", conf, "-t", "0"]
        if self.ns:
            argv = ["ip", "netns", "exec", self.ns] + argv
        with open(os.path.join(self.fifos, "r%d" % i), "rb") as rx, open(log, "w") as out:
            p = subprocess.Popen(argv, stdin=rx, stdout=out, stderr=subprocess.STDOUT,
                                 cwd=self.dir)
        self.procs.append(p)
        return p

    def start(self):
        remove_stale_namespaces()
        ns = "krovdw%d_%d" % (os.getpid(), id(self) % 100000)
        # Without the rights for a namespace, free ports of the host's own.
        if (os.geteuid() == 0 and shutil.which("ip") and
                subprocess.run(["ip", "netns", "add", ns], stderr=subprocess.DEVNULL).returncode == 0):
            self.ns = ns
            subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"],
                           check=True)
            ports = (AGW_PORT, KISS_PORT, B_AGW_PORT, B_KISS_PORT)
        else:
            ports = free_ports(4)
        # Dire Wolf cuts an audio device name at 29 characters: the FIFOs
        # live in a short directory of their own.
        self.fifos = tempfile.mkdtemp(prefix="kdw", dir="/tmp")
        for n in ("t0", "t1", "r0", "r1"):
            os.mkfifo(os.path.join(self.fifos, n))
        self.procs.append(subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "channel", self.fifos, str(self.seconds)]))
        for n in ("r0", "r1"):
            self._wait_opened(os.path.join(self.fifos, n))
        self._dw(0, "N2TNC", ports[0], ports[1], "")
        self._dw(1, "N1TST", ports[2], ports[3], self.b_extra)
        self.relay = KissRelay(connect_tcp(self.ns, ports[1], 15))
        self.dev = self.relay.dev
        self.agw = Agw(connect_tcp(self.ns, ports[2], 15))
        return self

    def _wait_opened(self, fifo):
        # Until the channel holds the FIFO open for writing, opening it for
        # Dire Wolf's standard input would block this process.
        deadline = time.monotonic() + 5
        ch = self.procs[0]
        while time.monotonic() < deadline:
            try:
                fds = os.listdir("/proc/%d/fd" % ch.pid)
                if any(os.path.realpath("/proc/%d/fd/%s" % (ch.pid, fd)) == os.path.realpath(fifo)
                       for fd in fds):
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError("channel process did not open " + fifo)

    def kill_b(self):
        """The far station goes off the air at once."""
        p = self.procs[2]
        p.kill()
        p.wait(10)

    def dw_log(self, i):
        """Dire Wolf i's output (kept once the link is closed)."""
        if i in self.saved:
            return self.saved[i]
        try:
            with open(self.logs[i], errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        for x in (self.agw, self.relay):
            if x is not None:
                try:
                    x.close()
                except OSError:
                    pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        for i in range(len(self.logs)):
            self.saved[i] = self.dw_log(i)
        if self.ns:
            subprocess.run(["ip", "netns", "del", self.ns], stderr=subprocess.DEVNULL)
            self.ns = None
        if self.fifos:
            shutil.rmtree(self.fifos, ignore_errors=True)
            self.fifos = None


def remove_stale_namespaces():
    """Namespaces left by a test run that was killed before its clean-up:
    named after a process that no longer exists."""
    try:
        names = os.listdir("/var/run/netns")
    except OSError:
        return
    for name in names:
        if not name.startswith("krovdw"):
            continue
        try:
            os.kill(int(name[len("krovdw"):].split("_")[0]), 0)
        except ProcessLookupError:
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
        except (ValueError, OSError):
            pass


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def start_link(test, tmp, **kw):
    """A started DireWolfLink that ends with the test case; Dire Wolf's logs
    and the relay's frame log are printed when the test fails."""
    link = DireWolfLink(tmp, **kw)
    test.addCleanup(link.close)
    link.start()
    test._dw_links = getattr(test, "_dw_links", []) + [link]
    return link


def dump_links(test):
    for link in getattr(test, "_dw_links", []):
        print("---- link log ----\n" + (link.relay.trace() if link.relay else ""))
        for i in range(len(link.logs)):
            print("---- direwolf %d ----\n%s" % (i, link.dw_log(i)[-4000:]))


def ui_reaches_b(link, timeout=20.0):
    """Prove the path without the station: a UI frame written to the relay's
    pty crosses A, the channel and B, and shows in B's AGW monitor."""
    m = link.agw.mark()
    link.agw.send("m")                  # monitoring on
    frame = ax_addr("N1TST") + ax_addr("N0KRV", last=True, cbit=False) + b"\x03\xf0hello B"
    fd = os.open("/dev/" + link.dev, os.O_RDWR | os.O_NOCTTY)
    try:
        os.write(fd, b"\xc0\x00" + kiss_escape(frame) + b"\xc0")
        return link.agw.wait_for(lambda f: f.kind == "U" and b"hello B" in f.data, timeout, m)
    finally:
        os.close(fd)


def selftest():
    tmp = tempfile.mkdtemp(prefix="krov-dw-")
    link = DireWolfLink(tmp, seconds=60).start()
    try:
        print("B heard:", ui_reaches_b(link))
        print(link.relay.trace())
    finally:
        link.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["channel"]:
        channel_main(sys.argv[2], float(sys.argv[3]))
    elif sys.argv[1:2] == ["selftest"]:
        selftest()
