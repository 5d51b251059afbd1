"""The example station in station/ as a new user starts it (`make run`):
`help` finds its help texts, and every console command the build offers
has one."""

import os
import re
import shutil
import time

from krovtest import PROMPT, Station, StationTest

STATION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "station")


class ExampleStationTest(StationTest):
    def test_help_texts_for_every_command(self):
        st = Station(startup=None)
        shutil.copytree(STATION, st.dir, dirs_exist_ok=True)
        self.addCleanup(shutil.rmtree, st.dir, True)
        self.addCleanup(st.stop)
        st.start()
        st.expect(re.escape(PROMPT), 20)
        st.send("help")
        st.expect("Console help\n")
        st.expect("Hit enter to continue")
        st.send("")
        st.expect(re.escape(PROMPT))
        time.sleep(0.5)
        out = st.cmd("?", r"Main commands:\n")
        names = out.split("Main commands:\n", 1)[1].split()
        names = [n for n in names if n != PROMPT.strip()]
        self.assertIn("attach", names)
        missing = []
        for name in names:
            if name == "?" or os.path.exists(os.path.join(STATION, "help", name)):
                continue
            # Commands this build does not offer need no text.
            # (some run in a process of their own and answer after the prompt)
            start = len(st.text())
            st.send(name + " x y")
            st.send("remark done-" + name)
            # The remark's own line, whether or not the typed line was echoed.
            st.expect(r"(?:> |\n)done-%s\n" % re.escape(name))
            if "command not available in this build" not in st.text()[start:]:
                missing.append(name)
        self.assertEqual(missing, [])
