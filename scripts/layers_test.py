#!/usr/bin/env python3
"""The layer check against trees of its own and against this tree."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCRIPT = os.path.join(HERE, 'layers')

FLOORS = textwrap.dedent('''\
    # Architecture

    ## Floors

    1. `service`, `control` — the infrastructure,
       on one floor.
    2. `agents` — a feature.

    ## Next
    3. `ignored` — outside the section.
    ''')


def run_layers(root):
    done = subprocess.run([sys.executable, SCRIPT, '--root', root], capture_output=True, text=True)
    return done.returncode, done.stdout


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


class SmallTree(unittest.TestCase):
    """Each case: the files of a tree besides the floors, the exit status, and
    a text the output holds."""

    BASE = {
        'src/service/runtime/runtime.hpp': '#pragma once\n',
        'src/service/bus/bus.cpp': '#include "service/runtime/runtime.hpp"\n#include "control/api/api.hpp"\n',
        'src/control/api/api.hpp': '#pragma once\n',
        'src/agents/seats/seats.cpp': '#include "service/bus/bus.cpp"\n#include "control/api/api.hpp"\n',
    }
    CASES = [
        ('peers of one floor, down only', {}, 0, 'no include goes the wrong way (0 allowed'),
        ('infrastructure reaching up', {'src/service/runtime/runtime.cpp': '#include "agents/seats/seats.cpp"\n'},
         1, 'service -> agents: reaches up from floor 1 to floor 2, from service/runtime/runtime.cpp -> agents/seats'),
        ('two modules both ways', {'src/service/runtime/x.hpp': '#include "service/bus/bus.cpp"\n'},
         1, 'service/bus <-> service/runtime: include each other'),
        ('two areas of one floor both ways, no two modules both ways',
         {'src/control/api/api.hpp': '#pragma once\n#include "service/runtime/runtime.hpp"\n'},
         1, 'control <-> service: include each other'),
        ('an allowed pair',
         {'src/service/runtime/x.hpp': '#include "service/bus/bus.cpp"\n',
          'scripts/layers.allow': '# kept\nservice/bus <-> service/runtime\n'}, 0, '(1 allowed pairs left)'),
        ('an allowed pair named the other way round',
         {'src/service/runtime/x.hpp': '#include "service/bus/bus.cpp"\n',
          'scripts/layers.allow': 'service/runtime <-> service/bus\n'}, 0, '(1 allowed pairs left)'),
        ('an allowed pair that is gone', {'scripts/layers.allow': 'control -> agents\n'},
         1, 'control -> agents no longer occurs: remove it from scripts/layers.allow'),
        ('an area on no floor', {'src/terminals/pty/pty.cpp': '#include "service/bus/bus.cpp"\n'},
         1, 'src/terminals is on no floor'),
        ('a list item outside the Floors section is no floor',
         {'src/ignored/m/m.cpp': '#include "service/bus/bus.cpp"\n'}, 1, 'src/ignored is on no floor'),
        ('test code and the rezdev program may include anything',
         {'src/service/runtime/runtime_test.cpp': '#include "agents/seats/seats.cpp"\n',
          'src/service/runtime/rezdev.cpp': '#include "agents/seats/seats.cpp"\n',
          'src/service/bus/rezdev_more.cpp': '#include "agents/seats/seats.cpp"\n',
          'src/service/runtime/fixture.hpp': '#include "base/testing/testing.hpp"\n#include "agents/seats/seats.cpp"\n'},
         0, 'no include goes the wrong way'),
        ('an include of a file that is not in the tree is not read',
         {'src/service/runtime/y.cpp': '#include "agents/seats/missing.hpp"\n#include <agents/seats/seats.cpp>\n'},
         0, 'no include goes the wrong way'),
    ]

    def test_area_size(self):
        """An area past 45 module folders or 40,000 lines outside its tests
        fails; its tests and testdata do not count."""
        cases = [
            ('45 modules', 45, 0, 0, 0),
            ('46 modules', 46, 0, 0, 1),
            ('40,000 lines and as many in tests', 1, 40000, 40000, 0),
            ('40,001 lines', 1, 40001, 0, 1),
        ]
        for name, modules, lines, test_lines, status in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write(root, 'ARCHITECTURE.md', FLOORS)
                for rel, text in self.BASE.items():
                    write(root, rel, text)
                for i in range(modules):
                    write(root, f'src/agents/m{i}/CMakeLists.txt', '')
                # The base tree's agents/seats/seats.cpp holds two lines.
                write(root, 'src/agents/m0/big.cpp', '//\n' * max(lines - 2, 0))
                write(root, 'src/agents/m0/big_test.cpp', '//\n' * test_lines)
                write(root, 'src/agents/m0/testdata/data.inc', '//\n' * test_lines)
                code, out = run_layers(root)
                self.assertEqual(code, status, out)
                if status:
                    self.assertIn('src/agents holds', out)

    def test_cases(self):
        for name, extra, status, says in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write(root, 'ARCHITECTURE.md', FLOORS)
                for rel, text in {**self.BASE, **extra}.items():
                    write(root, rel, text)
                code, out = run_layers(root)
                self.assertEqual(code, status, out)
                self.assertIn(says, out)


class ThisTree(unittest.TestCase):
    def test_passes_and_refuses_service_including_agents(self):
        code, out = run_layers(ROOT)
        self.assertEqual(code, 0, out)
        with tempfile.TemporaryDirectory() as copy:
            shutil.copytree(os.path.join(ROOT, 'src'), os.path.join(copy, 'src'),
                            ignore=shutil.ignore_patterns('*.json', '*.md', '*.txt'))
            shutil.copy(os.path.join(ROOT, 'ARCHITECTURE.md'), copy)
            os.makedirs(os.path.join(copy, 'scripts'))
            shutil.copy(os.path.join(HERE, 'layers.allow'), os.path.join(copy, 'scripts'))
            self.assertEqual(run_layers(copy)[0], 0)
            # One line each, the file put back after: a header of a higher
            # area included from below fails the check.
            for rel, include, says in [
                    ('src/service/runtime/runtime.cpp', 'orchestration/driver/driver.hpp',
                     'service -> orchestration: reaches up'),
                    ('src/project/tasks/task_list.cpp', 'orchestration/driver/driver.hpp',
                     'project -> orchestration: reaches up'),
                    ('src/service/bus/bus.cpp', 'control/api/adapter.hpp', 'service -> control: reaches up')]:
                with self.subTest(rel):
                    path = os.path.join(copy, rel)
                    with open(path, encoding='utf-8') as f:
                        text = f.read()
                    with open(path, 'w', encoding='utf-8') as f:
                        f.write(f'#include "{include}"\n' + text)
                    code, out = run_layers(copy)
                    with open(path, 'w', encoding='utf-8') as f:
                        f.write(text)
                    self.assertEqual(code, 1, out)
                    self.assertIn(says, out)

    def test_allow_list_never_grows(self):
        with open(os.path.join(HERE, 'layers.allow'), encoding='utf-8') as f:
            pairs = [l for l in f if l.split('#')[0].strip()]
        self.assertLessEqual(len(pairs), 5)


if __name__ == '__main__':
    unittest.main()
