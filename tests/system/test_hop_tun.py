"""hop check through a Linux router. The station sits on a TUN device in a
namespace whose Linux stack (192.0.2.1) forwards, over a veth pair, to a
host in a second namespace (198.51.100.2). The trace must list the router
and the host and end "hopcheck done: normal"; tshark on the station's link
shows the probes: three per TTL, empty, to ports 33434 and 33435. With the
TTL limit below the host's distance the trace ends "maximum TTL exceeded".
ICMP rate limits are off in both namespaces so that every probe is
answered. Needs root, /dev/net/tun, iproute2 and tshark."""

import re
import shutil
import subprocess
import unittest

from tunnet import HOST, STN, TunStationClassTest, in_ns, run, tun_startup

ROUTER_FAR, FAR = "198.51.100.1", "198.51.100.2"


@unittest.skipUnless(shutil.which("tshark"), "needs tshark")
class HopcheckOverTunTest(TunStationClassTest):
    STARTUP = tun_startup("route add 198.51.100.0/24 tun0 %s" % HOST, "hop maxwait 3")
    NS_PREFIX = "krov-hop"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        far = cls.ns + "-far"
        run("ip", "netns", "add", far)
        cls.addClassCleanup(subprocess.run, ["ip", "netns", "del", far], capture_output=True)
        run("ip", "link", "add", "hopr", "netns", cls.ns, "type", "veth",
            "peer", "name", "hopf", "netns", far)
        for argv in (("sysctl", "-qw", "net.ipv4.ip_forward=1"),
                     ("sysctl", "-qw", "net.ipv4.icmp_ratelimit=0"),
                     ("ip", "addr", "add", ROUTER_FAR + "/24", "dev", "hopr"),
                     ("ip", "link", "set", "hopr", "up")):
            cls.inns(*argv)
        for argv in (("ip", "link", "set", "lo", "up"),
                     ("sysctl", "-qw", "net.ipv4.icmp_ratelimit=0"),
                     ("ip", "addr", "add", FAR + "/24", "dev", "hopf"),
                     ("ip", "link", "set", "hopf", "up"),
                     ("ip", "route", "add", "default", "via", ROUTER_FAR)):
            run(*in_ns(far, *argv))

    def hopcheck(self, args, timeout=60):
        st = self.st
        st.send("hop check " + args)
        m = st.expect(r"Resolving [^\n]*hopcheck to [^\n]*\n((?:.*\n)*?)hopcheck done: ([^\n]*)\n",
                      timeout)
        st.expect("Hit enter to continue", 10)
        st.send("")
        return m.group(1), m.group(2)

    def test_trace_lists_the_router_and_the_host(self):
        proc, path = self.capture("hop.pcap", "udp")
        lines, end = self.hopcheck("-n " + FAR)
        self.stop_capture(proc)
        self.assertEqual(end, "normal (Unreachable Port)")
        rows = lines.splitlines()
        self.assertEqual(len(rows), 2, lines)
        self.assertRegex(rows[0], r"^  1: 192\.0\.2\.1       \(\d+ ms\) \(\d+ ms\) \(\d+ ms\)$")
        self.assertRegex(rows[1], r"^  2: 198\.51\.100\.2    \(\d+ ms\) \(\d+ ms\) \(\d+ ms\)$")
        probes = [l.split("\t") for l in run(
            "tshark", "-r", path, "-Y", "ip.src==%s && udp" % STN, "-T", "fields",
            "-e", "ip.ttl", "-e", "udp.dstport", "-e", "udp.length").stdout.splitlines()]
        self.assertEqual(probes, [["1", "33434", "8"]] * 3 + [["2", "33435", "8"]] * 3)

    def test_ttl_limit_and_settings(self):
        st = self.st
        self.assertIn("Must be  0 < x <= 5", st.cmd("hop queries 6"))
        self.assertIn("Must be  0 < x <= 255", st.cmd("hop maxttl 0"))
        self.assertIn("Must be > 0", st.cmd("hop maxwait 0"))
        st.cmd("hop maxttl 2")
        st.cmd("hop queries 1")
        try:
            self.assertIn("Max attempts to reach host: 2", st.cmd("hop maxttl"))
            # TTL 2 itself is never probed: only the router answers.
            lines, end = self.hopcheck(FAR)
            self.assertEqual(end, "!! maximum TTL exceeded")
            self.assertRegex(lines, r"^  1: 192\.0\.2\.1 +\(\d+ ms\)\n$")
        finally:
            st.cmd("hop maxttl 30")
            st.cmd("hop queries 3")


if __name__ == "__main__":
    unittest.main()
