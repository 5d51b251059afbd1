#!/usr/bin/python3
"""Fails when a source file includes a header of a higher layer.

The station is a stack: each folder may include its own headers and those of
the layers below it, never one above. Calls upward go through hooks or tables
the higher layer registers. Folders on one line are one layer and may include
each other. tests/, bench/ and fuzz/ sit outside the stack.
"""
import os
import re
import sys
import unittest

# Bottom first.
LAYERS = [
    ["kernel"],
    ["socket"],
    ["iface"],
    ["ax25"],
    ["inet"],
    ["netrom"],
    ["dns"],
    ["trace"],
    ["console"],
    ["apps", "mailbox", "mail", "aprs"],
    ["start"],  # the program entry, start-up sequence and top-level command table
]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of():
    return {folder: level for level, folders in enumerate(LAYERS) for folder in folders}


def violations(root=ROOT):
    level = layer_of()
    found = []
    for folder in sorted(level):
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".cpp", ".h")):
                continue
            rel = f"{folder}/{name}"
            with open(os.path.join(path, name), encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    top = target.split("/")[0] if "/" in target else folder
                    if top not in level:
                        found.append(f"{rel}:{lineno}: includes \"{target}\" from outside the stack")
                    elif level[top] > level[folder]:
                        found.append(f"{rel}:{lineno}: includes \"{target}\" ({top} is above {folder})")
    return found


class Layering(unittest.TestCase):
    def test_no_upward_includes(self):
        bad = violations()
        self.assertEqual(bad, [], "upward includes:\n" + "\n".join(bad))

    def test_checker_sees_an_upward_include(self):
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "kernel"))
            os.mkdir(os.path.join(d, "console"))
            with open(os.path.join(d, "kernel", "x.cpp"), "w") as f:
                f.write('#include "kernel/kernel.h"\n#include "console/main.h"\n')
            with open(os.path.join(d, "console", "y.cpp"), "w") as f:
                f.write('#include "kernel/kernel.h"\n#include "y.h"\n')
            self.assertEqual(violations(d),
                             ['kernel/x.cpp:2: includes "console/main.h" (console is above kernel)'])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--list":
        print("\n".join(violations()))
        sys.exit(0)
    unittest.main()
