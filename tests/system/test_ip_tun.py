"""IP and ICMP with the Linux kernel as the peer, over TUN devices.

The station runs inside a network namespace of the test's own (A). Its tun0
faces the host stack of A (192.0.2.1, the station 192.0.2.2); its tun1 is
moved into a second namespace B (198.51.100.1, the station 198.51.100.2,
MTU 576), so traffic between A and B is forwarded by the station. Needs
root, iproute2, iputils-ping, traceroute, tshark and python3-scapy; the
namespaces are removed at the end.
"""

import os
import re
import shutil
import time
import unittest

from krovtest import PROMPT
from tunnet import HOST as A_HOST, STN as A_STN, TunStationClassTest, run, tun_startup

HERE = os.path.dirname(os.path.abspath(__file__))
B_HOST, B_STN = "198.51.100.1", "198.51.100.2"
B_MTU = 576


@unittest.skipUnless(all(shutil.which(p) for p in ("ping", "traceroute", "tshark")),
                     "needs ping, traceroute, tshark")
class IpOverTunTest(TunStationClassTest):
    # The station lives in A (the namespace of tun0); B is the peer
    # namespace, which gets the host side of tun1.
    STARTUP = tun_startup("attach tun tun1 %d" % B_MTU,
                          "ifconfig tun1 ipaddress %s" % B_STN,
                          "ifconfig tun1 netmask ffffff00")
    NS_PREFIX = "krov-ip"
    ROUTES = ("198.51.100.0/24",)
    PEER = ("tun1", B_HOST, ("192.0.2.0/24",))

    def ping(self, ns, *args):
        fn = self.inns if ns == "a" else self.inpeer
        return fn("ping", "-n", "-W", "2", *args, check=False)

    def read_capture(self, path, *fields, filt=None, defrag=False):
        argv = ["tshark", "-r", path, "-o", "ip.check_checksum:TRUE",
                "-o", "tcp.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
                "-o", "ip.defragment:%s" % ("TRUE" if defrag else "FALSE")]
        if filt:
            argv += ["-Y", filt]
        if fields:
            argv += ["-T", "fields"] + sum((["-e", f] for f in fields), [])
        return run(*argv).stdout

    def assert_clean(self, path):
        # Reassembled, so that the ICMP checksum covers whole messages. In
        # tshark's checksum status 0 is "Bad" and 2 "Unverified": with the
        # checks switched on, neither may appear.
        bad = self.read_capture(path, defrag=True, filt="ip.checksum.status==0 || "
                                "ip.checksum.status==2 || _ws.malformed || "
                                "icmp.checksum.status==0 || icmp.checksum.status==2")
        self.assertEqual(bad.strip(), "", "bad checksums or malformed packets")

    # ---- the host pings the station ----

    def test_host_ping_is_answered_up_to_65000_bytes(self):
        proc, path = self.capture("big.pcap")
        for size in (0, 56, 1472, 1473, 8000, 65000):
            with self.subTest(size=size):
                r = self.ping("a", "-c", "1", "-s", str(size), A_STN)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("1 received", r.stdout)
        self.stop_capture(proc)
        self.assert_clean(path)
        # The 65000-byte reply left the station in fragments of the MTU.
        rows = self.read_capture(path, "ip.id", filt="ip.src==%s && ip.frag_offset==0 && "
                                 "ip.flags.mf==1" % A_STN).split()
        self.assertTrue(rows, "no fragmented reply")
        last_id = rows[-1]
        id_rows = [r.split("\t") for r in self.read_capture(
            path, "ip.len", "ip.hdr_len", "ip.flags.mf",
            filt="ip.src==%s && ip.id==%s" % (A_STN, last_id)).splitlines() if r]
        data = 0
        for length, hlen, mf in id_rows:
            self.assertLessEqual(int(length), 1500)
            if mf in ("1", "True"):
                self.assertEqual((int(length) - int(hlen)) % 8, 0)
            data += int(length) - int(hlen)
        self.assertEqual(data, 65000 + 8)

    def test_record_route_and_forwarding(self):
        # To the station itself: answered (the reply carries no options).
        r = self.ping("a", "-c", "1", "-R", A_STN)
        self.assertIn("1 received", r.stdout, r.stdout + r.stderr)
        # Through it: it records its own address each way.
        r = self.ping("a", "-c", "1", "-R", B_HOST)
        self.assertIn("1 received", r.stdout, r.stdout + r.stderr)
        rr = r.stdout[r.stdout.index("RR:"):]
        self.assertIn(B_STN, rr)
        self.assertIn(A_STN, rr)
        # And the other way round.
        r = self.ping("b", "-c", "2", "-i", "0.2", A_HOST)
        self.assertIn("2 received", r.stdout, r.stdout + r.stderr)

    def test_forwarded_datagrams_are_fragmented_to_the_small_mtu(self):
        proc, path = self.capture("fwd.pcap", ns=self.peer_ns, dev="tun1")
        r = self.ping("a", "-c", "1", "-s", "3000", B_HOST)
        self.assertIn("1 received", r.stdout, r.stdout + r.stderr)
        self.stop_capture(proc)
        self.assert_clean(path)
        # The request as it reached B: fragments of at most 576 bytes.
        rows = [x.split("\t") for x in self.read_capture(
            path, "ip.len", "ip.hdr_len", "ip.flags.mf", filt="ip.src==%s" % A_HOST
        ).splitlines() if x]
        self.assertGreater(len(rows), 5, self.read_capture(path))
        total = 0
        for length, hlen, mf in rows:
            self.assertLessEqual(int(length), B_MTU)
            if mf in ("1", "True"):
                self.assertEqual((int(length) - int(hlen)) % 8, 0)
            total += int(length) - int(hlen)
        self.assertEqual(total, 3008)

    def test_dont_fragment_too_big_gets_frag_needed(self):
        r = self.ping("a", "-c", "2", "-i", "0.3", "-M", "do", "-s", "1000", B_HOST)
        self.assertNotIn(" 2 received", r.stdout)
        self.assertRegex(r.stdout + r.stderr, r"(?i)frag(mentation)? needed.*mtu = %d|mtu=%d"
                         % (B_MTU, B_MTU))
        out = self.st.cmd("ip status")
        self.assertRegex(out, r"\(18\)ipFragFails +[1-9]")

    def test_traceroute_through_the_station(self):
        r = self.inns("traceroute", "-I", "-n", "-q", "1", "-w", "2", "-m", "4", B_HOST,
                      check=False)
        hops = [l.split() for l in r.stdout.splitlines()[1:]]
        self.assertGreaterEqual(len(hops), 2, r.stdout + r.stderr)
        self.assertEqual(hops[0][1], A_STN, r.stdout)
        self.assertEqual(hops[1][1], B_HOST, r.stdout)

    # ---- the station pings the host ----

    def test_station_ping_one_shot_and_repeating(self):
        self.st.cmd("ping %s" % A_HOST)
        self.st.expect(r"%s: rtt \d+\n" % re.escape(A_HOST), 10)
        # Repeating: its own session, statistics per reply.
        self.st.send("ping %s 64 200" % A_HOST)
        self.st.expect(re.escape("Pinging %s (%s); data 64 interval 200 ms:\n" % (A_HOST, A_HOST)))
        self.st.expect(re.escape("      sent      rcvd    %       rtt   avg rtt      mdev\n"))
        for _ in range(3):
            self.st.expect(r" +\d+ +\d+ +\d+ +\d+ +\d+ +\d+\n", 10)
        # Back to the command session; reset ends the ping.
        self.st.send("\x1d", end="")
        self.st.cmd("reset")
        out = self.st.cmd("session")
        self.assertNotIn("Ping", out)
        # An unknown host (the ping process prints after the prompt).
        self.st.send("ping nosuch.invalid")
        self.st.expect(r"Unknown host nosuch\.invalid\n")

    def test_repeating_ping_from_a_script_does_nothing(self):
        self.st.write("pingscript", "ping %s 64 200\nremark script done\n" % A_HOST)
        out = self.st.cmd("source pingscript", "script done\n")
        time.sleep(1)
        self.assertNotIn("Pinging", self.st.text()[-2000:])
        self.assertNotIn("Ping", self.st.cmd("session"))

    # ---- crafted packets ----

    def test_crafted_packets_leave_it_alive_and_counted(self):
        before = self.ip_counters()
        script = os.path.join(HERE, "ip_crafted.py")
        r = self.inns("/usr/bin/python3", script, "tun0", A_HOST, A_STN, check=False,
                      timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        after = self.ip_counters()
        self.assertGreater(after["ipInHdrErrors"], before["ipInHdrErrors"])
        self.assertGreater(after["ipInReceives"], before["ipInReceives"])
        r = self.ping("a", "-c", "1", A_STN)
        self.assertIn("1 received", r.stdout, r.stdout + r.stderr)
        self.st.cmd("remark still here", "still here\n")

    def ip_counters(self):
        out = self.st.cmd("ip status")
        return {m.group(1): int(m.group(2)) for m in re.finditer(r"\(\s*\d+\)(\w+)\s+(\d+)", out)}

    # ---- the interface itself ----

    def test_attach_refusals_listing_and_detach(self):
        for line, text in (("attach tun t9 67", "MTU must be from 68 to 65535\n"),
                           ("attach tun t9 65536", "MTU must be from 68 to 65535\n"),
                           ("attach tun tun0 1500", "Interface tun0 already exists\n"),
                           ("attach tun t9 1500 tun1", "Host device tun1 already attached as tun1\n"),
                           ("attach tun t9 1500 abcdefghijklmnop",
                            "Host device name must be 1 to 15 characters\n")):
            with self.subTest(line=line):
                self.assertEqual(self.st.cmd(line), line + "\n" + text + PROMPT)
        # A device of its own, listed with its counters, gone after detach.
        self.st.cmd("attach tun t9 68 krovt9")
        self.assertEqual(self.inns("ip", "link", "show", "krovt9", check=False).returncode, 0)
        out = self.st.cmd("ifconfig t9")
        self.assertIn("t9       IP addr %s MTU 68 Link encap None\n" % A_STN, out)
        self.assertRegex(out, r"tun krovt9: rx 0 pkts 0 bytes, tx 0 pkts 0 bytes")
        self.assertIn("drops: rxerr 0 rxshort 0 txbig 0 txerr 0\n", out)
        self.st.cmd("detach t9")
        self.assertNotEqual(self.inns("ip", "link", "show", "krovt9", check=False).returncode, 0)
        self.assertIn('Interface "t9" unknown', self.st.cmd("ifconfig t9"))

    # ---- listings ----

    def test_icmp_status_and_route_listings(self):
        # Counters move with traffic, so the golden file holds their shape.
        out = self.st.cmd("icmp status")
        lines = out.split("\n")[1:-1]
        shape = "\n".join(re.sub(r"(?<=\S) *\d+(?=$|     \()",
                                  lambda m: "N".rjust(len(m.group(0))), l) for l in lines) + "\n"
        self.assert_golden("test_ip_tun.icmp_status.golden", shape)
        out = self.st.cmd("route")
        listing = re.sub(r"(?m)\d+$", "N", "\n".join(out.split("\n")[1:-1])) + "\n"
        self.assert_golden("test_ip_tun.route.golden", listing)

    def assert_golden(self, name, text):
        path = os.path.join(HERE, name)
        if os.environ.get("KROV_UPDATE_GOLDEN"):
            with open(path, "w") as f:
                f.write(text)
        with open(path) as f:
            self.assertEqual(text, f.read())


if __name__ == "__main__":
    unittest.main()
