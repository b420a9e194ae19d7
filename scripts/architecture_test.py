#!/usr/bin/env python3
"""The map check (scripts/architecture) against trees of its own and this tree."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCRIPT = os.path.join(HERE, 'architecture')

MAP = '# Architecture\n\nThe map.\n'
TABLE = '## Modules\n\n| module | what it owns |\n|---|---|\n'


def run_check(root):
    done = subprocess.run([sys.executable, SCRIPT, '--root', root], capture_output=True, text=True)
    return done.returncode, done.stdout


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def readme(*names, after=''):
    rows = ''.join('| `%s` | what %s owns |\n' % (n, n) for n in names)
    return '# area\n\nOne paragraph.\n\n' + TABLE + rows + '\n## Rules\n\n- `other` is no module.\n' + after


class SmallTree(unittest.TestCase):
    """Each case: the files of a tree besides the base, the exit status, and a
    text the output holds."""

    BASE = {
        'ARCHITECTURE.md': MAP,
        'README.md': '# Project\n',
        'src/service/runtime/CMakeLists.txt': '',
        'src/service/bus/CMakeLists.txt': '',
        'src/service/notes/not_a_module.txt': '',
        'src/service/README.md': readme('bus', 'runtime'),
        'src/automations/CMakeLists.txt': '',
        'src/automations/README.md': readme('automations'),
        'src/bin/kivd/CMakeLists.txt': '',
        'zid-edada/src/zid/graph/CMakeLists.txt': '',
        'zid-edada/src/zid/README.md': readme('graph'),
    }
    CASES = [
        ('a right tree', {}, 0, 'the map and 3 area READMEs match the tree'),
        ('a module the table leaves out', {'src/service/loops/CMakeLists.txt': ''},
         1, 'src/service/README.md: the module table leaves out the module folder `loops`'),
        ('a row naming no module folder', {'src/service/README.md': readme('bus', 'runtime', 'gone')},
         1, 'src/service/README.md:11: the module table names `gone`, which is no module folder of src/service/'),
        ('a row repeated', {'src/service/README.md': readme('bus', 'runtime', 'bus')},
         1, 'the row of `bus` is there twice (first at line 9)'),
        ('an area without a README', {'src/net/http/CMakeLists.txt': ''},
         1, 'src/net/README.md: missing (the area holds http)'),
        ('a long line in an area README', {'src/service/README.md': readme('bus', 'runtime', after='x' * 401 + '\n')},
         1, 'src/service/README.md:15: the line is 401 characters, over 400'),
        ('a long line in the map', {'ARCHITECTURE.md': MAP + 'y' * 401 + '\n'},
         1, 'ARCHITECTURE.md:4: the line is 401 characters, over 400'),
        ('a long line of the README inside a code block is let be',
         {'README.md': '# Project\n\n```\n' + 'z' * 500 + '\n```\n'}, 0, 'match the tree'),
        ('a long line of the README outside code blocks', {'README.md': '# Project\n\n' + 'z' * 401 + '\n'},
         1, 'README.md:3: the line is 401 characters, over 400'),
        ('a map over 30 KB', {'ARCHITECTURE.md': MAP + ('w' * 99 + '\n') * 310},
         1, 'ARCHITECTURE.md: 31025 bytes, over 30720'),
        ('an area that is its own module and holds module folders names both',
         {'src/automations/hooks/CMakeLists.txt': '', 'src/automations/README.md': readme('automations', 'hooks')},
         0, 'match the tree'),
        ('an area that is its own module still names itself',
         {'src/automations/hooks/CMakeLists.txt': '', 'src/automations/README.md': readme('hooks')},
         1, 'src/automations/README.md: the module table leaves out the module folder `automations`'),
        ('a table outside the Modules section names nothing',
         {'src/service/README.md': readme('bus', after='\n## Details\n\n| `runtime` | x |\n')},
         1, 'leaves out the module folder `runtime`'),
    ]

    def test_cases(self):
        for name, extra, status, says in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for rel, text in {**self.BASE, **extra}.items():
                    write(root, rel, text)
                code, out = run_check(root)
                self.assertEqual(code, status, out)
                self.assertIn(says, out)


class ThisTree(unittest.TestCase):
    def test_passes(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)


if __name__ == '__main__':
    unittest.main()
