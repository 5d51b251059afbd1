"""Telnet, ttylink and lzwlink against independent programs, over TCP on a
TUN device inside a namespace of the test's own (see tunnet.py):

- the Linux telnet client (inetutils, on a pseudo-terminal) calls the
  ttylink server, attended and unattended;
- the station's telnet client answers option requests from a socat
  listener, and tshark's telnet dissector reads the answers off tun0;
- lzwlink talks to a socat listener that compresses with lzwfilter, while
  what the station sends is read back with lzwfilter and with the
  independent model in test_lzw_model.py.
"""

import os
import random
import re
import select
import shutil
import subprocess
import time
import unittest

import test_lzw_model as lzwmodel
from krovtest import PROMPT
from tunnet import HOST, STN, TunStationTest, tun_startup

ESC = "\x1d"  # the console's session escape key
IAC, WILL, WONT, DO, DONT, NOP = 255, 251, 252, 253, 254, 241
ECHO, SGA, TTYPE, BINARY = 1, 3, 24, 0

LZWFILTER = lzwmodel.FILTER


class Pty:
    """A program on the slave side of a pseudo-terminal, read and written
    through the master like a user at a terminal would."""

    def __init__(self, argv):
        self.master, slave = os.openpty()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True, close_fds=True)
        os.close(slave)
        self.out = b""
        self.pos = 0
        self.eof = False

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if self.eof or left <= 0:
            return False
        r, _, _ = select.select([self.master], [], [], min(left, 0.5))
        if r:
            try:
                data = os.read(self.master, 4096)
            except OSError:  # EIO: every slave descriptor closed
                data = b""
            if not data:
                self.eof = True
                return False
            self.out += data
        return True

    def expect(self, pattern, timeout=20.0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.out, self.pos)
            if m:
                self.pos = m.end()
                return m
            if not self._fill(deadline) and (self.eof or time.monotonic() >= deadline):
                raise AssertionError("no %r from %s:\n%r" % (pattern, self.proc.args[-3:],
                                                             self.out[self.pos:]))

    def rest(self, timeout=20.0):
        """Everything up to end of output."""
        deadline = time.monotonic() + timeout
        while self._fill(deadline):
            pass
        return self.out[self.pos:]

    def send(self, data):
        os.write(self.master, data)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        os.close(self.master)


@unittest.skipUnless(all(shutil.which(p) for p in ("telnet", "socat", "tshark"))
                     and os.access(LZWFILTER, os.X_OK), "needs telnet, socat, tshark and lzwfilter")
