#!/usr/bin/env python3
"""Tests of check_vcpkg_manifest.py on a small repository tree in a temp dir.

Run: python3 -m unittest discover -s scripts -p '*_test.py'
"""

import contextlib
import io
import json
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_vcpkg_manifest as check  # noqa: E402

GOOD_SHA = "ab" * 64
BASELINE = "0123456789abcdef0123456789abcdef01234567"


def write(root, rel, text):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


def make_tree(root):
    """A consistent tree: three Debian packages, their ports, one overlay port."""
    write(root, "CMakeLists.txt", "project(Demo LANGUAGES CXX VERSION 2.1.0)\n")
    write(root, "scripts/install-deps.sh",
          "#!/bin/bash\nPACKAGES=(\n  cmake libfmt-dev  # formatting\n"
          "  libsignal-protocol-c-dev\n  libgtest-dev\n)\necho done\n")
    write(root, "vcpkg.json", json.dumps({
        "name": "demo", "version": "2.1.0", "builtin-baseline": BASELINE,
        "dependencies": ["fmt", {"name": "libsignal-protocol-c"}],
        "features": {"tests": {"description": "tests", "dependencies": ["gtest"]}},
    }))
    write(root, "cmake/vcpkg-ports/libsignal-protocol-c/vcpkg.json", json.dumps({
        "name": "libsignal-protocol-c", "version": "2.3.3",
        "dependencies": [{"name": "vcpkg-cmake", "host": True}],
    }))
    write(root, "cmake/vcpkg-ports/libsignal-protocol-c/portfile.cmake",
          "# SHA512 of the archive\nset(HASH " + GOOD_SHA + ")\n"
          "vcpkg_from_github(OUT_SOURCE_PATH S REPO a/b REF v2.3.3 SHA512 ${HASH})\n")
    write(root, "cmake/FindSignalProtocolC.cmake",
          "pkg_check_modules(PC_S QUIET libsignal-protocol-c)\nfind_path(S_DIR signal/signal_protocol.h)\n")
    write(root, "app/CMakeLists.txt", "find_package(SignalProtocolC REQUIRED)\n")
    # A build tree is not ours to check.
    write(root, "build/CMakeFiles/x.cmake", "set(X /usr/lib/x86_64-linux-gnu/libz.so)\n")
    (root / "app/resources").mkdir(parents=True)
    (root / "app/resources/favicon.ico").write_bytes(b"\x00\x00\x01\x00\x01\x00" + b"\x00" * 16)


def edit_json(root, rel, change):
    data = json.loads((root / rel).read_text())
    change(data)
    (root / rel).write_text(json.dumps(data))


def replace(root, rel, old, new):
    text = (root / rel).read_text()
    assert old in text, (rel, old)
    (root / rel).write_text(text.replace(old, new))


