"""A station on a TUN device inside a network namespace of the test's own.

The station runs inside the namespace with its IP stack on tun0; the Linux
kernel is the host at HOST (192.0.2.1), the station at STN (192.0.2.2).
Host-side programs run in the namespace through inns() and py(), tshark
through capture(); files go to self.tmp. TunStationTest gives every test a
station and namespace of its own, TunStationClassTest one for the whole
class. Both are removed at the end. Needs root, /dev/net/tun and iproute2
(the tests skip themselves otherwise).

    class MyTest(TunStationTest):
        STARTUP = tun_startup("start ttylink")

Class attributes choose the rest: STATION_BIN another station binary,
ROUTES networks the host reaches through tun0, and PEER a second TUN device
of the station, (device, host address, routes), whose host side is moved
into a namespace of its own, self.peer_ns (commands there: inpeer()).
"""

import functools
import itertools
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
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


def in_ns(ns, *argv):
    return ["ip", "netns", "exec", ns] + [str(a) for a in argv]


def host_side(ns, dev, host, routes=()):
    """Brings the host end of the station's TUN device dev up in ns as host/24,
    with routes (networks) through it."""
    for argv in (("ip", "link", "set", "lo", "up"),
                 ("sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % dev),
                 ("ip", "link", "set", dev, "up"),
                 ("ip", "addr", "add", host + "/24", "dev", dev)) + tuple(
                     ("ip", "route", "add", net, "dev", dev) for net in routes):
        run(*in_ns(ns, *argv))


class _classwide:
    """A method that, called on the class, gets the class as self: the
    helpers serve setUpClass and the tests alike."""

    def __init__(self, f):
        self.f = f

    def __get__(self, obj, owner):
        return functools.partial(self.f, owner if obj is None else obj)


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/net/tun") and shutil.which("ip"),
                     "needs root, /dev/net/tun and iproute2")
class _TunStation(unittest.TestCase):
    STARTUP = tun_startup()
    NS_PREFIX = "krov-tun"
    STATION_BIN = None
    ROUTES = ()
    PEER = None

    @_classwide
    def _bring_up(self, cleanup):
        """Namespaces, self.tmp and the running station; cleanup(f, *args)
        registers what undoes each step."""
        self.ns = "%s-%d-%d" % (self.NS_PREFIX, os.getpid(), next(_names))
        namespaces = [self.ns] + ([self.ns + "-peer"] if self.PEER else [])
        for ns in namespaces:
            run("ip", "netns", "add", ns)
            cleanup(subprocess.run, ["ip", "netns", "del", ns], capture_output=True)
        self.peer_ns = namespaces[-1] if self.PEER else None
        self.tmp = tempfile.mkdtemp(prefix=self.NS_PREFIX + "-")
        cleanup(shutil.rmtree, self.tmp, True)
        self.st = Station(startup=self.STARTUP)
        if self.STATION_BIN:
            self.st.argv[0] = self.STATION_BIN
        self.st.argv = in_ns(self.ns, *self.st.argv)
        self.st.start()
        cleanup(self.st.stop)
        self.st.expect("ready\n", 20)
        self.st.expect(re.escape(PROMPT))
        host_side(self.ns, "tun0", HOST, self.ROUTES)
        if self.PEER:
            dev, host, routes = self.PEER
            # The descriptor stays with the station; only the host side moves.
            self.inns("ip", "link", "set", dev, "netns", self.peer_ns)
            host_side(self.peer_ns, dev, host, routes)

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        r = super().run(result)
        if result and len(result.failures) + len(result.errors) > before and hasattr(self, "st"):
            print(self.failure_output())
        return r

    def failure_output(self):
        """What a failed test prints."""
        return "---- station output ----\n%s\n----" % self.st.text()[-6000:]

    @_classwide
    def inns(self, *argv, **kw):
        """Run a command in the namespace and wait for it."""
        return run(*in_ns(self.ns, *argv), **kw)

    @_classwide
    def inpeer(self, *argv, **kw):
        """Run a command in the peer namespace and wait for it."""
        return run(*in_ns(self.peer_ns, *argv), **kw)

    @_classwide
    def nsargv(self, *argv):
        return in_ns(self.ns, *argv)

    def py(self, code, *args, **kw):
        """Start /usr/bin/python3 -c code in the namespace; stdout is a text
        pipe unless kw says otherwise."""
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("text", True)
        return subprocess.Popen(self.nsargv("/usr/bin/python3", "-c", code, *args), **kw)

    def capture(self, name, filt=None, ns=None, dev="tun0"):
        """Starts tshark on dev in ns (the station's namespace by default),
        with capture filter filt, writing to name in self.tmp; returns
        (proc, path) once it captures."""
        path = os.path.join(self.tmp, name)
        argv = ["tshark", "-q", "-i", dev, "-w", path] + (["-f", filt] if filt else [])
        proc = subprocess.Popen(in_ns(ns or self.ns, *argv), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait(10)))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = proc.stderr.readline()
            if not line or "Capture started" in line:
                break
        threading.Thread(target=lambda: (proc.stderr.read(), proc.stderr.close()),
                         daemon=True).start()
        time.sleep(0.5)  # "Capture started" still comes a little early
        return proc, path

    def stop_capture(self, proc):
        time.sleep(0.5)  # let the last packets reach the file
        proc.terminate()
        proc.wait(20)


class TunStationTest(_TunStation):
    """A station and namespace for each test."""

    def setUp(self):
        self._bring_up(self.addCleanup)


class TunStationClassTest(_TunStation):
    """One station and namespace for all tests of the class."""

    @classmethod
    def setUpClass(cls):
        cls._bring_up(cls.addClassCleanup)
