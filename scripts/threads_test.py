#!/usr/bin/env python3
"""The detached-thread check against trees of its own: every folder it reads
(src/, the rez-* libraries, zid-edada, doz-irodaz), the runtime's folders it
allows, and what it leaves out (comments, strings, installed packages)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, 'threads')

DETACHED = 'void f() {\n  std::thread([] {}).detach();\n}\n'


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


class Threads(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix='rez-threads-')
        self.addCleanup(shutil.rmtree, self.top)

    def check(self, files):
        """Runs the check over a tree of <files> (path: text); its exit
        status and the places it printed."""
        for name, text in files.items():
            write(os.path.join(self.top, name), text)
        done = subprocess.run([sys.executable, SCRIPT, '--root', self.top], capture_output=True, text=True)
        return done.returncode, [line.split(': ', 1)[0] for line in done.stdout.splitlines()]

    def test_a_clean_tree_passes(self):
        code, found = self.check({'src/a/b/b.cpp': 'void f() { t.join(); }\n',
                                  'rez-proc/src/proc/launch/spawn.cpp': 'void g() {}\n'})
        self.assertEqual((code, found), (0, []))

    def test_every_folder_of_the_tree_is_read(self):
        code, found = self.check({
            'src/a/b/b.cpp': DETACHED,
            'rez-proc/src/proc/launch/spawn.cpp': DETACHED,
            'rez-zevireru/src/lib/shell/run.cpp': DETACHED,
            'zid-edada/src/zid/sqlite_store/warm.cpp': DETACHED,
            'doz-irodaz/src/server/pool.hpp': DETACHED,
        })
        self.assertEqual(code, 1)
        self.assertEqual(sorted(found), sorted([
            'src/a/b/b.cpp:2',
            'rez-proc/src/proc/launch/spawn.cpp:2',
            'rez-zevireru/src/lib/shell/run.cpp:2',
            'zid-edada/src/zid/sqlite_store/warm.cpp:2',
            'doz-irodaz/src/server/pool.hpp:2',
        ]))

    def test_the_runtime_may_detach(self):
        code, found = self.check({'src/service/runtime/runtime.cpp': DETACHED,
                                  'src/service/runtime_threads/threads.cpp': DETACHED})
        self.assertEqual((code, found), (0, []))

    def test_a_runtime_folder_elsewhere_is_no_runtime(self):
        code, found = self.check({'rez-base/src/service/runtime/runtime.cpp': DETACHED})
        self.assertEqual((code, found), (1, ['rez-base/src/service/runtime/runtime.cpp:2']))

    def test_comments_strings_and_installed_packages_are_left_out(self):
        code, found = self.check({
            'src/a/b/b.cpp': '// t.detach();\n/* t.detach();\n t.detach(); */\nauto s = "t.detach()";\n',
            'zid-edada/grammars/node_modules/tree-sitter/lib/parser.h': DETACHED,
            'bench/x/x.cpp': DETACHED,
        })
        self.assertEqual((code, found), (0, []))


if __name__ == '__main__':
    unittest.main()
