#!/usr/bin/env python3
"""The include check on small trees: what it lets pass and what it refuses."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-includes.py")


def run_check(files):
    """Writes `files` ({path: text}) into a new tree and runs the check on it."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def include(*paths):
    return "".join(f'#include "{p}"\n' for p in paths)


BASE = {
    "platform/a.h": "#pragma once\n",
    "com/b.h": include("platform/a.h"),
}


class CheckIncludesTest(unittest.TestCase):
    def test_kept_floors_pass(self):
        files = dict(BASE)
        files.update({
            "value/v.h": include("com/b.h"),
            "error/e.h": include("value/v.h", "sync/s.h"),
            "sync/s.h": "",
            "value/v.cpp": include("value/v.h", "error/e.h"),
            "service_api/api.h": include("com/b.h"),
            "services/one/x.cpp": include("service_api/api.h", "platform/a.h", "x.h"),
            "services/one/x.h": "",
            "tools/t_test.cpp": include("testing/fixture.h", "service_api/api.h"),
            "testing/fixture.h": include("service_api/api.h"),
            "CMakeLists.txt": "sb_library(sb_a SOURCES a.cpp DEPS sb_b)\nsb_library(sb_b SOURCES b.cpp)\n",
        })
        code, output = run_check(files)
        self.assertEqual(code, 0, output)

    def test_refusals(self):
        cases = [
            ("an include up a floor", {"platform/c.cpp": include("com/b.h")}, "platform/ may not include com/"),
            ("a service that uses the host", {"host/h.h": "", "services/one/x.cpp": include("host/h.h")},
             "services/ may not include host/"),
            ("a tool that uses the host", {"host/h.h": "", "tools/x.cpp": include("host/h.h")},
             "tools/ may not include host/"),
            ("a tool's test that uses tests/", {"tests/support/p.h": "", "tools/x_test.cpp": include("tests/support/p.h")},
             "tools/ may not include tests/"),
            ("one service that uses another", {"services/one/x.h": "", "services/two/y.cpp": include("services/one/x.h")},
             "a service does not use another service"),
            ("a value/ header that uses error/", {"value/v.h": include("error/e.h"), "error/e.h": ""},
             "a value/ header may not include a error/ header"),
            ("files that include each other", {"com/x.h": include("com/y.h"), "com/y.h": include("com/x.h")},
             "files include each other in a circle: com/x.h, com/y.h"),
            ("libraries that link each other",
             {"CMakeLists.txt": "sb_library(sb_a SOURCES a.cpp DEPS sb_b)\n"
                                "add_library(sb_b STATIC b.cpp)\ntarget_link_libraries(sb_b PUBLIC $<TARGET_OBJECTS:sb_a>)\n"},
             "CMake targets link each other in a circle: sb_a, sb_b"),
            ("a folder without a floor", {"gadgets/g.cpp": ""}, "no floor claims the folder gadgets/"),
            ("an include of nothing", {"com/x.cpp": include("com/missing.h")}, "names no file of the tree"),
        ]
        for name, extra, expected in cases:
            with self.subTest(name):
                files = dict(BASE)
                files.update(extra)
                code, output = run_check(files)
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output)


if __name__ == "__main__":
    unittest.main()
