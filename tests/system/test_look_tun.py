"""look: the operator watches a ttylink caller's connection (a host client
over a TUN device in a namespace of the test's own), sees what the caller
types, sends them a message with /m and leaves with /q. Refusals: a socket
that does not exist and the console's own socket. Needs root,
/dev/net/tun and iproute2."""

import re
import subprocess
import textwrap
import time

from tunnet import STN, TunStationTest, tun_startup

# Connects, waits for the greeting, says "connected", sends the line read
# from stdin, then reads until the operator's message and prints it all.
CALLER = textwrap.dedent("""\
    import socket, sys, time
    s = socket.create_connection((sys.argv[1], 87), timeout=30)
    got = b""
    while b"Welcome" not in got:
        b = s.recv(4096)
        if not b:
            break
        got += b
    print("connected", flush=True)
    s.sendall(sys.stdin.readline().encode().rstrip(b"\\n") + b"\\r\\n")
    deadline = time.monotonic() + 30
    while b"<sysop>: hi there" not in got and time.monotonic() < deadline:
        b = s.recv(4096)
        if not b:
            break
        got += b
    print(repr(got), flush=True)
    time.sleep(1)
    s.close()
""")


class LookOverTunTest(TunStationTest):
    STARTUP = tun_startup("start ttylink")
    NS_PREFIX = "krov-look"

    def test_watch_and_message_a_caller(self):
        st = self.st
        # look runs in a process of its own: its answer follows the prompt.
        st.send("look 9999")
        st.expect("User socket error!\n")
        console = re.search(r"^(\d+) +Loc St", st.cmd("socket"), re.M).group(1)
        st.send("look " + console)
        st.expect("Can not look at myself!\n")

        caller = self.py(CALLER, STN, stdin=subprocess.PIPE)
        self.assertEqual(caller.stdout.readline(), "connected\n")
        st.expect(r"Incoming Telnet session 1 from", 20)
        st.send("\x1d", end="")  # back to the command session
        time.sleep(0.5)
        sock = re.search(r"^\*?1 +(\d+) ", st.cmd("session"), re.M).group(1)
        st.send("look " + sock)
        st.expect(r"Look session 2 looking at socket %s\n" % sock, 10)
        caller.stdin.write("hello from the caller\n")
        caller.stdin.flush()
        st.expect("hello from the caller", 20)
        # From the command session, a second look at the same socket.
        st.send("\x1d", end="")
        time.sleep(0.5)
        st.send("look " + sock)
        st.expect("Already looking at socket %s\n" % sock, 10)
        # Back to the look session: its screen, not the prompt, shows now.
        st.send("session 2")
        time.sleep(0.5)
        st.send("/?")
        st.expect(re.escape("<Cmds>: /c-chat /m-msg /q-quit\n"), 10)
        st.send("/m hi there")
        out, _ = caller.communicate(timeout=40)
        self.assertIn(b"<sysop>: hi there\r\n", eval(out))
        st.send("/q")
        st.expect(r"Look session 2 closed: EOF\n", 10)
        st.expect("Hit enter to continue", 10)
        st.send("")
