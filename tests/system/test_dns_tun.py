"""The resolver and name server with real peers, over a TUN device.

The station runs inside a network namespace of the test's own. dnsmasq on
the host side (192.0.2.1) is authoritative for krov.test and is the
station's upstream server; a second dnsmasq (192.0.2.3) forwards nothing
and answers other.test without authority. dig asks the station's own name
server (192.0.2.2). Upstream queries are counted in dnsmasq's query log.
Crafted and spoofed packets come from python3-scapy / raw sockets in the
namespace. Needs root, iproute2, dnsmasq and dig.
"""

import os
import re
import shutil
import socket
import struct
import subprocess
import time
import unittest

from krovtest import PROMPT, StationTest
from tunnet import HOST, STN, TunStationClassTest, run, tun_startup

OTHER = "192.0.2.3"
FAKE = "192.0.2.4"  # a scripted upstream of the test's own

ZONE_ARGS = ["--host-record=alpha.krov.test,192.0.2.10",
             "--host-record=gw.krov.test,192.0.2.1",
             "--cname=www.krov.test,alpha.krov.test",
             "--host-record=mx1.krov.test,192.0.2.21",
             "--host-record=mx2.krov.test,192.0.2.22",
             "--mx-host=krov.test,mx2.krov.test,20",
             "--mx-host=krov.test,mx1.krov.test,10",
             "--auth-zone=krov.test", "--auth-server=ns.krov.test,%s" % HOST]


def query(name, qtype=1, qid=0x1234, rd=1):
    labels = b"".join(bytes([len(l)]) + l.encode() for l in name.rstrip(".").split("."))
    return struct.pack("!HHHHHH", qid, 0x0100 if rd else 0, 1, 0, 0, 0) + labels + b"\0" + \
        struct.pack("!HH", qtype, 1)


