#!/usr/bin/env python3
"""The link-forms check against build folders of its own, compiled here."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, 'link-forms')
CXX = shutil.which('c++') or shutil.which('g++')

MODULE = 'int registry_size() { static int n = 3; return n; }\nint module_counter = 0;\n'
TEST = 'int registry_size();\nint main() { return registry_size() == 3 ? 0 : 1; }\n'


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def compile_(build, out, sources, *flags):
    os.makedirs(os.path.join(build, os.path.dirname(out)), exist_ok=True)
    subprocess.run([CXX, '-fPIC', *flags, '-o', out, *sources], check=True, cwd=build)


@unittest.skipIf(CXX is None, 'no C++ compiler')
class LinkForms(unittest.TestCase):
    def setUp(self):
        self.build = tempfile.mkdtemp(prefix='rez-link-forms-')
        self.addCleanup(shutil.rmtree, self.build)
        write(os.path.join(self.build, 'src', 'module.cpp'), MODULE)
        write(os.path.join(self.build, 'src', 'test.cpp'), TEST)
        write(os.path.join(self.build, 'src', 'program.cpp'), 'int main() { return 0; }\n')
        write(os.path.join(self.build, 'src', 'user.cpp'), 'int registry_size();\nint twice() { return 2 * registry_size(); }\n')
        rpath = '-Wl,-rpath,' + os.path.join(self.build, 'lib')
        compile_(self.build, 'lib/librez_module.so', ['src/module.cpp'], '-shared')
        compile_(self.build, 'lib/librez_user.so', ['src/user.cpp', '-Llib', '-lrez_module', rpath], '-shared')

    def check(self):
        done = subprocess.run([sys.executable, SCRIPT, self.build], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()

    def test_shapes(self):
        # (what the folder holds, the faults the check must name)
        rpath = '-Wl,-rpath,' + os.path.join(self.build, 'lib')
        cases = [
            ('a test on the shared form, a static program',
             [('tests/t', ['src/test.cpp', '-Llib', '-lrez_module', rpath]),
              ('bin/p', ['src/program.cpp', 'src/module.cpp'])],
             []),
            ('a program loading the test form',
             [('bin/p', ['src/test.cpp', '-Llib', '-lrez_module', rpath])],
             ['bin/p loads lib/librez_module.so: programs link static modules']),
            ('a test holding the module and loading it through another library',
             [('tests/t', ['src/test.cpp', 'src/module.cpp', '-Llib', '-Wl,--no-as-needed', '-lrez_user', rpath])],
             ['tests/t holds code lib/librez_module.so holds too: _Z13registry_sizev, module_counter']),
        ]
        for name, outputs, expected in cases:
            with self.subTest(name):
                for d in ('bin', 'tests'):
                    shutil.rmtree(os.path.join(self.build, d), ignore_errors=True)
                for out, args in outputs:
                    compile_(self.build, out, args)
                code, lines = self.check()
                self.assertEqual(lines, expected)
                self.assertEqual(code, 1 if expected else 0)

    def test_a_folder_without_test_forms_has_nothing_to_check(self):
        shutil.rmtree(os.path.join(self.build, 'lib'))
        compile_(self.build, 'bin/p', ['src/program.cpp'])
        self.assertEqual(self.check(), (0, []))


if __name__ == '__main__':
    unittest.main()
