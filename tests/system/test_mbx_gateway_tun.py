"""Mailbox gateway commands over a TUN device (host 192.0.2.1, station
192.0.2.2): a user on the mailbox's TCP port telnets (T) to a service on the
host and escapes back, passes the escape character on when it is off, hears
the far end hang up, gets the busy text from a closed port, chats with the
operator (O) through the station's own ttylink port, and the privilege
checks of T, F and PI; P and IP list what a user may see."""

import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest

from direwolf import in_netns
from tunnet import HOST, STN, TunStationClassTest, tun_startup

IAC, WILL, WONT, DO, DONT = 255, 251, 252, 253, 254


class Conn:
    """A TCP connection made inside the namespace, with a reader thread."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.cond = threading.Condition()
        self.eof = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                data = b""
            with self.cond:
                if not data:
                    self.eof = True
                    self.cond.notify_all()
                    return
                self.buf += data
                self.cond.notify_all()

    def send(self, data):
        self.sock.sendall(data)

    def read_until(self, want, timeout=20.0):
        rx = re.compile(want if isinstance(want, bytes) else re.escape(want.encode()))
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                m = rx.search(self.buf)
                if m:
                    got, self.buf = self.buf[:m.end()], self.buf[m.end():]
                    return got
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    raise AssertionError("no %r; got %r" % (want, self.buf[-300:]))
                self.cond.wait(min(left, 0.2))

    def wait_eof(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.eof:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("connection still open; got %r" % self.buf[-200:])
                self.cond.wait(min(left, 0.2))

    def close(self):
        try:
            # Shut down first: a close alone leaves the reader thread's
            # recv holding the socket, and no FIN goes out.
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


PROMPT_RX = rb">\r?\n"


class GatewayOverTunTest(TunStationClassTest):
    NS_PREFIX = "krov-mgw"
    STARTUP = tun_startup("ax25 mycall N0KRV", "start telnet", "start ttylink")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.st.write("ftpusers", "n0usr secret /tmp 0x10\nnopriv secret /tmp 0\n")

    def login(self, name):
        c = Conn(in_netns(self.ns, lambda: socket.create_connection((STN, 23), 10)))
        self.addCleanup(c.close)
        c.read_until("login: ")
        c.send(name.encode() + b"\r\n")
        c.read_until(b"Password: \xff\xfb\x01")
        c.send(b"secret\r\n")
        c.read_until(PROMPT_RX)
        return c

    def cmd(self, c, line):
        c.send(line.encode() + b"\r\n")
        out = c.read_until(PROMPT_RX)
        return re.sub(rb"(Area: \S+ )?Current msg# \d+\.\r?\n\?,[^\n]*>\r?\n$", b"", out)

    def service(self):
        """A listening socket on the host; (port, accept-function)."""
        ls = in_netns(self.ns, lambda: socket.create_server((HOST, 0)))
        self.addCleanup(ls.close)
        ls.settimeout(20)

        def accept():
            s, _ = ls.accept()
            c = Conn(s)
            self.addCleanup(c.close)
            return c
        return ls.getsockname()[1], accept

    def test_telnet_to_a_host_service_and_escape(self):
        c = self.login("n0usr")
        port, accept = self.service()
        c.send(b"T %s %d\r\n" % (HOST.encode(), port))
        c.read_until("Trying...  The escape character is: CTRL-T\r\n")
        far = accept()
        c.read_until(rb"\*\*\* connected to 192\.0\.2\.1:\S+\r\n")
        # The far end's options are refused; its data reaches the user.
        far.send(bytes([IAC, DO, 24, IAC, WILL, 3]) + b"hi user\r\n")
        far.read_until(bytes([IAC, WONT, 24, IAC, DONT, 3]))
        c.read_until("hi user\r\n")
        c.send(b"hello far end\r\n")
        far.read_until("hello far end\r\n")
        # Control-T ends the gateway: both connections go, the user is back.
        c.send(b"\x14")
        far.wait_eof()
        c.read_until(PROMPT_RX)
        self.assertIn(b"Escape is ON", self.cmd(c, "E"))

        # With the escape off, control-T goes to the far end; the far end
        # hanging up brings the user back.
        self.cmd(c, "E off")
        self.assertIn(b"Escape is OFF", self.cmd(c, "E"))
        c.send(b"T %s %d\r\n" % (HOST.encode(), port))
        c.read_until("Trying...\r\n")
        far = accept()
        c.read_until("*** connected to")
        c.send(b"a\x14b\r\n")
        far.read_until(b"a\x14b")
        far.close()
        c.read_until("\r\n*** reconnected to N0KRV\r\n")
        c.read_until(PROMPT_RX)
        self.cmd(c, "E on")

    @unittest.skipUnless(shutil.which("socat") and os.path.exists("/usr/sbin/in.fingerd"),
                         "needs socat and fingerd")
    def test_finger_through_the_gateway(self):
        fingerd = subprocess.Popen(
            self.nsargv("socat", "TCP-LISTEN:79,bind=%s,fork,reuseaddr" % HOST,
                        "EXEC:/usr/sbin/in.fingerd"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (fingerd.kill(), fingerd.wait(10)))
        time.sleep(0.5)
        c = self.login("n0usr")
        c.send(b"F root@%s\r\n" % HOST.encode())
        c.read_until(rb"\*\*\* connected to 192\.0\.2\.1:\S+\r\n")
        c.read_until(rb"Login: root\s+Name: root")
        # fingerd closes after its answer: the user is back.
        c.read_until("*** reconnected to N0KRV\r\n")
        c.read_until(PROMPT_RX)
        self.assertEqual(self.cmd(c, "F a b"),
                         b"Usage: F user@host  or  F @host  or  F user.\r\n")

    def test_refused_port_and_unknown_host(self):
        c = self.login("n0usr")
        port, _ = self.service()
        out = self.cmd(c, "T %s %d" % (HOST, port + 1 if port < 65535 else port - 1))
        self.assertRegex(out, rb"\*\*\* busy from 192\.0\.2\.1:\d+\r\n\r\n")
        self.assertIn(b"Unknown host no.such.invalid\r\n", self.cmd(c, "T no.such.invalid"))

    def test_z_operator_chat_and_privileges(self):
        st = self.st
        c = self.login("nopriv")
        for line in ("T %s 23" % HOST, "F @%s" % HOST, "F", "PI %s" % HOST):
            with self.subTest(line=line):
                self.assertEqual(self.cmd(c, line), b"Permission denied.\r\n")
        self.assertIn(b"The sysop is unavailable just now. Try again later.\r\n", self.cmd(c, "O"))
        # Without the telnet privilege the operator can still be reached.
        st.cmd("mbox attend on")
        try:
            c.send(b"O\r\n")
            c.read_until(rb"\*\*\* connected to 192\.0\.2\.2:\S+\r\n")
            c.read_until("Welcome to TTY-Link at krovstn")
            st.expect(r"Incoming \w+ session \d+ from 192\.0\.2\.2", 20)
            st.expect(r"\*\*\* MBOX Chat with nopriv", 20)
            c.send(b"\x14")
            c.read_until(PROMPT_RX)
            # The operator's side: the chat session ends, back to the prompt.
            st.expect("Hit enter to continue", 20)
            st.send("")
        finally:
            st.send("mbox attend off")

    def test_ports_routes_and_ping(self):
        st = self.st
        c = self.login("n0usr")
        st.cmd("route addprivate 198.51.100.0/24 tun0")
        st.cmd("route add 203.0.113.0/24 tun0")
        out = self.cmd(c, "IP")
        self.assertIn(b"Destination      Len Interface Gateway          Metric P Timer  Use\r\n", out)
        self.assertIn(b"203.0.113.0", out)
        self.assertNotIn(b"198.51.100.0", out)
        out = self.cmd(c, "PI %s 32 10" % HOST)
        self.assertRegex(out, rb"Resolving 192\.0\.2\.1\.\.\. pinging \[192\.0\.2\.1\]\r\n"
                              rb"\[192\.0\.2\.1\]  rtt \d+ ms\r\n\r\n")
        self.assertIn(b"No route to 10.9.9.9\r\n", self.cmd(c, "PI 10.9.9.9"))


if __name__ == "__main__":
    unittest.main()