@unittest.skipUnless(all(shutil.which(p) for p in ("dnsmasq", "dig")), "needs dnsmasq, dig")
class DnsTunTest(TunStationClassTest):
    STARTUP = tun_startup("domain addserver %s 1" % HOST,
                          "domain retries 1",
                          "domain maxwait 2",
                          "domain cache size 50",
                          "domain cache wait 1",
                          "domain dns on")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.inns("ip", "addr", "add", OTHER + "/32", "dev", "lo")
        cls.inns("ip", "addr", "add", FAKE + "/32", "dev", "lo")
        cls.dnsmasq = {}
        cls.start_dnsmasq(HOST, ZONE_ARGS)
        cls.start_dnsmasq(OTHER, ["--local=/other.test/",
                                  "--host-record=beta.other.test,192.0.2.11"])
        with open(cls.st.path("domain.txt"), "w") as f:
            f.write("# test zone kept by hand\n"
                    "$origin file.test.\n"
                    "host\t3600\tIN\tA\t192.0.2.77\n"
                    "@\tIN\tMX\t10\thost.file.test.\n"
                    "2.2.0.192.in-addr.arpa.\tIN\tPTR\tstn.file.test.\n")

    @classmethod
    def start_dnsmasq(cls, addr, extra):
        log = os.path.join(cls.tmp, "dnsmasq-%s.log" % addr)
        argv = ["dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--listen-address=" + addr, "--bind-interfaces", "--log-queries",
                "--log-facility=" + log, "--pid-file=", "--user=root"] + extra
        proc = subprocess.Popen(cls.nsargv(*argv), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        cls.addClassCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait(10)))
        cls.dnsmasq[addr] = (proc, log)
        for _ in range(100):
            if cls.inns("dig", "+short", "+time=1", "+tries=1", "@" + addr, "x.invalid",
                        check=False).returncode == 0:
                return
            time.sleep(0.1)

    def upstream(self, name, addr=HOST):
        """How many times dnsmasq at addr was asked about name."""
        with open(self.dnsmasq[addr][1], errors="replace") as f:
            return len(re.findall(r"(?:query|auth)\[\w+\] %s from" % re.escape(name), f.read()))

    def dig(self, *args):
        r = self.inns("dig", "+time=5", "+tries=1", "@" + STN, *args, check=False)
        return r.stdout

    def test_answer_from_domain_file(self):
        out = self.dig("host.file.test", "A")
        self.assertIn("status: NOERROR", out)
        self.assertRegex(out, r"host\.file\.test\.\s+\d+\s+IN\s+A\s+192\.0\.2\.77")
        self.assertEqual(self.upstream("host.file.test"), 0)
        # Without EDNS too; dig checks the id and the question itself.
        out = self.dig("+noedns", "file.test", "MX")
        self.assertRegex(out, r"file\.test\.\s+\d+\s+IN\s+MX\s+10 host\.file\.test\.")

    def test_upstream_asked_once_and_cname_followed(self):
        for _ in range(2):
            out = self.dig("alpha.krov.test", "A")
            self.assertRegex(out, r"alpha\.krov\.test\.\s+\d+\s+IN\s+A\s+192\.0\.2\.10")
        self.assertEqual(self.upstream("alpha.krov.test"), 1)
        out = self.dig("www.krov.test", "A")
        self.assertRegex(out, r"www\.krov\.test\.\s+\d+\s+IN\s+CNAME\s+alpha\.krov\.test\.")
        self.assertRegex(out, r"alpha\.krov\.test\.\s+\d+\s+IN\s+A\s+192\.0\.2\.10")
        # The station's own listing.
        self.assertRegex(self.st.cmd("domain cache list"),
                         r"www\.krov\.test\.\t\d+\tIN\tCNAME\talpha\.krov\.test\.")
        self.assertRegex(self.st.cmd("domain list"),
                         r"192\.0\.2\.1\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+")

    def test_authoritative_nxdomain_cached(self):
        for _ in range(2):
            self.assertIn("status: NXDOMAIN", self.dig("nope.krov.test", "A"))
        self.assertEqual(self.upstream("nope.krov.test"), 1)

    def test_nonauthoritative_nxdomain_not_cached(self):
        self.st.cmd("domain addserver %s 1" % OTHER)
        try:
            for _ in range(2):
                self.assertIn("status: NXDOMAIN", self.dig("gone.other.test", "A"))
            self.assertEqual(self.upstream("gone.other.test", OTHER), 2)
        finally:
            self.st.cmd("domain dropserver %s" % OTHER)

    def test_unknown_type_any_and_formerr(self):
        self.assertIn("status: NOTIMP", self.dig("alpha.krov.test", "TYPE99"))
        self.dig("alpha.krov.test", "A")
        before = self.st.cmd("domain cache list")
        self.dig("alpha.krov.test", "ANY")
        # A remote ANY leaves the cache as it was.
        self.assertIn("alpha.krov.test.", self.st.cmd("domain cache list"))
        self.assertIn("alpha.krov.test.", before)
        # A header without a question gets FORMERR with the id echoed.
        s = self.udp_exchange(struct.pack("!HHHHHH", 0x4242, 0x0100, 0, 0, 0, 0))
        self.assertIsNotNone(s)
        qid, flags = struct.unpack("!HH", s[:4])
        self.assertEqual(qid, 0x4242)
        self.assertEqual(flags & 0x8000, 0x8000)
        self.assertEqual(flags & 0xf, 1)

    def udp_exchange(self, payload, timeout=5):
        code = ("import socket,sys\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "s.settimeout(%d)\n"
                "s.sendto(bytes.fromhex(sys.argv[1]),('%s',53))\n"
                "try:\n print(s.recv(9000).hex())\n"
                "except socket.timeout:\n print('none')\n") % (timeout, STN)
        out = self.py(code, payload.hex()).communicate(timeout=timeout + 10)[0].strip()
        return None if out == "none" else bytes.fromhex(out)

    def test_malformed_packets_harmless(self):
        loop = query("loop.krov.test")[:-4]
        # Names made of pointers to themselves, forwards, past the end; a
        # cut header; random bytes.
        bad = [struct.pack("!HHHHHH", 1, 0x0100, 1, 0, 0, 0) + b"\xc0\x0c\0\1\0\1",
               struct.pack("!HHHHHH", 2, 0x0100, 1, 0, 0, 0) + b"\xc0\x20\0\1\0\1",
               struct.pack("!HHHHHH", 3, 0x0100, 1, 0, 0, 0) + b"\x05ab",
               b"\x12\x34\x01",
               os.urandom(200),
               loop]
        for p in bad:
            r = self.udp_exchange(p, timeout=2)
            if r is not None:
                self.assertEqual(r[:2], p[:2])  # never an answer for another id
        # Still serving.
        self.assertIn("status: NOERROR", self.dig("host.file.test", "A"))

    def test_spoofed_answer_ignored(self):
        # Answers from a wrong address and with a wrong id reach the
        # station's resolver port range first; the real one still wins.
        code = ("import socket,struct,time\n"
                "from scapy.all import IP,UDP,send,conf\n"
                "conf.verb=0\n"
                "hdr=struct.pack('!HHHHHH',0x1111,0x8580,1,1,0,0)\n"
                "q=b'\\x05spoof\\x04krov\\x04test\\x00\\x00\\x01\\x00\\x01'\n"
                "a=b'\\xc0\\x0c\\x00\\x01\\x00\\x01\\x00\\x00\\x0e\\x10\\x00\\x04\\xc6\\x33\\x64\\x07'\n"
                "for port in range(1024,1024+40):\n"
                "    send(IP(src='%s',dst='%s')/UDP(sport=53,dport=port)/(hdr+q+a))\n"
                ) % (HOST, STN)
        p = self.py(code, stderr=subprocess.DEVNULL)
        out = self.dig("spoof.krov.test", "A")
        p.communicate(timeout=60)
        self.assertNotIn("198.51.100.7", out)
        self.assertNotIn("198.51.100.7", self.st.cmd("domain cache list"))

    def test_names_resolve_in_commands(self):
        self.st.cmd("route add 198.51.100.0/24 tun0 gw.krov.test")
        self.assertRegex(self.st.cmd("route"), r"198\.51\.100\.0\s+24\s+tun0\s+192\.0\.2\.1\s")
        self.st.cmd("attach axudp axu9 256 alpha.krov.test N0KRV-9 10099 10099")
        self.assertIn("192.0.2.10", self.st.cmd("ifconfig axu9"))
        self.st.cmd("detach axu9")
        self.st.cmd("route drop 198.51.100.0/24")

    def test_trace_dumps_messages(self):
        self.st.cmd("trace tun0 11 dns.trc")
        try:
            self.dig("host.file.test", "A")
            time.sleep(0.5)
        finally:
            self.st.cmd("trace tun0 0")
        text = self.st.read("dns.trc")
        self.assertRegex(text, r"response id \d+ \(rtt 0 ms\) qr 0 opcode 0 aa 0 tc 0 rd 1 ra 0 rcode 0\n"
                               r"1 questions:\nhost\.file\.test\. type A class 1\n0 answers:\n")
        self.assertRegex(text, r"qr 1 opcode 0 aa 0 tc 0 rd 1 ra 0 rcode 0\n1 questions:\n"
                               r"host\.file\.test\. type A class 1\n1 answers:\n"
                               r"host\.file\.test\.\t\d+\tIN\tA\t192\.0\.2\.77\n")

    def test_hostname_of_interface(self):
        self.assertIn("Hostname set to stn.file.test", self.st.cmd("hostname tun0"))
        self.assertIn("stn.file.test", self.st.cmd("hostname"))

    def test_out_of_bailiwick_records_not_cached(self):
        # The server answers the question and adds an address for a name
        # nobody asked about.
        code = ("import socket,struct\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "s.bind(('%s',53))\n"
                "s.settimeout(20)\n"
                "d,a=s.recvfrom(512)\n"
                "q=d[12:]\n"
                "rr=lambda off,addr:struct.pack('!HHHIH',0xc000|off,1,1,600,4)+bytes(addr)\n"
                "name_planted=b'\\x07planted\\x04krov\\x04test\\x00'\n"
                "body=q+rr(12,[192,0,2,50])+name_planted+struct.pack('!HHIH',1,1,600,4)+bytes([198,51,100,66])\n"
                "s.sendto(d[:2]+struct.pack('!HHHHH',0x8580,1,2,0,0)+body,a)\n"
                ) % FAKE
        fake = self.py(code, stderr=subprocess.PIPE)
        time.sleep(0.5)
        self.st.cmd("domain addserver %s 1" % FAKE)
        try:
            out = self.dig("fake.other.test", "A")
            fake.communicate(timeout=30)
            self.assertIn("192.0.2.50", out)
            cache = self.st.cmd("domain cache list")
            self.assertIn("fake.other.test.", cache)
            self.assertNotIn("planted", cache)
        finally:
            self.st.cmd("domain dropserver %s" % FAKE)
        self.assertNotIn("198.51.100.66", self.dig("planted.krov.test", "A"))

    def test_file_update_after_answer(self):
        self.dig("mx1.krov.test", "A")
        deadline = time.monotonic() + 20
        text = ""
        while time.monotonic() < deadline:
            text = self.st.read("domain.txt")
            if "mx1.krov.test." in text:
                break
            time.sleep(0.3)
        self.assertRegex(text, r"mx1\.krov\.test\.\t\d+\tIN\tA\t192\.0\.2\.21\n")
        # The hand-written lines are kept, the answer comes first.
        self.assertIn("# test zone kept by hand\n", text)
        self.assertIn("host.file.test.\t", text)
        self.assertLess(text.index("mx1.krov.test."), text.index("# test zone"))
        self.assertFalse(os.path.exists(self.st.path("domain.tmp")))


