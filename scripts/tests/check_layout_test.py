#!/usr/bin/env python3
"""The layout check on a small tree of its own: it passes a tree that keeps the stack and names the
file and line of each planted violation."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "check-layout")

STACK = """# zrlib

## The stack

| order | group | folder | what it holds |
|---|---|---|---|
| 1 | `core` | `zrlib/core/` | kernel |
| 2 | `media` | `zrlib/media/` | media |
| 3 | `qov` | `qov/` | application |
"""

TOP = """# suite

| folder | subsystems |
|---|---|
| `zrlib/core/` | 3 |
| `zrlib/media/` | 10 |
| `qov/` | 16 |
"""


class CheckLayout(unittest.TestCase):
    def setUp(self):
        self.fresh_tree()

    def fresh_tree(self):
        self.root = tempfile.mkdtemp(prefix="check-layout-")
        self.addCleanup(shutil.rmtree, self.root)
        self.write("README.md", TOP)
        self.write("zrlib/README.md", STACK)
        for group in ("core", "media"):
            self.write("zrlib/%s/README.md" % group, "# %s\n" % group)
        self.write("zrlib/core/kernel/README.md", "# kernel\n")
        self.write("zrlib/core/kernel/KerTimer.h", "#pragma once\n")
        self.write("zrlib/core/kernel/KerTimer.cpp", '#include "zrlib/core/kernel/KerTimer.h"\n')
        self.write("zrlib/core/kernel/CMakeLists.txt",
                   "add_library(zrlib_core_kernel KerTimer.cpp)\n")
        self.write("zrlib/media/media/README.md", "# media\n")
        self.write("zrlib/media/media/MediaFormat.h", '#include "zrlib/core/kernel/KerTimer.h"\n')
        self.write("zrlib/media/media/CMakeLists.txt",
                   "add_library(zrlib_media MediaFormat.cpp)\n"
                   "target_link_libraries(zrlib_media PUBLIC zrlib_core_kernel)\n")
        self.write("qov/startup/README.md", "# startup\n")
        self.write("qov/startup/main.cpp", '#include "zrlib/media/media/MediaFormat.h"\n')

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def run_check(self):
        r = subprocess.run([sys.executable, CHECK, self.root], capture_output=True, text=True)
        return r.returncode, r.stdout

    def test_a_tree_that_keeps_the_stack_passes(self):
        self.assertEqual(self.run_check(), (0, "check-layout: the tree keeps its stack\n"))

    def test_each_planted_violation_fails_with_file_and_line(self):
        cases = [
            ("a core file including a media header",
             lambda: self.write("zrlib/core/kernel/KerTimer.cpp",
                                '#include "zrlib/core/kernel/KerTimer.h"\n// why\n#include "zrlib/media/media/MediaFormat.h"\n'),
             'zrlib/core/kernel/KerTimer.cpp:3: core includes "zrlib/media/media/MediaFormat.h" of the higher group media'),
            ("a core library linking a media one",
             lambda: self.write("zrlib/core/kernel/CMakeLists.txt",
                                "add_library(zrlib_core_kernel KerTimer.cpp)\n"
                                "target_link_libraries(zrlib_core_kernel\n  PUBLIC zrlib_media)\n"),
             "zrlib/core/kernel/CMakeLists.txt:3: core links zrlib_media of the higher group media"),
            ("a module folder without README.md",
             lambda: self.write("zrlib/media/gen/MediaGen.h", "#pragma once\n"),
             "zrlib/media/gen: module folder without README.md"),
            ("a file named in snake case",
             lambda: self.write("zrlib/core/kernel/foo_bar.cpp", "\n"),
             "zrlib/core/kernel/foo_bar.cpp: file name not in PascalCase"),
            ("a module folder directly in zrlib",
             lambda: self.write("zrlib/strm/README.md", "# strm\n"),
             "zrlib/strm: not a group of the stack (zrlib/ holds only group folders and README.md)"),
            ("the top-level table out of order",
             lambda: self.write("README.md", TOP.replace("| `zrlib/core/` | 3 |\n", "") + "| `zrlib/core/` | 3 |\n"),
             "README.md: the layout table lists the groups out of the stack's order"),
        ]
        for name, plant, expected in cases:
            with self.subTest(name):
                self.fresh_tree()
                plant()
                code, out = self.run_check()
                self.assertEqual(code, 1)
                self.assertIn(expected, out.splitlines())

    def test_a_commented_include_is_not_a_use(self):
        self.write("zrlib/core/kernel/KerTimer.h", '#pragma once\n//   #include "zrlib/media/media/MediaFormat.h"\n')
        self.assertEqual(self.run_check()[0], 0)


if __name__ == "__main__":
    unittest.main()
