"""A station on a TUN device inside a network namespace of the test's own.

The station runs inside the namespace with its IP stack on tun0; the Linux
kernel is the host at HOST (192.0.2.1), the station at STN (192.0.2.2).
Host-side programs run in the namespace through inns() and py(); the
namespace is removed at the end of each test. Needs root, /dev/net/tun and
iproute2 (TunStationTest skips itself otherwise).

    class MyTest(TunStationTest):
        STARTUP = TunStationTest.STARTUP + "start ttylink\\n"
"""

import itertools
import os
import re
import shutil
import subprocess
import unittest

from krovtest import PROMPT, Station

HOST, STN = "192.0.2.1", "192.0.2.2"
_names = itertools.count()


def run(*argv, check=True, timeout=120, **kw):
    return subprocess.run(list(argv), capture_output=True, text=True, check=check,
                          timeout=timeout, **kw)


def tun_startup(*lines):
    """A start-up file that puts the station on tun0 as STN, runs lines and
    says "ready" at the end."""
    return "".join(l + "\n" for l in (
        "ip address %s" % STN,
        "attach tun tun0 1500",
        "ifconfig tun0 ipaddress %s" % STN,
        "ifconfig tun0 netmask ffffff00",
        "hostname krovstn") + lines + ("remark ready",))


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/net/tun") and shutil.which("ip"),
                     "needs root, /dev/net/tun and iproute2")
class TunStationTest(unittest.TestCase):
    STARTUP = tun_startup()
    NS_PREFIX = "krov-tun"

    def setUp(self):
        self.ns = "%s-%d-%d" % (self.NS_PREFIX, os.getpid(), next(_names))
        run("ip", "netns", "add", self.ns)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns], capture_output=True)
        self.st = Station(startup=self.STARTUP)
        self.st.argv = ["ip", "netns", "exec", self.ns] + self.st.argv
        self.st.start()
        self.addCleanup(self.st.stop)
        self.st.expect("ready\n", 20)
        self.st.expect(re.escape(PROMPT))
        for argv in (("ip", "link", "set", "lo", "up"),
                     ("sysctl", "-qw", "net.ipv6.conf.tun0.disable_ipv6=1"),
                     ("ip", "link", "set", "tun0", "up"),
                     ("ip", "addr", "add", HOST + "/24", "dev", "tun0")):
            self.inns(*argv)

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        r = super().run(result)
        if result and len(result.failures) + len(result.errors) > before and hasattr(self, "st"):
            print("---- station output ----\n%s\n----" % self.st.text()[-6000:])
        return r

    def inns(self, *argv, **kw):
        """Run a command in the namespace and wait for it."""
        return run("ip", "netns", "exec", self.ns, *argv, **kw)

    def nsargv(self, *argv):
        return ["ip", "netns", "exec", self.ns] + [str(a) for a in argv]

    def py(self, code, *args):
        """Start /usr/bin/python3 -c code in the namespace; stdout is a pipe."""
        return subprocess.Popen(self.nsargv("/usr/bin/python3", "-c", code, *args),
                                stdout=subprocess.PIPE, text=True)
