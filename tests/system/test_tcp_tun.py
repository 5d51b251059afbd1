"""TCP with the Linux kernel as the peer, over a TUN device.

The station (the test build with echo on port 7 and discard on port 9) runs
inside a network namespace of the test's own; its tun0 faces the host stack
of that namespace (192.0.2.1, the station 192.0.2.2). Loss comes from
nftables, a slow link from tc tbf, forged SYNs from scapy, and captures from
tshark. Needs root, /dev/net/tun, iproute2, nftables, tshark, socat and
python3-scapy; the namespace is removed at the end.
"""

import os
import re
import shutil
import subprocess
import textwrap
import time
import unittest

from tunnet import HOST, STN, TunStationClassTest, run

TCPTEST = os.environ.get("KROV_TCPTEST") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "krov_tcptest")

# Runs in the namespace: a client that streams n bytes to port and reads
# them back (in a thread, so both directions run at once), optionally
# pausing before it reads. Prints "<bytes back> <sha ok>".
ECHO_CLIENT = textwrap.dedent("""\
    import hashlib, socket, sys, threading, time
    host, port, n, pause, rcvbuf = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(120)
    s.connect((host, port))
    data = bytes((i * 7 + (i >> 12)) % 251 for i in range(n))
    t = threading.Thread(target=s.sendall, args=(data,), daemon=True)
    t.start()
    time.sleep(pause)
    got = bytearray()
    while len(got) < n:
        b = s.recv(65536)
        if not b:
            break
        got.extend(b)
    print(len(got), hashlib.sha256(got).digest() == hashlib.sha256(data).digest())
""")


# Runs in the namespace: n clients connect at once (non-blocking), then
# each sends a line and reads it back. Prints "<connected> <echoed>
# <resets> <other failures>".
BURST_CLIENT = textwrap.dedent("""\
    import errno, resource, selectors, socket, sys, time
    host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = n + 64 if hard == resource.RLIM_INFINITY else min(hard, n + 64)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    socks = []
    for i in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((host, port))
        socks.append(s)
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_WRITE)
    pending, ok, resets, others = set(socks), [], 0, 0
    deadline = time.monotonic() + 120
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            sel.unregister(s)
            pending.discard(s)
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err == 0:
                ok.append(s)
            elif err == errno.ECONNRESET or err == errno.ECONNREFUSED:
                resets += 1
            else:
                others += 1
    connected = len(ok)
    echoed = 0
    for i, s in enumerate(ok):
        s.setblocking(True)
        s.settimeout(60)
        line = b"line %d\\n" % i
        try:
            s.sendall(line)
            got = b""
            while len(got) < len(line):
                b = s.recv(100)
                if not b:
                    break
                got += b
            echoed += got == line
        except ConnectionResetError:
            resets += 1
        except OSError:
            others += 1
    # An orderly close, waited for: the station's own FIN answers ours.
    sel = selectors.DefaultSelector()
    for s in ok:
        try:
            s.shutdown(socket.SHUT_WR)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        except OSError:
            pass
    left = len(sel.get_map())
    while left and time.monotonic() < deadline + 120:
        for key, _ in sel.select(timeout=1):
            try:
                b = key.fileobj.recv(100)
            except OSError:
                b = b""
            if not b:
                sel.unregister(key.fileobj)
                left -= 1
    for s in socks:
        s.close()
    print(connected, echoed, resets, others + len(pending))
""")


def have_prereqs():
    if not os.path.exists(TCPTEST):
        return False
    if not all(shutil.which(p) for p in ("nft", "tc", "tshark", "socat")):
        return False
    return subprocess.run(["/usr/bin/python3", "-c", "import scapy.all"],
                          capture_output=True).returncode == 0


