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


# Beside the tree: a module map and a tests/ folder that agree with it.
README = "| folder | what lives there | may use |\n| --- | --- | --- |\n" + "".join(
    f"| `{name}` | ... | the above |\n"
    for name in ["lib", "platform", "tools", "models", "db", "profile", "settings", "services",
                 "automation_secrets", "connectors", "media", "sidecars", "file_changes", "metadata",
                 "catalog", "cloud", "transfer", "runner", "ai", "delivery", "exchange", "shell", "commands"])
TEST_FOLDERS = ["lib/json", "models/catalog", "models/settings", "media/exiftool", "catalog/folders",
                "catalog/releases", "ai/local_ai"]

SIDE_CASES = [
    # (name, the map's text, the test folders, text the report must hold)
    ("a module the map lacks", README.replace("| `runner` | ... | the above |\n", ""), TEST_FOLDERS,
     "README.md: the module map lacks `runner`, which LEVELS names"),
    ("a row for a module that LEVELS lacks", README + "| `gadgets` | ... | the above |\n", TEST_FOLDERS,
     "README.md: the module map names `gadgets`, which LEVELS lacks"),
    ("rows out of order", README.replace("| `lib` | ... | the above |\n", "") + "| `lib` | ... | the above |\n",
     TEST_FOLDERS, "is not LEVELS' order"),
    ("a part without its tests", README, [f for f in TEST_FOLDERS if f != "catalog/releases"],
     "tests/catalog/releases: missing; tests/ mirrors src/"),
]


def run(files, readme=None, test_folders=None):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        write_tree(src, files)
        if readme is not None:
            with open(os.path.join(tmp, "README.md"), "w") as f:
                f.write("# A project\n\n" + readme)
        for folder in test_folders or []:
            os.makedirs(os.path.join(tmp, "tests", folder))
        done = subprocess.run([sys.executable, SCRIPT, src], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayers(unittest.TestCase):
    def test_accepts_a_tree_that_follows_the_map(self):
        code, report = run(CLEAN)
        self.assertEqual((code, report), (0, ""))

    def test_accepts_a_map_and_tests_that_agree_with_the_tree(self):
        code, report = run(CLEAN, README, TEST_FOLDERS)
        self.assertEqual((code, report), (0, ""))

    def test_refuses_a_map_or_tests_that_disagree(self):
        for name, readme, folders, expected in SIDE_CASES:
            with self.subTest(name):
                code, report = run(CLEAN, readme, folders)
                self.assertEqual(code, 1, report)
                self.assertIn(expected, report)

    def test_refuses_each_kind_of_break(self):
        for name, extra, expected in CASES:
            with self.subTest(name):
                code, report = run({**CLEAN, **extra})
                self.assertEqual(code, 1, report)
                self.assertIn(expected, report)


if __name__ == "__main__":
    unittest.main()
