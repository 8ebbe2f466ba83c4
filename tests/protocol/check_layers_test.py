#!/usr/bin/env python3
"""scripts/check-layers on the tree and on scratch copies of it.

The tree passes. Each copy carries one planted violation (a forbidden
include, a file outside every layer, an include cycle, a circle of layers),
and the checker run inside that copy must fail on it, with one line that
names the file, the line, the include and the rule.

usage: check_layers_test.py SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
CONF = "scripts/layers.conf"

# Nothing of the layers above includes it, so that a planted include of theirs makes no cycle.
CORE_FILE = "src/core/registers.cpp"
RULE_OF_CORE = "(core may include its own files and c++ cpuid nlohmann posix)"


def run_checker(root):
    return subprocess.run([sys.executable, os.path.join(root, "scripts", "check-layers")], capture_output=True,
                          text=True, check=False)


def plant_include(root, path, include):
    """Adds `include` after the first #include of `path`; returns its line number."""
    with open(os.path.join(root, path), encoding="utf-8") as file:
        lines = file.read().splitlines(keepends=True)
    at = next(number for number, line in enumerate(lines) if line.startswith("#include")) + 1
    lines.insert(at, f"#include {include}\n")
    with open(os.path.join(root, path), "w", encoding="utf-8") as file:
        file.writelines(lines)
    return at + 1


def write_file(root, path, text):
    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
    with open(os.path.join(root, path), "w", encoding="utf-8") as file:
        file.write(text)


def append_to_conf(root, text):
    with open(os.path.join(root, CONF), "a", encoding="utf-8") as file:
        file.write(text)


class CheckLayers(unittest.TestCase):
    def scratch_copy(self):
        scratch = tempfile.mkdtemp(prefix="check-layers-")
        self.addCleanup(shutil.rmtree, scratch)
        root = os.path.join(scratch, "tree")
        top_level_only = lambda folder, names: {"build", ".git"} if folder == SOURCE_DIR else set()
        shutil.copytree(SOURCE_DIR, root, ignore=top_level_only, symlinks=True)
        return root

    def single_problem(self, root):
        """Runs the checker in `root`, which must fail with exactly one problem line; returns it."""
        result = run_checker(root)
        self.assertEqual(result.returncode, 1, result.stderr)
        problems = result.stderr.splitlines()
        self.assertEqual(len(problems), 1, result.stderr)
        return problems[0]

    def test_the_tree_passes(self):
        for root in (SOURCE_DIR, self.scratch_copy()):
            with self.subTest(root=root):
                result = run_checker(root)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")

    def test_each_forbidden_include_fails_on_its_line(self):
        cases = [
            # (file, planted include, how the one problem line goes on after "file:line: #include ...: ")
            (CORE_FILE, '"linux/secret_store.hpp"',
             f"layer core may not include src/linux/secret_store.hpp of layer linux {RULE_OF_CORE}"),
            (CORE_FILE, '"protocol/request.hpp"',
             f"layer core may not include src/protocol/request.hpp of layer protocol {RULE_OF_CORE}"),
            (CORE_FILE, "<openssl/evp.h>", f"layer core may not include library openssl {RULE_OF_CORE}"),
            (CORE_FILE, "<tss2/tss2_esys.h>", f"layer core may not include library tss2 {RULE_OF_CORE}"),
            (CORE_FILE, "<gio/gio.h>", f"layer core may not include library glib {RULE_OF_CORE}"),
            # A project header reached through an include folder with <...>.
            (CORE_FILE, "<linux/secret_store.hpp>",
             f"layer core may not include src/linux/secret_store.hpp of layer linux {RULE_OF_CORE}"),
            (CORE_FILE, "<boost/asio.hpp>", f"neither a file of the tree nor a header of a library of {CONF}"),
            ("src/korvane_protection/text.cpp", "<openssl/evp.h>",
             "layer korvane_protection may not include library openssl"),
            ("prototype/native/macos-se/Sources/korvane-se/Service.cpp", '"crypto/libcrypto_owners.hpp"',
             "layer se may not include src/crypto/libcrypto_owners.hpp of layer crypto"),
            ("prototype/native/macos-se/Sources/korvane-se/Keychain.cpp", '"StandInFiles.hpp"',
             "layer se may not include prototype/native/macos-se/Sources/korvane-se/StandInFiles.hpp "
             "of layer se-standin"),
        ]
        for path, include, rule in cases:
            with self.subTest(path=path, include=include):
                root = self.scratch_copy()
                line = plant_include(root, path, include)
                problem = self.single_problem(root)
                self.assertTrue(problem.startswith(f"check-layers: {path}:{line}: #include {include}: {rule}"), problem)

    def test_a_file_of_no_layer_fails(self):
        root = self.scratch_copy()
        write_file(root, "src/newfolder/unit.cpp", "#include <string>\n")
        result = run_checker(root)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, f"check-layers: src/newfolder/unit.cpp: belongs to no layer of {CONF}\n")

    def test_a_build_tree_is_not_the_trees_sources(self):
        # CMake writes sources of its own (the compiler checks) into any build folder.
        root = self.scratch_copy()
        write_file(root, "build-bench/CMakeCache.txt", "")
        write_file(root, "build-bench/CMakeFiles/3.25.1/CompilerIdCXX/CMakeCXXCompilerId.cpp", "#include <x.h>\n")
        result = run_checker(root)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_an_include_cycle_fails(self):
        cases = [
            # Two headers that include each other.
            ("src/linux/store_failure.hpp", '"linux/secret_store.hpp"', "src/linux/store_failure"),
            # A header that includes the header of a source that includes it:
            # secret_store.cpp already includes secret_dbus.hpp.
            ("src/linux/secret_dbus.hpp", '"linux/secret_store.hpp"', "src/linux/secret_dbus"),
        ]
        for path, include, unit in cases:
            with self.subTest(path=path, include=include):
                root = self.scratch_copy()
                line = plant_include(root, path, include)
                problem = self.single_problem(root)
                self.assertTrue(problem.startswith("check-layers: include cycle: "), problem)
                self.assertIn(f"{unit} -> src/linux/secret_store", problem)
                self.assertIn(f"{path}:{line} #include {include}", problem)

    def test_layers_that_allow_each_other_in_a_circle_fail(self):
        root = self.scratch_copy()
        append_to_conf(root, "allow core linux\n")
        result = run_checker(root)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(f"{CONF}: the layers allow each other in a circle: ", result.stderr)
        self.assertIn("core -> linux", result.stderr)


if __name__ == "__main__":
    if SOURCE_DIR is None:
        sys.exit(__doc__.strip().splitlines()[-1])
    unittest.main(verbosity=2)