@unittest.skipUnless(have_prereqs(), "needs krov_tcptest, nftables, tshark, socat, python3-scapy")
class TcpOverTunTest(TunStationClassTest):
    STATION_BIN = TCPTEST
    NS_PREFIX = "krov-tcp"

    def pyrun(self, code, *args, timeout=180):
        return self.inns("/usr/bin/python3", "-c", code, *args, timeout=timeout)

    def echo(self, n, pause=0, rcvbuf=0, port=7):
        r = self.pyrun(ECHO_CLIENT, STN, port, n, pause, rcvbuf)
        got, ok = r.stdout.split()
        return int(got), ok == "True"

    def frames(self, path, display):
        r = run("tshark", "-r", path, "-Y", display, "-T", "fields", "-e", "frame.number")
        return [l for l in r.stdout.splitlines() if l.strip()]

    def srtt_cached(self):
        out = self.st.cmd("tcp irtt")
        m = re.search(r"192\.0\.2\.1: srtt (\d+) mdev (\d+)", out)
        return int(m.group(1)) if m else None

    def test_echo_10mb_both_directions(self):
        self.assertEqual(self.echo(10 * 1000 * 1000), (10 * 1000 * 1000, True))
        # Every connection has gone once its peer closed (only listeners are left).
        out = self.st.cmd("tcp status")
        self.assertNotIn("192.0.2.1:", out)

    def test_syn_to_closed_port_gets_rst_ack(self):
        code = textwrap.dedent("""\
            from scapy.all import IP, TCP, sr1, conf
            conf.verb = 0
            r = sr1(IP(dst="%s")/TCP(sport=40001, dport=1234, flags="S", seq=1000), timeout=5)
            print(r[TCP].flags, r[TCP].ack, r[TCP].seq if r else None)
        """ % STN)
        out = self.pyrun(code).stdout.split()
        self.assertEqual(out[0], "RA")
        self.assertEqual(int(out[1]), 1001)

    def test_station_connects_to_host_listener(self):
        # The station's own telnet client opens actively to socat on the host,
        # which answers and closes: handshake, data and FIN both ways.
        log = os.path.join(self.tmp, "socat.log")
        with open(log, "w") as f:
            listener = subprocess.Popen(
                self.nsargv("socat", "-d", "-d", "TCP-LISTEN:5023,reuseaddr",
                            "SYSTEM:echo greetings from the host"),
                stdout=subprocess.DEVNULL, stderr=f)
        try:
            time.sleep(0.5)
            self.st.send("telnet %s 5023" % HOST)
            self.st.expect("Telnet session \\d+ connected to %s" % re.escape(HOST), 20)
            self.st.expect("closed: EOF", 20)
            listener.wait(20)
            with open(log) as f:
                self.assertRegex(f.read(), r"accepting connection from AF=2 %s:\d+" % re.escape(STN))
        finally:
            if listener.poll() is None:
                listener.kill()
                listener.wait()
            self.st.send("")
            time.sleep(0.5)

    def test_loss_recovered_with_fast_retransmit(self):
        rules = textwrap.dedent("""\
            table inet krovloss {
              chain input { type filter hook input priority 0; iifname "tun0" ip saddr %s numgen random mod 100 < 5 drop; }
            }
        """ % STN)
        path = os.path.join(self.tmp, "loss.nft")
        with open(path, "w") as f:
            f.write(rules)
        cap, pcap = self.capture("loss.pcap", "tcp")
        self.inns("nft", "-f", path)
        try:
            self.assertEqual(self.echo(2 * 1000 * 1000), (2 * 1000 * 1000, True))
        finally:
            self.inns("nft", "delete", "table", "inet", "krovloss", check=False)
        self.stop_capture(cap)
        fast = self.frames(pcap, "ip.src==%s && tcp.analysis.fast_retransmission" % STN)
        self.assertGreater(len(fast), 0, "no fast retransmission by the station")

    def test_slow_link_raises_rtt_estimate(self):
        self.echo(20000)
        fast = self.srtt_cached()
        self.assertIsNotNone(fast)
        self.inns("tc", "qdisc", "add", "dev", "tun0", "root", "tbf", "rate", "64kbit",
                  "burst", "1540", "latency", "2s")
        try:
            self.assertEqual(self.echo(60000), (60000, True))
        finally:
            self.inns("tc", "qdisc", "del", "dev", "tun0", "root", check=False)
        slow = self.srtt_cached()
        # One full segment alone takes about 180 ms at 64 kbit/s; the smoothed
        # estimate lags behind, so only ask for a clear rise.
        self.assertGreater(slow, 100)
        self.assertGreater(slow, 4 * fast + 50)

    def test_syn_flood_keeps_memory_bounded(self):
        def rss():
            with open("/proc/%d/status" % self.st.proc.pid) as f:
                return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        before = rss()
        code = textwrap.dedent("""\
            import random
            from scapy.all import IP, TCP, send, conf
            conf.verb = 0
            random.seed(7)
            pkts = [IP(src="192.0.2.%%d" %% random.randint(10, 250), dst="%s") /
                    TCP(sport=random.randint(1024, 65535), dport=7, flags="S",
                        seq=random.getrandbits(32)) for _ in range(10000)]
            send(pkts, iface="tun0")
        """ % STN)
        flood = self.py(code, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(2)
            # A real client gets through while the flood runs, at its first
            # attempt: beyond the half-open limit its SYN is answered with
            # a cookie, and no half-open connection is ever evicted.
            self.assertIsNone(flood.poll(), "the flood ended before the client tried")
            self.assertEqual(self.echo(100000), (100000, True))
        finally:
            flood.wait(300)
        out = self.st.cmd("tcp status")
        halfopen = out.count("SYN received")
        self.assertLessEqual(halfopen, 64)
        self.assertLess(rss() - before, 40 * 1024, "resident memory grew by more than 40 MB")
        self.assertEqual(self.echo(10000), (10000, True))

    def test_simultaneous_connects_all_end_established(self):
        # 500 and 2,000 clients connect at once, then each echoes a line: a
        # connection the station had reset would fail with ECONNRESET.
        before = self.counters()
        for n in (500, 2000):
            with self.subTest(clients=n):
                out = self.pyrun(BURST_CLIENT, STN, 7, n, timeout=300).stdout.split()
                connected, echoed, resets, others = map(int, out)
                self.assertEqual((connected, echoed, resets, others), (n, n, 0, 0))
            self.wait_closed()  # the closes are done before anything else is asked
        # No live connection was reset. (Resets to segments that come after
        # a connection has gone, such as a FIN repeated while the station
        # was busy, are ordinary and not counted here.)
        after = self.counters()
        self.assertEqual(after["tcpEstabResets"], before["tcpEstabResets"])

    def wait_closed(self, limit=300):
        """Waits (boundedly) until the station holds no connection from the
        host: the last ACKs of the closes may still be on their way."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if HOST + ":" not in self.st.cmd("tcp status", timeout=120):
                return
            time.sleep(1)
        self.fail("connections from the host were still open after %d s" % limit)

    def counters(self):
        out = self.st.cmd("tcp status")
        return {k: int(v) for k, v in re.findall(r"\(\s*\d+\)(\w+)\s+(\d+)", out)}

    def test_stalled_reader_keeps_its_connection(self):
        # Short waits and few retries: a reset would come within seconds if
        # window probes that are answered counted as failed retries.
        self.st.cmd("ifconfig tun0 tcp retries 3")
        self.st.cmd("ifconfig tun0 tcp maxwait 800")
        try:
            self.assertEqual(self.echo(400000, pause=20, rcvbuf=4096), (400000, True))
        finally:
            self.st.cmd("ifconfig tun0 tcp retries 10")
            self.st.cmd("ifconfig tun0 tcp maxwait 0")

    def test_status_and_view_listings(self):
        code = textwrap.dedent("""\
            import socket, sys, time
            s = socket.create_connection(("%s", 9))
            s.sendall(b"x" * 1000)
            print("open", flush=True)
            time.sleep(6)
        """ % STN)
        client = self.py(code)
        try:
            self.assertEqual(client.stdout.readline().strip(), "open")
            time.sleep(1)
            out = self.st.cmd("tcp status a")
            mask = lambda t: re.sub(r"^[0-9a-f]{8}(?=\s)", "HANDLE", t, flags=re.M)
            lines = mask(out).splitlines()
            head = lines.index("&TCB     Rcv-Q Snd-Q  Local socket           Remote socket          State")
            self.assertRegex(lines[head - 7], r"^\( 1\)tcpRtoAlgorithm {14}4 {5}\( 2\)tcpRtoMin {20}0$")
            self.assertRegex(lines[head - 1], r"^\(14\)tcpInErrs +\d+ {5}\(15\)tcpOutRsts +\d+$")
            self.assertIn("HANDLE     0     0  %-23s%-23sListen (S)" % ("0.0.0.0:echo", "0.0.0.0:0"),
                          lines)
            conn = [l for l in lines if l.startswith("HANDLE") and ":discard" in l and HOST in l]
            self.assertEqual(len(conn), 1)
            self.assertRegex(conn[0], r"^HANDLE     0     0  192\.0\.2\.2:discard {6}"
                                      r"192\.0\.2\.1:\d+ +Established$")
            view = self.st.cmd("tcp view")
            self.assertIn("                                                   Send  Send   Receive Receive\n"
                          "Remote Socket:Port:Local Port/State   &TCB         Bytes Retries  Bytes Retries\n",
                          view)
            row = [l for l in view.splitlines() if l.startswith(HOST + ":") and "discard" in l]
            self.assertEqual(len(row), 1)
            self.assertRegex(row[0], r"^192\.0\.2\.1:\d+:discard/Established +[0-9a-f]{8} {9}0 {6}0"
                                     r" {6}1000 {6}0$")
            timers = self.st.cmd("tcp view timers")
            self.assertIn("Remote Socket:Port:Local Port/State   &TCB    Boff State       Timer      SRTT\n",
                          timers)
            row = [l for l in timers.splitlines() if l.startswith(HOST + ":") and "discard" in l]
            self.assertRegex(row[0], r"^.{37}[0-9a-f]{8}    0  Try        Stopped *\d+ms$")
            handle = re.search(r"^([0-9a-f]+)\s+0\s+0\s+192\.0\.2\.2:discard", out, re.M).group(1)
            detail = self.st.cmd("tcp status %s" % handle)
            self.assertIn("Local: 192.0.2.2:discard Remote: 192.0.2.1:", detail)
            self.assertIn(" State: Established\n      Init seq    Unack     Next Resent CWind "
                          "Thrsh  Wind  MSS Queue      Total\nSend:", detail)
            self.assertRegex(detail, r"\nRecv: *[0-9a-f]+ {9} *[0-9a-f]+ +0 {12} +\d+ {5} +0 +1000\n")
            self.assertRegex(detail, r"Timer stopped SRTT \d+ ms Mean dev \d+ ms\n")
            self.assertIn("Not a valid control block", self.st.cmd("tcp kick 1234"))
        finally:
            client.wait(30)
            client.stdout.close()


if __name__ == "__main__":
    unittest.main()
