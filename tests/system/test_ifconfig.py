"""The interface table of the real station: the listing of a fresh station
and the detach refusals."""

import re
import unittest

from krovtest import StationTest, PROMPT

IDLE = r"\d+:\d\d:\d\d:\d\d"


def static_iface(name, addr):
    return (re.escape("%-8s IP addr %s MTU 65535 Link encap None\n" % (name, addr)) +
            re.escape("         flags 0x0 trace 0x0 netmask 0xffffffff broadcast 255.255.255.255\n") +
            re.escape("         sent: ip 0 tot 0 idle ") + IDLE + "\n" +
            re.escape("         recv: ip 0 tot 0 idle ") + IDLE + "\n")


class IfconfigTest(StationTest):
    def test_fresh_station_lists_loopback_then_encap(self):
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        out = st.cmd("ifconfig")
        self.assertRegex(out, r"^ifconfig\n" + static_iface("loopback", "127.0.0.1") +
                         static_iface("encap", "0.0.0.0") + re.escape(PROMPT) + "$")

    def test_detach_and_ifconfig_refusals(self):
        st = self.station(startup="")
        st.expect(re.escape(PROMPT))
        for line, text in (("detach nosuch", 'Interface "nosuch" unknown\n'),
                           ("ifconfig nosuch", 'Interface "nosuch" unknown\n'),
                           ("detach loopback", "Can't detach loopback or encap interface\n"),
                           ("ifconfig loopback ipaddress 10.1.1.1", "Cannot change IP address !\n")):
            out = st.cmd(line)
            self.assertEqual(out, line + "\n" + text + PROMPT)
        # Encap stays, configuration sticks.
        st.cmd("detach encap")
        st.cmd("ifconfig encap mtu 1500")
        out = st.cmd("ifconfig encap")
        self.assertIn("encap    IP addr 0.0.0.0 MTU 1500 Link encap None\n", out)


if __name__ == "__main__":
    unittest.main()
