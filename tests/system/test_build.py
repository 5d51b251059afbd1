"""The top-level Makefile as a new user meets it, with stand-ins for cmake
and dpkg-query on PATH (so nothing is really configured or built): a
build directory left by a failed configure (a cache, no Makefile) is
configured again instead of failing with "No rule to make target", and on
a machine without the build packages a plain `make` names them and says
how to install them."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

REPO = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

FAKE_CMAKE = """#!/bin/sh
echo "$*" >> "$FAKE_LOG"
case "$*" in
*--build*) test -f "$FAKE_BUILD/Makefile" || { echo "No rule to make target 'Makefile'" >&2; exit 2; } ;;
*-B*) : > "$FAKE_BUILD/CMakeCache.txt"; : > "$FAKE_BUILD/Makefile" ;;
esac
"""

# Reports every package installed except those named in $FAKE_MISSING.
FAKE_DPKG = """#!/bin/sh
for a in "$@"; do pkg="$a"; done
for m in $FAKE_MISSING; do
    [ "$m" = "$pkg" ] && { printf 'unknown ok not-installed'; exit 1; }
done
printf 'install ok installed'
"""


@unittest.skipUnless(shutil.which("make"), "make missing")
class MakefileTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="krov-make-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.bin = os.path.join(self.tmp, "bin")
        self.build = os.path.join(self.tmp, "build")
        os.makedirs(self.bin)
        os.makedirs(self.build)
        for name, text in (("cmake", FAKE_CMAKE), ("dpkg-query", FAKE_DPKG)):
            p = os.path.join(self.bin, name)
            with open(p, "w") as f:
                f.write(text)
            os.chmod(p, stat.S_IRWXU)
        self.log = os.path.join(self.tmp, "cmake.log")

    def make(self, missing="", *targets):
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], FAKE_LOG=self.log,
                   FAKE_BUILD=self.build, FAKE_MISSING=missing)
        return subprocess.run(["make", "-C", REPO, "BUILD=" + self.build, "JOBS=2"]
                              + list(targets), env=env, capture_output=True, text=True,
                              timeout=60)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def test_failed_configure_is_redone(self):
        # What a configure that stopped half-way leaves behind.
        with open(os.path.join(self.build, "CMakeCache.txt"), "w") as f:
            f.write("# partial\n")
        r = self.make("", "build")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        calls = self.calls()
        self.assertEqual(len(calls), 2, calls)
        self.assertIn("-S . -B " + self.build, calls[0])
        self.assertIn("--build " + self.build, calls[1])
        # Configured now: a second make only builds.
        r = self.make("", "build")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(len(self.calls()), 3)
        self.assertIn("--build", self.calls()[2])

    def test_missing_packages_are_named_with_the_way_to_install(self):
        r = self.make("libboost-context-dev cmake")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("libboost-context-dev", r.stderr)
        self.assertIn(" cmake", r.stderr)
        self.assertIn("make deps", r.stderr)
        self.assertEqual(self.calls(), [])


if __name__ == "__main__":
    unittest.main()