@unittest.skipUnless(all(shutil.which(p) for p in ("dnsmasq", "dig")), "needs dnsmasq, dig")
class DnsServerDownTest(TunStationClassTest):
    STARTUP = tun_startup("domain addserver %s 1" % HOST,
                          "domain retries 3",
                          "domain maxwait 4",
                          "domain dns on")

    def test_waits_double_up_to_maxwait_then_servfail(self):
        out = self.inns("dig", "+time=30", "+tries=1", "@" + STN, "down.krov.test", "A",
                        check=False).stdout
        self.assertIn("status: SERVFAIL", out)
        row = re.search(r"192\.0\.2\.1\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)",
                        self.st.cmd("domain list"))
        srtt, mdev, timeout, queries, responses, timeouts = map(int, row.groups())
        # 1 s, 2 s, 4 s, 4 s: doubled, capped at maxwait.
        self.assertEqual((queries, responses, timeouts), (4, 0, 4))
        self.assertEqual(timeout, 4000)


@unittest.skipUnless(shutil.which("dig"), "needs dig")
class DnsBusyTest(TunStationClassTest):
    """No upstream answers: every question holds its process for a while."""
    STARTUP = tun_startup("domain addserver %s 1" % HOST,
                          "domain retries 1",
                          "domain maxwait 1",
                          "domain dns on")

    def test_seventh_simultaneous_question_dropped(self):
        code = ("import socket,struct,sys,time\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "for i in range(7):\n"
                "    s.sendto(bytes.fromhex(sys.argv[1+i]),('%s',53))\n"
                "s.settimeout(1)\n"
                "got=[]\n"
                "end=time.monotonic()+15\n"
                "while time.monotonic()<end and len(got)<7:\n"
                "    try: d=s.recv(600)\n"
                "    except socket.timeout: continue\n"
                "    got.append((struct.unpack('!H',d[:2])[0], d[3]&15))\n"
                "print(sorted(got))\n") % STN
        qs = [query("slow%d.krov.test" % i, qid=100 + i).hex() for i in range(7)]
        out = self.py(code, *qs).communicate(timeout=60)[0]
        got = eval(out)
        # Six processes answer (upstream silent: SERVFAIL), the seventh
        # question found all six busy.
        self.assertEqual(got, [(100 + i, 2) for i in range(6)])


