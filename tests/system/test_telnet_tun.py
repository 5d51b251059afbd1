"""Telnet and ttylink over TCP with the Linux kernel as the peer, on a TUN
device inside a network namespace of the test's own (host 192.0.2.1, the
station 192.0.2.2): a host client chats with the operator through the
ttylink server, an unattended station turns the caller away, and the
station's telnet client negotiates options with a small host server and
sends its line ends in both modes. Needs root, /dev/net/tun and iproute2;
the namespace is removed at the end."""

import re
import textwrap
import time
import unittest

from krovtest import PROMPT
from tunnet import HOST, STN, TunStationTest, tun_startup

STARTUP = tun_startup("start ttylink")

# A ttylink caller: reads the greeting, says hello, waits for the operator's
# answer, then hangs up. Prints what it received (repr).
CALLER = textwrap.dedent("""\
    import socket, sys, time
    s = socket.create_connection((sys.argv[1], 87), timeout=30)
    got = b""
    deadline = time.monotonic() + 30
    want = sys.argv[2].encode()
    while want not in got and time.monotonic() < deadline:
        b = s.recv(4096)
        if not b:
            break
        got += b
        if b"Welcome" in got and b"hello sent" not in got:
            s.sendall(b"hello operator\\r\\n")
            got += b"hello sent"
    print(repr(got))
""")

# A telnet server for the station's client: offers to echo, asks for the
# terminal type, sends a line, then reports the station's answers and the
# first line typed, and closes.
SERVER = textwrap.dedent("""\
    import socket, sys, time
    IAC, WILL, WONT, DO, DONT = 255, 251, 252, 253, 254
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((sys.argv[1], int(sys.argv[2])))
    ls.listen(1)
    ls.settimeout(30)
    print("listening", flush=True)
    c, _ = ls.accept()
    c.settimeout(30)
    c.sendall(bytes([IAC, WILL, 1, IAC, DO, 24]) + b"server says hi\\r\\n")
    got = b""
    deadline = time.monotonic() + 30
    while got.count(b"\\r") < 1 and time.monotonic() < deadline:
        b = c.recv(4096)
        if not b:
            break
        got += b
    c.settimeout(0.5)
    try:
        got += c.recv(4096)
    except socket.timeout:
        pass
    print(repr(got), flush=True)
    c.close()
""")


class TelnetOverTunTest(TunStationTest):
    STARTUP = STARTUP
    NS_PREFIX = "krov-tel"

    def test_ttylink_caller_chats_with_the_operator(self):
        st = self.st
        caller = self.py(CALLER, STN, "from the operator")
        st.expect(r"\aIncoming Telnet session 1 from 192\.0\.2\.1:\d+ on \w{3} \w{3} ", 20)
        st.expect("hello operator\n", 20)
        st.send("from the operator")
        out, _ = caller.communicate(timeout=40)
        got = eval(out)
        self.assertIn(b"Welcome to TTY-Link at krovstn\r\n", got)
        self.assertIn(b"from the operator\r\n", got)
        # The caller hung up: the session says so and goes after a key.
        st.expect(r"Telnet session 1 closed: EOF\n", 20)
        st.expect("Hit enter to continue")
        st.send("")
        # The prompt is erased; the session goes a moment later, and keys
        # typed before that would still be its own.
        st.expect("\b{21} {21}\b{21}")
        time.sleep(0.5)
        self.assertEqual(st.cmd("session").split("session\n", 1)[-1],
                         " #  S#  Sw Type     Rcv-Q Snd-Q State        Remote socket\n" + PROMPT)

    def test_unattended_station_turns_the_caller_away(self):
        st = self.st
        st.cmd("attended off")
        caller = self.py(CALLER, STN, "never comes")
        out, _ = caller.communicate(timeout=40)
        self.assertEqual(eval(out), b"The sysop is unavailable just now. Try again later.\r\n")
        st.expect(r"\nWhile you were busy 192\.0\.2\.1:\d+ called on \w{3} ", 10)
        st.cmd("stop ttylink")
        self.assertIn("ttylink: can't stop", st.cmd("stop ttylink"))

    def test_client_negotiates_and_sends_line_ends(self):
        st = self.st
        for port, setting, answers, line_end in (
                (2323, "echo accept", b"\xff\xfd\x01\xff\xfc\x18", b"typed\r\n"),
                (2325, "echo accept", b"\xff\xfd\x01\xff\xfc\x18", b"typed\r\x00"),
                (2324, "echo refuse", b"\xff\xfe\x01\xff\xfc\x18", b"typed\r\x00")):
            with self.subTest(setting=setting):
                st.cmd(setting)
                st.cmd("eol null" if line_end.endswith(b"\x00") else "eol standard")
                server = self.py(SERVER, HOST, port)
                self.assertEqual(server.stdout.readline(), "listening\n")
                st.send("telnet %s %d" % (HOST, port))
                st.expect(r"Trying 192\.0\.2\.1:%d\.\.\.\n" % port, 20)
                st.expect(r"Telnet session 1 connected to %s\n" % re.escape(HOST), 20)
                st.expect("server says hi\r?\n", 20)
                # With the peer echoing, keys go out one by one; the peer's
                # line end is what the station's Enter sends.
                st.send("typed")
                out, _ = server.communicate(timeout=40)
                got = eval(out)
                self.assertTrue(got.startswith(answers), got)
                self.assertIn(line_end, got)
                st.expect(r"Telnet session 1 closed: ", 20)
                st.send("")
                st.expect(re.escape(PROMPT))


if __name__ == "__main__":
    unittest.main()
