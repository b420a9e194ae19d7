#!/usr/bin/env python3
"""The tests' costs from end to end on a project of its own: a real run's
log, the table scripts/test-costs writes from it, and the COST CTest reads
back after the table is configured in (cmake/test-costs.cmake)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCRIPT = os.path.join(HERE, "test-costs")
CMAKE = shutil.which("cmake")
CTEST = shutil.which("ctest")

PROJECT = """\
cmake_minimum_required(VERSION 3.20)
project(costs NONE)
enable_testing()
include({root}/cmake/test-costs.cmake)
# Added when CTest reads the folder, as GoogleTest's discovery adds them.
file(WRITE ${{CMAKE_BINARY_DIR}}/tests.cmake "
add_test(Waits.Long ${{CMAKE_SOURCE_DIR}}/long-prog)
add_test(Waits.Short ${{CMAKE_SOURCE_DIR}}/short-prog)
add_test(Waits.Fails ${{CMAKE_SOURCE_DIR}}/failing-prog)
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${{CMAKE_BINARY_DIR}}/tests.cmake)
rez_test_costs(long-prog)
rez_test_costs(short-prog)
rez_test_costs(failing-prog)
"""


def write(path, text, mode=0o644):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


@unittest.skipIf(CMAKE is None or CTEST is None, "no cmake")
class TestCosts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.src = os.path.join(self.dir, "src")
        self.build = os.path.join(self.dir, "build")
        self.table = os.path.join(self.dir, "test-costs.txt")
        os.makedirs(self.src)
        write(os.path.join(self.src, "CMakeLists.txt"), PROJECT.format(root=ROOT))
        write(os.path.join(self.src, "long-prog"), "#!/bin/sh\nsleep 0.6\n", 0o755)
        write(os.path.join(self.src, "short-prog"), "#!/bin/sh\nexit 0\n", 0o755)
        write(os.path.join(self.src, "failing-prog"), "#!/bin/sh\nsleep 0.4\nexit 1\n", 0o755)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def configure(self):
        subprocess.run([CMAKE, "-S", self.src, "-B", self.build, f"-DREZ_TEST_COSTS_TABLE={self.table}"],
                       check=True, capture_output=True)

    def costs(self):
        shown = subprocess.run([CTEST, "--test-dir", self.build, "--show-only=json-v1"], check=True,
                               capture_output=True, text=True)
        self.assertNotIn("Can not find", shown.stderr + shown.stdout)
        out = {}
        for t in json.loads(shown.stdout)["tests"]:
            props = {p["name"]: p["value"] for p in t.get("properties", [])}
            out[t["name"]] = props.get("COST")
        return out

    def test_a_runs_long_tests_get_their_seconds_as_cost_and_the_short_none(self):
        self.configure()
        self.assertEqual(self.costs(), {"Waits.Long": None, "Waits.Short": None, "Waits.Fails": None})
        subprocess.run([CTEST, "--test-dir", self.build, "-j2"], capture_output=True)  # Waits.Fails fails
        made = subprocess.run([sys.executable, SCRIPT, "--build", self.build, "--min", "0.3", "--table", self.table],
                              check=True, capture_output=True, text=True)
        self.assertIn("2 of 3 tests", made.stdout)
        with open(self.table, encoding="utf-8") as f:
            rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
        # Longest first; a failing test's time counts as any other's.
        self.assertEqual([r[:2] for r in rows], [["long-prog", "Waits.Long"], ["failing-prog", "Waits.Fails"]])
        self.assertGreaterEqual(float(rows[0][2]), 0.6)
        # A row of a test its program no longer has is left without effect.
        with open(self.table, "a", encoding="utf-8") as f:
            f.write("long-prog\tWaits.Gone\t9.0\n")
        self.configure()
        costs = self.costs()
        self.assertAlmostEqual(float(costs["Waits.Long"]), float(rows[0][2]), places=4)
        self.assertAlmostEqual(float(costs["Waits.Fails"]), float(rows[1][2]), places=4)
        self.assertIsNone(costs["Waits.Short"])
        self.assertNotIn("Waits.Gone", costs)

    def test_no_log_is_said(self):
        r = subprocess.run([sys.executable, SCRIPT, "--build", self.build, "--table", self.table],
                           capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no log", r.stderr)
        self.assertFalse(os.path.exists(self.table))


if __name__ == "__main__":
    unittest.main()