class DnsCommandsTest(StationTest):
    """The domain command on a piped console, without a network."""

    def test_settings_and_local_query(self):
        st = self.station(startup="remark ready\n", files={
            "domain.txt": "host.file.test.\tIN\tA\t192.0.2.77\n"
                          "77.2.0.192.in-addr.arpa.\tIN\tPTR\thost.file.test.\n"})
        st.expect("ready")
        for line, out in (
                ("domain suffix", "No domain suffix defined.\n"),
                ("domain suffix bad", " bad is not a valid suffix.\n"),
                ("domain suffix file.test.", ""),
                ("domain suffix", "file.test.\n"),
                ("domain maxwait", "Server response timeout limit (sec): 60\n"),
                ("domain retries", "server retries: 2\n"),
                ("domain maxclients", "max. simultaneous DNS processes: 6\n"),
                ("domain ttl", "ttl of nameserver answers (seconds): 0\n"),
                ("domain cache size 0", ""),
                ("domain cache size", "memory cache size: 20\n"),
                ("domain cache wait", "time before file update (seconds): 300\n"),
                ("domain dns", "off\n"),
                ("domain dropserver 192.0.2.9", "Not found\n"),
                ("domain addserver no.such.name", "Resolver no.such.name unknown\n"),
                ("domain addserver 192.0.2.9 3", ""),
                ("domain list", "Server address          srtt    mdev    timeout  queries responses timeouts\n"
                                "192.0.2.9               3000       0      3000         0         0         0\n"),
                ("domain dropserver 192.0.2.9", ""),
                ("domain list", "Server address          srtt    mdev    timeout  queries responses timeouts\n")):
            self.assertEqual(st.cmd(line), line + "\n" + out + PROMPT, line)
        # Queries page in a session of their own; the suffix completes "host".
        for line, want in (("domain query host", "host.file.test.\tIN\tA\t192.0.2.77\n"),
                           # The A record just cached names the address too.
                           ("domain query 192.0.2.77", "host.file.test.\tIN\tA\t192.0.2.77\n"),
                           ("domain cache dump", None),
                           ("domain query 192.0.2.77",
                            "77.2.0.192.in-addr.arpa.\tIN\tPTR\thost.file.test.\n"),
                           ("domain look 192.0.2.77", "host.file.test.\tIN\tA\t192.0.2.77\n")):
            if want is None:
                st.cmd(line)
                continue
            st.send(line)
            st.expect(re.escape(want))
            st.expect("Hit enter")
            st.send("")
            st.expect(re.escape(PROMPT))


if __name__ == "__main__":
    unittest.main()
