#!/usr/bin/env python3
"""scripts/build_stats over a small ninja log: what counts as one step and its time."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "build_stats")

# start ms, end ms, mtime, output, command hash: as ninja writes its log.
LOG = [
    # An earlier build of a.o, then the newest one.
    (0, 9000, 1, "src/a.cpp.o", "aa01"),
    (0, 1000, 2, "src/a.cpp.o", "aa02"),
    # Another compile that started and ended in the same milliseconds.
    (0, 1000, 2, "src/b.cpp.o", "bb01"),
    # One link step that also writes the test lists: logged once per output.
    (1000, 3000, 3, "tests/prog", "cc01"),
    (1000, 3000, 3, "tests/prog[1]_tests.cmake", "cc01"),
    (1000, 3000, 3, "/build/tests/prog[1]_tests.cmake", "cc01"),
]


def run_stats(build_dir):
    done = subprocess.run([sys.executable, SCRIPT, build_dir, "--top", "2"],
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout


class NinjaLog(unittest.TestCase):
    def test_each_step_counts_once_with_its_newest_time(self):
        with tempfile.TemporaryDirectory() as build:
            with open(os.path.join(build, ".ninja_log"), "w") as f:
                f.write("# ninja log v5\n")
                for entry in LOG:
                    f.write("\t".join(str(x) for x in entry) + "\n")
            status, out = run_stats(build)
            self.assertEqual(status, 0, out)
            self.assertIn(": 3 steps, 2 compiles, 4 core-seconds", out)
            self.assertIn("total 2 s", out)
            heaviest = out.split("heaviest 2:")[1].splitlines()[1:3]
            self.assertIn("tests/prog", heaviest[0])
            self.assertIn("2.00 s", heaviest[0])
            self.assertIn("1.00 s", heaviest[1])

    def test_a_folder_without_a_log_is_refused(self):
        with tempfile.TemporaryDirectory() as build:
            status, _ = run_stats(build)
            self.assertEqual(status, 2)


if __name__ == "__main__":
    unittest.main()
