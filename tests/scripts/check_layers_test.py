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


# The build's placing of its values, as src/CMakeLists.txt and cmake/build_paths.cmake
# have it.
PLACING = {
    "src/CMakeLists.txt": 'quillet_define_where_used("QUILLET_TEST_BUILD"\n'
                          '  DEFINITIONS QUILLET_TEST_BUILD=1 SOURCES ${SOURCES})\n'
                          'quillet_define_where_used("QUILLET_CLOUD_(API_BASE_URL|SIGNING_KEY)"\n'
                          '  DEFINITIONS QUILLET_CLOUD_API_BASE_URL="" SOURCES ${SOURCES})\n',
    "cmake/build_paths.cmake": '# quillet_define_where_used(<regex> DEFINITIONS <definitions>...)\n'
                               'function(quillet_define_where_used regex)\nendfunction()\n'
                               'function(quillet_define_build_paths)\n'
                               '  quillet_define_where_used("QUILLET_(BINARY|SOURCE_DIR)" SOURCES ${ARGN})\n'
                               'endfunction()\n',
}
# Files that read the placed values as they may: by value, in sources; a header that
# names one only in a comment.
READS_AS_THEY_MAY = {
    "src/lib/http.cpp": "#if QUILLET_TEST_BUILD\n#endif\nconst char* k = QUILLET_CLOUD_SIGNING_KEY;\n",
    "src/lib/http.h": "#pragma once\n// Test builds (QUILLET_TEST_BUILD) reach a loopback fake.\n/* QUILLET_BINARY */\n",
    "bench/bridge.cpp": "const char* program = QUILLET_BINARY;\n",
}
PLACED_CASES = [
    # (name, files added, text the report must hold)
    ("a header that reads the test switch", {"src/lib/switch.h": "#pragma once\n#if QUILLET_TEST_BUILD\n#endif\n"},
     "src/lib/switch.h:2: a header reads QUILLET_TEST_BUILD, which the build places only in the sources"),
    ("a header that reads a placed text",
     {"src/cloud/key.h": "#pragma once\ninline const char* key() { return QUILLET_CLOUD_SIGNING_KEY; }\n"},
     "src/cloud/key.h:2: a header reads QUILLET_CLOUD_SIGNING_KEY"),
    ("a benchmark header that reads a build path", {"bench/support.h": "#pragma once\nauto p = QUILLET_SOURCE_DIR;\n"},
     "bench/support.h:2: a header reads QUILLET_SOURCE_DIR"),
    ("a source that asks whether the switch is defined", {"src/lib/http.cpp": "#ifdef QUILLET_TEST_BUILD\n#endif\n"},
     "src/lib/http.cpp:1: asks whether QUILLET_TEST_BUILD is defined"),
    ("a source that asks so with defined()",
     {"src/lib/http.cpp": "#if 1\n#elif !defined(QUILLET_CLOUD_API_BASE_URL) || defined QUILLET_BINARY\n#endif\n"},
     "src/lib/http.cpp:2: asks whether QUILLET_CLOUD_API_BASE_URL is defined"),
    ("a call whose pattern cannot be read",
     {"src/CMakeLists.txt": PLACING["src/CMakeLists.txt"] + "quillet_define_where_used(${PATTERN} SOURCES x)\n"},
     "CMakeLists.txt:5: a quillet_define_where_used call without a quoted pattern first"),
]


def run(files, readme=None, test_folders=None, texts=None):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        write_tree(src, files)
        for rel, text in (texts or {}).items():
            path = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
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

    def test_accepts_placed_values_read_by_value_in_sources(self):
        code, report = run(CLEAN, texts={**PLACING, **READS_AS_THEY_MAY})
        self.assertEqual((code, report), (0, ""))

    def test_refuses_placed_values_read_where_the_build_cannot_place_them(self):
        for name, extra, expected in PLACED_CASES:
            with self.subTest(name):
                code, report = run(CLEAN, texts={**PLACING, **READS_AS_THEY_MAY, **extra})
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
