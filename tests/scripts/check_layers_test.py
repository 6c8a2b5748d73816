#!/usr/bin/env python3
"""The layer check over small fixture trees: what it must accept and what it must refuse."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers")

# A tree that follows the map: each file maps to the files it includes.
CLEAN = {
    "lib/text.h": [],
    "lib/json/value.h": ["lib/text.h"],
    "models/catalog/asset.h": ["lib/json/value.h"],
    "models/settings/app_settings.h": ["models/catalog/asset.h"],
    "media/decode.h": ["models/catalog/asset.h"],
    "media/exiftool/batch.h": ["media/decode.h"],
    "catalog/folders/folders.h": ["media/exiftool/batch.h"],
    "catalog/releases/releases.h": ["catalog/folders/folders.h"],
    "ai/local_ai/chat.h": ["catalog/releases/releases.h"],
    "commands/x.cpp": ["ai/local_ai/chat.h", "lib/text.h"],
    "main.cpp": ["commands/x.cpp"],
}

CASES = [
    # (name, files added to CLEAN, text the report must hold)
    ("group below includes a later group", {"catalog/folders/scan.cpp": ["ai/local_ai/chat.h"]},
     "catalog includes ai"),
    ("lib includes a module", {"lib/bad.h": ["models/catalog/asset.h"]},
     "lib includes nothing else of src/"),
    ("modules on one level", {"profile/p.h": [], "settings/s.h": ["profile/p.h"]},
     "settings and profile do not include each other"),
    ("cycle between parts of a group",
     {"catalog/folders/back.cpp": ["catalog/releases/releases.h"]},
     "cycle inside catalog among folders, releases"),
    ("cycle through a module's own files", {"lib/keyed.h": ["lib/json/value.h"], "lib/text.cpp": ["lib/keyed.h"]},
     "cycle inside lib among ., json"),
    ("a folder the map does not name", {"gadgets/g.h": []}, "src/gadgets: a module the module map does not name"),
]


def write_tree(root, files):
    for rel, includes in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#pragma once\n" + "".join(f'#include "{i}"\n' for i in includes))


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        write_tree(src, files)
        done = subprocess.run([sys.executable, SCRIPT, src], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayers(unittest.TestCase):
    def test_accepts_a_tree_that_follows_the_map(self):
        code, report = run(CLEAN)
        self.assertEqual((code, report), (0, ""))

    def test_refuses_each_kind_of_break(self):
        for name, extra, expected in CASES:
            with self.subTest(name):
                code, report = run({**CLEAN, **extra})
                self.assertEqual(code, 1, report)
                self.assertIn(expected, report)


if __name__ == "__main__":
    unittest.main()
