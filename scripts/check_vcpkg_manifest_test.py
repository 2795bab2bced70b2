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
SIGNAL_COMMIT = check.RELEASE_COMMITS[("libsignal-protocol-c", "2.3.3")]
GIT_PORTFILE = ("vcpkg_from_git(OUT_SOURCE_PATH S URL https://example.org/signal.git\n"
                "  REF " + SIGNAL_COMMIT + " HEAD_REF master)\n")


def write(root, rel, text):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


def make_tree(root):
    """A consistent tree: four Debian packages, their ports, fmt pinned to
    Debian's version, one overlay port fetched by commit."""
    write(root, "CMakeLists.txt", "project(Demo LANGUAGES CXX VERSION 2.1.0)\n")
    write(root, "scripts/install-deps.sh",
          "#!/bin/bash\nPACKAGES=(\n  cmake libfmt-dev  # formatting\n"
          "  libsignal-protocol-c-dev\n  libgtest-dev\n)\necho done\n")
    write(root, "vcpkg.json", json.dumps({
        "name": "demo", "version": "2.1.0", "builtin-baseline": BASELINE,
        "dependencies": ["fmt", {"name": "libsignal-protocol-c"}],
        "features": {"tests": {"description": "tests", "dependencies": ["gtest"]}},
        "overrides": [{"name": "fmt", "version": "9.1.0"}],
    }))
    write(root, "cmake/vcpkg-ports/libsignal-protocol-c/vcpkg.json", json.dumps({
        "name": "libsignal-protocol-c", "version": "2.3.3",
        "dependencies": [{"name": "vcpkg-cmake", "host": True}],
    }))
    write(root, "cmake/vcpkg-ports/libsignal-protocol-c/portfile.cmake",
          "# The commit of tag v2.3.3\n" + GIT_PORTFILE)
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


PORTFILE = "cmake/vcpkg-ports/libsignal-protocol-c/portfile.cmake"
ARCHIVE_PORTFILE = ("# SHA512 of the archive\nset(HASH " + GOOD_SHA + ")\n"
                    "vcpkg_from_github(OUT_SOURCE_PATH S REPO a/b REF v2.3.3 SHA512 ${HASH})\n")
# What dpkg reports in the tests: the pinned fmt, except in the one case
# where Debian has moved on.
INSTALLED = {"libfmt-dev": "9.1.0+ds1-2", "cmake": "3.25.1-1"}
MOVED_ON = {"libfmt-dev": "10.1.1+ds1-1"}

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
    ("port fetches another commit",
     lambda r: replace(r, PORTFILE, SIGNAL_COMMIT, "f" * 40),
     f"is not the commit of release 2.3.3 ({SIGNAL_COMMIT})"),
    ("port fetches a tag, which can move",
     lambda r: replace(r, PORTFILE, SIGNAL_COMMIT, "v2.3.3"),
     "REF 'v2.3.3' must be a full 40-digit commit id"),
    ("port version without a recorded commit",
     lambda r: edit_json(r, "cmake/vcpkg-ports/libsignal-protocol-c/vcpkg.json",
                         lambda m: m.update(version="2.3.4")),
     "no commit recorded for libsignal-protocol-c 2.3.4"),
    ("git port without URL",
     lambda r: replace(r, PORTFILE, "URL https://example.org/signal.git", ""),
     "vcpkg_from_git without a URL"),
    ("archive of another release",
     lambda r: write(r, PORTFILE, ARCHIVE_PORTFILE.replace("REF v2.3.3", "REF v2.3.2")),
     "REF 'v2.3.2' is not the release 2.3.3"),
    ("truncated archive hash",
     lambda r: write(r, PORTFILE, ARCHIVE_PORTFILE.replace(GOOD_SHA, GOOD_SHA[:-2])),
     "SHA512 must be 128 lowercase hex digits"),
    ("placeholder archive hash",
     lambda r: write(r, PORTFILE, ARCHIVE_PORTFILE.replace(GOOD_SHA, "0")),
     "SHA512 is the placeholder 0"),
    ("pinned port without override",
     lambda r: edit_json(r, "vcpkg.json", lambda m: m.pop("overrides")),
     "no override of 'fmt': Linux builds against libfmt-dev 9.1.0"),
    ("override of another version",
     lambda r: edit_json(r, "vcpkg.json", lambda m: m["overrides"][0].update(version="11.0.2")),
     "override of 'fmt' is 11.0.2, but Linux builds against libfmt-dev 9.1.0"),
    ("override of a port no package pins",
     lambda r: edit_json(r, "vcpkg.json", lambda m: m["overrides"].append({"name": "gtest", "version": "1.12.1"})),
     "override of 'gtest' stands for no pinned package"),
    ("override with a version constraint instead of a version",
     lambda r: edit_json(r, "vcpkg.json", lambda m: m["overrides"][0].update({"version>=": "9.1.0"})),
     "override of 'fmt' must give \"version\""),
    ("installed Debian package moved on",
     lambda r: None,
     "libfmt-dev is installed at 10.1.1+ds1-1, but this script pins upstream 9.1.0"),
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

    def run_check(self, installed=INSTALLED):
        return check.run(self.root, installed_version=installed.get)

    def test_consistent_tree_passes(self):
        report = self.run_check()
        self.assertEqual(report.errors, [])
        self.assertEqual(report.notices, [])

    def test_archive_pinned_by_hash_passes(self):
        write(self.root, PORTFILE, ARCHIVE_PORTFILE)
        self.assertEqual(self.run_check().errors, [])

    def test_without_dpkg_the_table_decides(self):
        self.assertEqual(self.run_check(installed={}).errors, [])

    def test_each_fault_is_reported(self):
        for name, breakit, expected in BROKEN:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                breakit(self.root)
                installed = MOVED_ON if "moved on" in name else INSTALLED
                errors = self.run_check(installed).errors
                self.assertTrue(any(expected in e for e in errors), f"{expected!r} not in {errors}")

    def test_upstream_version(self):
        for debian, upstream in [("9.1.0+ds1-2", "9.1.0"), ("3.21.12-3+deb12u1", "3.21.12"),
                                 ("1:1.2.13.dfsg-1", "1.2.13.dfsg"), ("6.4.2+dfsg-10", "6.4.2"),
                                 ("3.0.19-1~deb12u2", "3.0.19"), ("2.3.3", "2.3.3")]:
            with self.subTest(debian):
                self.assertEqual(check.upstream_version(debian), upstream)

    def test_exit_status(self):
        self.patch_dpkg()
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            self.assertEqual(check.main(["check", str(self.root)]), 0)
            replace(self.root, "scripts/install-deps.sh", "cmake", "cmake libyaml-dev")
            self.assertEqual(check.main(["check", str(self.root)]), 1)
        self.assertIn("error: install-deps.sh installs libyaml-dev", out.getvalue())

    def patch_dpkg(self):
        saved = check.dpkg_version
        check.dpkg_version = INSTALLED.get
        self.addCleanup(setattr, check, "dpkg_version", saved)

    def test_repository_itself_passes(self):
        root = Path(__file__).resolve().parent.parent
        self.assertEqual(check.run(root).errors, [])


if __name__ == "__main__":
    unittest.main()
