#!/usr/bin/env python3
"""The unity-names check against build folders of its own: batches as the
build writes them (<bin>/unity/<target>/batch_<n>.cpp), naming sources
relative to themselves."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, 'unity-names')


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


class UnityNames(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix='rez-unity-names-')
        self.addCleanup(shutil.rmtree, self.top)

    def check(self, files, batches):
        """Runs the check on a build whose target t has <batches> (lists of
        file names) over <files> (name: text)."""
        for name, text in files.items():
            write(os.path.join(self.top, 'src', name), text)
        out = os.path.join(self.top, 'build', 'area', 'unity', 't')
        for n, names in enumerate(batches):
            write(os.path.join(out, f'batch_{n}.cpp'),
                  ''.join(f'#include "../../../../src/{name}"\n' for name in names))
        done = subprocess.run([sys.executable, SCRIPT, '--build', os.path.join(self.top, 'build')],
                              capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()

    def test_names_found_across_the_batches_of_a_target(self):
        cases = [
            # (what, files, found)
            ('file-local helpers of one name',
             {'a.cpp': 'namespace rez {\nnamespace {\nint helper() { return 1; }\n}\n}\n',
              'b.cpp': 'namespace rez {\nnamespace {\nint helper() { return 2; }\n}\n}\n'},
             ['t: rez::helper is file-local in']),
            ('a file-local helper another file calls',
             {'a.cpp': 'namespace {\nint helper() { return 1; }\n}\n',
              'b.cpp': 'int helper();\nint use() { return helper(); }\n'},
             ['t: helper is file-local in']),
            ('a using-declaration and a file-local type of one name',
             {'a.cpp': 'namespace {\nusing rez::testing::Client;\n}\n',
              'b.cpp': 'namespace {\nstruct Client {\n  int port;\n};\n}\n'},
             ['t: ::Client is file-local in']),
            ('constants set by braces',
             {'a.cpp': 'namespace rez {\nnamespace {\nconst Headers W{{"x", "ui"}};\n}\n}\n',
              'b.cpp': 'namespace rez {\nnamespace {\nconst Headers W{{"y", "ui"}};\n}\n}\n'},
             ['t: rez::W is file-local in']),
            ('a file-local name of an enclosing namespace',
             {'a.cpp': 'namespace {\nstruct Machine {\n  int a;\n};\n}\n',
              'b.cpp': 'namespace rez::sync {\nnamespace {\nstruct Machine {\n  int b;\n};\n}\n}\n'},
             ['t: Machine is file-local in :: in']),
            ('a type of one namespace defined in two files',
             {'a.cpp': 'namespace rez {\nstruct Served {\n  int a;\n};\n}\n',
              'b.cpp': 'namespace rez {\nstruct Served {\n  int b;\n};\n}\n'},
             ['t: rez::Served is a type of its namespace defined in']),
            ('a character literal with a prefix keeps the file-local namespace closed',
             {'a.cpp': "namespace rez {\nnamespace {\nbool dash(char32_t c) { return c == U'-' || c == U'{'; }\n}\n"
                       "int shown() { return 1; }\n}\n",
              'b.cpp': 'namespace rez {\nint shown();\nint use() { return shown(); }\n}\n'},
             []),
            ('names of their own, digit separators and specialisations',
             {'a.cpp': "namespace rez {\nnamespace {\nint helper_a() { return 1'000; }\n}\n"
                       "template <> struct Hash<int> {};\n}\n",
              'b.cpp': "namespace rez {\nnamespace {\nint helper_b() { return 2'000; }\n}\n"
                       "template <> struct Hash<long> {};\n}\n"},
             []),
        ]
        for what, files, found in cases:
            with self.subTest(what):
                self.setUp()
                # In batches apart: which files share one moves as files are added.
                status, lines = self.check(files, [['a.cpp'], ['b.cpp']])
                self.assertEqual(status, 1 if found else 0, lines)
                for want in found:
                    self.assertTrue(any(line.startswith(want) for line in lines), (want, lines))
                if not found:
                    self.assertEqual(lines, [])


if __name__ == '__main__':
    unittest.main()