class TelnetPeersTest(TunStationTest):
    STARTUP = tun_startup("start ttylink")
    NS_PREFIX = "krov-telp"

    def file(self, name):
        return os.path.join(self.tmp, name)

    def telnet(self, *args):
        t = Pty(self.nsargv("telnet", *args))
        self.addCleanup(t.close)
        return t

    def socat_listener(self, port, script):
        """socat on HOST:port in the namespace, running script (a shell
        script) with the connection as its stdin and stdout. Returns once it
        listens; the test waits for it to end."""
        path = self.file("peer-%d.sh" % port)
        with open(path, "w") as f:
            f.write("#!/bin/sh\ncd %s\n%s" % (self.tmp, script))
        os.chmod(path, 0o755)
        # -t: when the station closes, wait for the script to finish
        # writing what it received before socat goes.
        sc = subprocess.Popen(self.nsargv("socat", "-d", "-d", "-t", "30",
                                          "TCP-LISTEN:%d,bind=%s,reuseaddr" % (port, HOST),
                                          "EXEC:" + path),
                              stderr=subprocess.PIPE, text=True)
        self.addCleanup(sc.stderr.close)
        self.addCleanup(lambda: sc.poll() is None and (sc.kill(), sc.wait(10)))
        for _ in range(100):
            line = sc.stderr.readline()
            if not line or "listening on" in line:
                break
        self.assertIsNone(sc.poll(), "socat did not start")
        return sc

    def session_ends(self):
        """Session 1, current again, saw the peer hang up: it shows the
        close and goes after a key."""
        st = self.st
        st.expect(r"Telnet session 1 closed: EOF\n", 20)
        st.expect("Hit enter to continue", 10)
        st.send("")

    # --- the Linux telnet client calls the ttylink server ---

    def test_linux_telnet_chats_with_the_operator(self):
        st = self.st
        t = self.telnet(STN, "87")
        t.expect(rb"Escape character is '\^\]'\.")
        st.expect(r"\aIncoming Telnet session 1 from 192\.0\.2\.1:\d+ on \w{3} \w{3} [ \d]\d "
                  r"\d\d:\d\d:\d\d \d{4}\n", 20)
        t.expect(rb"Welcome to TTY-Link at krovstn\r\n")
        t.send(b"hello operator\r")
        st.expect("hello operator\n", 20)
        st.send("from the operator")
        t.expect(rb"from the operator\r\n")
        # The caller leaves through telnet's own escape.
        t.send(b"\x1d")
        t.expect(rb"telnet> ")
        t.send(b"close\r")
        t.expect(rb"Connection closed\.")
        self.assertEqual(t.proc.wait(20), 0)
        self.session_ends()
        # An incoming session has no prompt of its own to come back to: its
        # "Hit enter" is erased, and the session goes a moment later.
        st.expect("\b{21} {21}\b{21}")
        time.sleep(0.5)
        self.assertNotIn("Telnet", st.cmd("session").split("session\n", 1)[-1])

    def test_linux_telnet_finds_the_station_unattended(self):
        st = self.st
        st.cmd("attended off")
        t = self.telnet(STN, "87")
        t.expect(rb"Escape character is '\^\]'\.\r\n")
        # The text, then the station hangs up by itself.
        rest = t.rest()
        self.assertEqual(rest, b"The sysop is unavailable just now. Try again later.\r\n"
                               b"Connection closed by foreign host.\r\n")
        t.proc.wait(20)
        st.expect(r"\nWhile you were busy 192\.0\.2\.1:\d+ called on \w{3} ", 10)
        self.assertNotIn("Incoming", st.text())

    # --- the station's telnet client answers option requests ---

    def test_client_option_answers_on_the_wire(self):
        st = self.st
        # (request, option, the station's answer or None) in the order sent;
        # later rows depend on the state the earlier ones left.
        table = [
            (WILL, ECHO, DO),       # accepted: the peer echoes
            (DO, TTYPE, WONT),      # terminal type: not offered
            (WILL, SGA, DO),
            (WILL, ECHO, None),     # already on: no answer, or it could loop
            (DO, SGA, WILL),
            (WILL, TTYPE, DONT),
            (DONT, BINARY, None),   # already off
            (WONT, SGA, DONT),      # was on
            (DONT, SGA, WONT),      # was on
            (WONT, 9, DONT),        # beyond the tracked options
            (DONT, 9, WONT),
            (DO, SGA, WILL),        # off again, so turned back on
        ]
        requests = b"".join(bytes((IAC, cmd, opt)) for cmd, opt, _ in table)
        with open(self.file("requests"), "wb") as f:
            # A NOP inside the text is dropped.
            f.write(requests + b"server" + bytes((IAC, NOP)) + b" says hi\r\n")
        shark, cap = self.capture("tun0.pcap")
        sc = self.socat_listener(23, "cat requests\nexec cat > got\n")

        st.send("telnet %s" % HOST)
        st.expect(r"Trying 192\.0\.2\.1:telnet\.\.\.\n", 20)
        st.expect(r"Telnet session 1 connected to 192\.0\.2\.1\n", 20)
        st.expect("server says hi\r?\n", 20)
        st.send("typed")
        # Leave the session and close it from the command session.
        st.send(ESC, end="")
        st.expect(re.escape(PROMPT))
        st.cmd("close 1")
        self.assertEqual(sc.wait(30), 0)
        st.send("session 1")
        self.session_ends()
        st.expect(re.escape(PROMPT))

        answers = b"".join(bytes((IAC, ans, opt)) for _, opt, ans in table if ans is not None)
        with open(self.file("got"), "rb") as f:
            got = f.read()
        self.assertEqual(got, answers + b"typed\r\n")

        self.stop_capture(shark)
        r = subprocess.run(["tshark", "-r", cap, "-Y", "ip.src==%s && telnet.cmd" % STN,
                            "-T", "fields", "-e", "telnet.cmd", "-e", "telnet.subcmd",
                            "-E", "occurrence=a", "-E", "aggregator=,"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = []
        for line in r.stdout.splitlines():
            cmds, opts = line.split("\t")
            seen += zip(map(int, cmds.split(",")), map(int, opts.split(",")))
        self.assertEqual(seen, [(ans, opt) for _, opt, ans in table if ans is not None])

    # --- lzwlink ---

    def test_lzwlink_both_directions(self):
        st = self.st
        rng = random.Random(3601)

        def line():
            return " ".join("".join(rng.choice("abcdefghijklmnopqrstuvwxyz")
                                    for _ in range(rng.randrange(2, 9)))
                            for _ in range(10))

        # Long enough both ways that each 9-bit table fills and clears.
        host_lines = [line() for _ in range(40)]
        typed = [line() for _ in range(14)]
        host_text = "".join(l + "\r\n" for l in host_lines).encode()
        comp = subprocess.run([LZWFILTER, "-c", "-b", "9", "-f", "500"], input=host_text,
                              capture_output=True, timeout=60, check=True).stdout
        stats = {}
        self.assertEqual(lzwmodel.model_expand(comp, stats), host_text)
        self.assertGreater(stats.get(lzwmodel.CLEAR, 0), 0, "precondition: host table clears")
        with open(self.file("host.lzw"), "wb") as f:
            f.write(comp)
        # The host asks for 9 bits, the station for 12: both must keep to 9.
        st.cmd("lzw bits 12")
        st.cmd("lzw trace on")
        sc = self.socat_listener(3601, "cat host.lzw\nexec cat > station.lzw\n")

        st.send("lzwlink %s" % HOST)
        st.expect(r"Telnet session 1 connected to 192\.0\.2\.1\n", 20)
        st.expect(re.escape(host_lines[-1]) + "\n", 20)
        shown = st.text()
        pos = 0
        for l in host_lines:
            i = shown.find(l + "\n", pos)
            self.assertGreaterEqual(i, 0, "line missing from the session: %r" % l)
            pos = i + len(l)
        for l in typed:
            st.send(l)
        st.send(ESC, end="")
        st.expect(re.escape(PROMPT))
        st.cmd("close 1")
        self.assertEqual(sc.wait(30), 0)
        st.send("session 1")
        st.expect(r"Telnet session 1 closed: EOF\n", 20)

        with open(self.file("station.lzw"), "rb") as f:
            raw = f.read()
        want = "".join(l + "\r\n" for l in typed).encode()
        out = subprocess.run([LZWFILTER, "-d", "-s", "7", "-n", "13"], input=raw,
                             capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, want)
        stats = {}
        self.assertEqual(lzwmodel.model_expand(raw, stats), want)
        self.assertEqual(raw[:2], bytes((3, 9)))
        self.assertGreater(stats.get(lzwmodel.CLEAR, 0), 0,
                           "the station's table never cleared at 9 bits")
        # Closing the socket reports both directions' ratios.
        pct = lambda c, u: int((u - c) * 100 / u)  # C division: toward zero
        st.expect(re.escape("Compression ratios: compressed/uncompressed:\n"
                            "Output: %d/%d = %d%%\n" % (len(raw), len(want), pct(len(raw), len(want)))
                            + "Input:  %d/%d = %d%%\n" % (len(comp), len(host_text),
                                                          pct(len(comp), len(host_text)))), 10)
        st.expect("Hit enter to continue", 10)
        st.send("")
        st.expect(re.escape(PROMPT))


if __name__ == "__main__":
    unittest.main()