# (name, how to break the good tree, text expected in one of the errors)
BROKEN = [
    ("package without counterpart",
     lambda r: replace(r, "scripts/install-deps.sh", "libgtest-dev", "libgtest-dev libyaml-dev"),
     "installs libyaml-dev, which has no vcpkg counterpart"),
    ("mapped port missing from the manifest",
     lambda r: edit_json(r, "vcpkg.json", lambda m: m["dependencies"].remove("fmt")),
     "whose vcpkg port 'fmt' vcpkg.json does not list"),
    ("feature port missing",
     lambda r: edit_json(r, "vcpkg.json", lambda m: m["features"]["tests"].update(dependencies=[])),
     "whose vcpkg port 'gtest' vcpkg.json does not list"),
    ("manifest port for no package",
     lambda r: edit_json(r, "vcpkg.json", lambda m: m["dependencies"].append("qtbase")),
     "lists 'qtbase', which stands for no package"),
    ("manifest not JSON",
     lambda r: replace(r, "vcpkg.json", '"name"', "name"),
     "vcpkg.json: not valid JSON"),
    ("short baseline",
     lambda r: edit_json(r, "vcpkg.json", lambda m: m.update({"builtin-baseline": "2024.12.16"})),
     "\"builtin-baseline\" must be a 40-digit"),
    ("version differs from the project",
     lambda r: edit_json(r, "vcpkg.json", lambda m: m.update(version="2.0.0")),
     "the project's version in CMakeLists.txt is '2.1.0'"),
    ("port folder and name differ",
     lambda r: edit_json(r, "cmake/vcpkg-ports/libsignal-protocol-c/vcpkg.json",
                         lambda m: m.update(name="signal")),
     "\"name\" is 'signal', the folder is 'libsignal-protocol-c'"),
    ("port fetches another release",
     lambda r: replace(r, "cmake/vcpkg-ports/libsignal-protocol-c/portfile.cmake", "REF v2.3.3", "REF v2.3.2"),
     "REF 'v2.3.2' is not the release 2.3.3"),
    ("truncated hash",
     lambda r: replace(r, "cmake/vcpkg-ports/libsignal-protocol-c/portfile.cmake", GOOD_SHA, GOOD_SHA[:-2]),
     "SHA512 must be 128 lowercase hex digits"),
    ("overlay port unused",
     lambda r: write(r, "cmake/vcpkg-ports/extra/vcpkg.json", '{"name": "extra", "version": "1"}'),
     "cmake/vcpkg-ports/extra: overlay port that vcpkg.json does not use"),
    ("pkg-config outside a Find module",
     lambda r: write(r, "app/CMakeLists.txt", "pkg_check_modules(M REQUIRED IMPORTED_TARGET libmariadb)\n"),
     "app/CMakeLists.txt:1: pkg-config lookup outside cmake/Find*.cmake"),
    ("pkg_search_module outside a Find module",
     lambda r: write(r, "app/CMakeLists.txt", "pkg_search_module(M REQUIRED libmariadb)\n"),
     "app/CMakeLists.txt:1: pkg-config lookup outside cmake/Find*.cmake"),
    ("Debian path",
     lambda r: write(r, "store/CMakeLists.txt", "include_directories(/usr/include/signal)\n"),
     "store/CMakeLists.txt:1: Debian path"),
    ("icon that is a PNG",
     lambda r: (r / "app/resources/favicon.ico").write_bytes(b"\x89PNG\r\n\x1a\n"),
     "favicon.ico: not an icon file"),
    ("no package list",
     lambda r: replace(r, "scripts/install-deps.sh", "PACKAGES=(", "PKGS=("),
     "no PACKAGES=( ... ) list found"),
]


class CheckVcpkgManifestTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = Path(self._tmp.name)
        make_tree(self.root)

    def tearDown(self):
        self._tmp.cleanup()

    def test_consistent_tree_passes(self):
        report = check.run(self.root)
        self.assertEqual(report.errors, [])
        self.assertEqual(report.notices, [])

    def test_each_fault_is_reported(self):
        for name, breakit, expected in BROKEN:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                breakit(self.root)
                errors = check.run(self.root).errors
                self.assertTrue(any(expected in e for e in errors), f"{expected!r} not in {errors}")

    def test_placeholder_hash_is_a_notice_not_an_error(self):
        replace(self.root, "cmake/vcpkg-ports/libsignal-protocol-c/portfile.cmake", GOOD_SHA, "0")
        report = check.run(self.root)
        self.assertEqual(report.errors, [])
        self.assertEqual(len(report.notices), 1)
        self.assertIn("SHA512 is 0", report.notices[0])

    def test_exit_status(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            self.assertEqual(check.main(["check", str(self.root)]), 0)
            replace(self.root, "scripts/install-deps.sh", "cmake", "cmake libyaml-dev")
            self.assertEqual(check.main(["check", str(self.root)]), 1)
        self.assertIn("error: install-deps.sh installs libyaml-dev", out.getvalue())

    def test_repository_itself_passes(self):
        root = Path(__file__).resolve().parent.parent
        self.assertEqual(check.run(root).errors, [])


if __name__ == "__main__":
    unittest.main()
