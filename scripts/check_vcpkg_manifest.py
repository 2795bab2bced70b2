#!/usr/bin/env python3
"""Checks that the Windows dependency list matches the Linux one.

The Linux build takes its libraries from the Debian packages that
scripts/install-deps.sh installs; the Windows build takes them from vcpkg,
listed in vcpkg.json (plus our own ports in cmake/vcpkg-ports). This script
fails when the two lists drift apart or a file is malformed:

- vcpkg.json and every overlay port's vcpkg.json are valid JSON of the
  expected shape; the manifest's version is the project's version and its
  builtin-baseline is a full commit id;
- every package of install-deps.sh has its vcpkg port(s) in the manifest, or
  is listed below as Linux-only with a reason;
- every port in the manifest is there for some package of install-deps.sh;
- each overlay port's portfile fetches the release of its version pinned by
  content: a git commit id (the one recorded below for that release) or an
  archive's SHA512; never a placeholder;
- the libraries whose API the code follows closely (PINNED_UPSTREAM) are
  built on Windows at the upstream version Debian ships: vcpkg.json
  overrides their ports to exactly that version, and where dpkg knows the
  installed package, its version must agree with the table;
- no CMake file reaches a dependency through a Debian path or pkg-config
  alone (pkg-config may only give hints inside cmake/Find*.cmake).

Offline and quick; exit status 1 with one line per problem.
Usage: check_vcpkg_manifest.py [REPOSITORY_ROOT]
"""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

# Debian package -> the vcpkg ports that provide the same on Windows.
DEBIAN_TO_VCPKG = {
    "qt6-base-dev": ["qtbase"],
    "qt6-base-dev-tools": ["qtbase"],  # moc, rcc and uic come with qtbase
    "libqrencode-dev": ["libqrencode"],
    "libmariadb-dev": ["libmariadb"],
    "libsqlite3-dev": ["sqlite3"],
    "libboost-dev": ["boost-asio", "boost-beast"],  # the parts of Boost we use
    "libssl-dev": ["openssl"],
    "libcurl4-openssl-dev": ["curl"],
    "libprotobuf-dev": ["protobuf"],
    "protobuf-compiler": ["protobuf"],  # the port builds protoc as well
    "libsignal-protocol-c-dev": ["libsignal-protocol-c"],  # our overlay port
    "zlib1g-dev": ["zlib"],
    "nlohmann-json3-dev": ["nlohmann-json"],
    "libfmt-dev": ["fmt"],
    "libcli11-dev": ["cli11"],
    "libgtest-dev": ["gtest"],
    "libgmock-dev": ["gtest"],  # GoogleMock ships in the gtest port
    "libbenchmark-dev": ["benchmark"],
}

# Packages of install-deps.sh that have no vcpkg counterpart, and why.
LINUX_ONLY = {
    "build-essential": "compiler and make; on Windows Visual Studio 2022",
    "cmake": "build tool; Visual Studio 2022 ships CMake",
    "pkg-config": "only search hints in our Find modules; not needed on Windows",
    "git": "tool; vcpkg itself needs git on Windows, installed beside it",
    "ca-certificates": "trusted roots for TLS; Windows has its own certificate store",
    "ccache": "compiler cache for the Linux builds",
    "python3": "runs this check in the Linux test run",
    "g++-mingw-w64-x86-64-posix": "compiles the *_windows.cpp sources against Windows headers in the Linux tests",
    "libgl-dev": "OpenGL headers that Qt's Linux build requires",
    "libxkbcommon-dev": "keyboard handling of Qt on X11 and Wayland",
    "mariadb-server": "test database that the Linux test run starts",
    "mariadb-client": "command-line client used by the test scripts",
    "xvfb": "X server for the GUI tests and screenshots",
    "xauth": "X authority for xvfb-run",
    "x11-utils": "X tools used while taking screenshots",
    "imagemagick": "converts the screenshots in docs/",
    "fonts-dejavu-core": "fonts for offscreen rendering of the windows",
    "zbar-tools": "reads the QR images in the GUI tests",
    "clang": "builds the Linux test run's tree: sanitizers on every test, and the libFuzzer targets",
    "libclang-rt-14-dev": "clang's fuzzer and sanitizer runtimes for that tree",
    "lld": "links that tree (much faster than ld)",
    "ninja-build": "build tool of that tree",
    "clang-tidy": "static analysis of the tree (scripts/tidy.sh), a developer tool",
}

# Upstream versions of the Debian 12 (bookworm) packages of install-deps.sh
# whose API the code follows closely: fmt and Protocol Buffers changed their
# APIs in later releases (fmt 10/11, protobuf 4+ with abseil), and vcpkg's
# baseline has those later ones. vcpkg.json must override each package's
# port(s) to exactly this version, so Windows builds what the Linux tests
# compile. When Debian moves (dpkg-query then disagrees), change both.
PINNED_UPSTREAM = {
    "libfmt-dev": "9.1.0",
    "libprotobuf-dev": "3.21.12",
    "protobuf-compiler": "3.21.12",
}

# Overlay ports fetched with vcpkg_from_git: the commit of each release tag,
# so that the portfile's REF is checked against the release its vcpkg.json
# names. libsignal-protocol-c v2.3.3 is 3a83a4f4 (Debian's 2.3.3 source is
# that commit's tree).
RELEASE_COMMITS = {
    ("libsignal-protocol-c", "2.3.3"): "3a83a4f4ed2302ff6e68ab569c88793b50c22d28",
}

# Helper ports that overlay ports may depend on; they stand for no package.
VCPKG_HELPER_PORTS = {"vcpkg-cmake", "vcpkg-cmake-config", "vcpkg-cmake-get-vars"}

SHA512_RE = re.compile(r"^[0-9a-f]{128}$")
BASELINE_RE = re.compile(r"^[0-9a-f]{40}$")
COMMIT_RE = BASELINE_RE
# Folders of build trees and of other people's code that are not ours to check.
SKIP_DIRS = {"build", ".git", "vcpkg_installed", "node_modules"}


class Report:
    def __init__(self):
        self.errors = []
        self.notices = []

    def error(self, text):
        self.errors.append(text)

    def notice(self, text):
        self.notices.append(text)


def debian_packages(install_deps_text):
    """The words of the PACKAGES=( ... ) array of install-deps.sh."""
    m = re.search(r"^PACKAGES=\((.*?)^\)", install_deps_text, re.S | re.M)
    if not m:
        return None
    words = []
    for line in m.group(1).splitlines():
        words.extend(line.split("#", 1)[0].split())
    return words


def load_json(path, report):
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        report.error(f"{path}: missing")
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        report.error(f"{path}: not valid JSON: {e}")
    return None


def dependency_names(deps, where, report):
    """Port names of a vcpkg "dependencies" array (strings or objects)."""
    names = []
    if not isinstance(deps, list):
        report.error(f"{where}: \"dependencies\" must be an array")
        return names
    for d in deps:
        if isinstance(d, str) and d:
            names.append(d)
        elif isinstance(d, dict) and isinstance(d.get("name"), str) and d["name"]:
            names.append(d["name"])
        else:
            report.error(f"{where}: dependency {d!r} is neither a port name nor an object with \"name\"")
    return names


def project_version(root):
    text = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    m = re.search(r"project\s*\([^)]*\bVERSION\s+([0-9][0-9.]*)", text)
    return m.group(1) if m else None


def check_manifest(root, report):
    """Checks vcpkg.json; returns the set of ports it lists (features included)."""
    path = root / "vcpkg.json"
    manifest = load_json(path, report)
    if not isinstance(manifest, dict):
        if manifest is not None:
            report.error(f"{path}: must hold a JSON object")
        return set()
    if not re.fullmatch(r"[a-z0-9]+(-[a-z0-9]+)*", str(manifest.get("name", ""))):
        report.error(f"{path}: \"name\" must be a lowercase vcpkg package name")
    version = project_version(root)
    if manifest.get("version") != version:
        report.error(f"{path}: \"version\" is {manifest.get('version')!r}, "
                     f"the project's version in CMakeLists.txt is {version!r}")
    baseline = manifest.get("builtin-baseline")
    if not isinstance(baseline, str) or not BASELINE_RE.match(baseline):
        report.error(f"{path}: \"builtin-baseline\" must be a 40-digit lowercase commit id of vcpkg")
    ports = set(dependency_names(manifest.get("dependencies", []), str(path), report))
    features = manifest.get("features", {})
    if not isinstance(features, dict):
        report.error(f"{path}: \"features\" must be an object")
        features = {}
    for fname, feature in features.items():
        where = f"{path}: feature {fname!r}"
        if not isinstance(feature, dict) or not isinstance(feature.get("description"), str):
            report.error(f"{where}: must be an object with a \"description\"")
            continue
        ports |= set(dependency_names(feature.get("dependencies", []), where, report))
    return ports


def check_overlay_ports(root, report):
    """Checks cmake/vcpkg-ports/*; returns the names of the overlay ports."""
    names = set()
    ports_dir = root / "cmake" / "vcpkg-ports"
    if not ports_dir.is_dir():
        return names
    for port_dir in sorted(p for p in ports_dir.iterdir() if p.is_dir()):
        manifest_path = port_dir / "vcpkg.json"
        port = load_json(manifest_path, report)
        if not isinstance(port, dict):
            if port is not None:
                report.error(f"{manifest_path}: must hold a JSON object")
            continue
        names.add(port_dir.name)
        if port.get("name") != port_dir.name:
            report.error(f"{manifest_path}: \"name\" is {port.get('name')!r}, the folder is {port_dir.name!r}")
        version = port.get("version") or port.get("version-string") or port.get("version-semver")
        if not isinstance(version, str) or not version:
            report.error(f"{manifest_path}: no \"version\"")
        for dep in dependency_names(port.get("dependencies", []), str(manifest_path), report):
            if dep not in VCPKG_HELPER_PORTS:
                report.error(f"{manifest_path}: depends on {dep!r}; list it in the root vcpkg.json "
                             "or in VCPKG_HELPER_PORTS of this script")

        portfile = port_dir / "portfile.cmake"
        if not portfile.is_file():
            report.error(f"{portfile}: missing")
            continue
        text = "\n".join(line.split("#", 1)[0] for line in portfile.read_text(encoding="utf-8").splitlines())
        check_portfile_pin(portfile, port_dir.name, version, text, report)
    return names


def cmake_value(text, word):
    """The argument after WORD in a CMake call, through one set() variable."""
    m = re.search(r"\b" + word + r"\s+([^\s)]+)", text)
    value = m.group(1) if m else None
    if value and value.startswith("${") and value.endswith("}"):
        var = re.search(r"set\(\s*" + re.escape(value[2:-1]) + r"\s+(\S+?)\s*\)", text)
        value = var.group(1) if var else None
    return value


def check_portfile_pin(portfile, port, version, text, report):
    """The portfile fetches the release VERSION, pinned by content."""
    if not isinstance(version, str) or not version:
        return
    ref = cmake_value(text, "REF")
    if re.search(r"\bvcpkg_from_git\s*\(", text):
        expected = RELEASE_COMMITS.get((port, version))
        if not cmake_value(text, "URL"):
            report.error(f"{portfile}: vcpkg_from_git without a URL")
        if not ref or not COMMIT_RE.match(ref):
            report.error(f"{portfile}: REF {ref!r} must be a full 40-digit commit id "
                         "(a tag or branch can move)")
        elif expected is None:
            report.error(f"{portfile}: no commit recorded for {port} {version}: add the release "
                         "tag's commit to RELEASE_COMMITS of this script")
        elif ref != expected:
            report.error(f"{portfile}: REF {ref} is not the commit of release {version} ({expected})")
        return
    if not ref or ref.lstrip("v") != version:
        report.error(f"{portfile}: REF {ref!r} is not the release {version}")
    sha = cmake_value(text, "SHA512")
    if sha == "0":
        report.error(f"{portfile}: SHA512 is the placeholder 0: pin the archive by its real "
                     "hash, or fetch the release commit with vcpkg_from_git")
    elif not sha or not SHA512_RE.match(sha):
        report.error(f"{portfile}: SHA512 must be 128 lowercase hex digits")


def upstream_version(debian_version):
    """The upstream part of a Debian version: 1:3.21.12-3+deb12u1 -> 3.21.12,
    9.1.0+ds1-2 -> 9.1.0."""
    v = debian_version.split(":", 1)[-1]
    if "-" in v:
        v = v.rsplit("-", 1)[0]
    return re.split(r"[+~]", v, 1)[0]


def dpkg_version(package):
    """The installed version of PACKAGE according to dpkg, or None where
    dpkg is missing or the package is not installed."""
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Status}\t${Version}", package],
                             capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    status, _, version = out.stdout.partition("\t")
    if out.returncode != 0 or "install ok installed" not in status or not version:
        return None
    return version


def check_overrides(root, packages, report, installed_version):
    """vcpkg.json overrides the ports of PINNED_UPSTREAM to Debian's versions."""
    manifest_path = root / "vcpkg.json"
    try:
        manifest = json.loads(manifest_path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return  # reported by check_manifest
    if not isinstance(manifest, dict):
        return
    overrides = manifest.get("overrides", [])
    if not isinstance(overrides, list):
        report.error(f"{manifest_path}: \"overrides\" must be an array")
        overrides = []
    given = {}
    for o in overrides:
        if not isinstance(o, dict) or not isinstance(o.get("name"), str):
            report.error(f"{manifest_path}: override {o!r} is not an object with \"name\"")
            continue
        if not isinstance(o.get("version"), str) or set(o) - {"name", "version", "port-version"}:
            report.error(f"{manifest_path}: override of {o['name']!r} must give \"version\" "
                         "(and at most \"port-version\"), nothing else")
            continue
        if o["name"] in given:
            report.error(f"{manifest_path}: {o['name']!r} is overridden twice")
        given[o["name"]] = o["version"]

    wanted = {}  # port -> (version, the Debian package it comes from)
    for pkg in packages:
        if pkg not in PINNED_UPSTREAM:
            continue
        version = PINNED_UPSTREAM[pkg]
        installed = installed_version(pkg)
        if installed is not None and upstream_version(installed) != version:
            report.error(f"{pkg} is installed at {installed}, but this script pins upstream "
                         f"{version}: update PINNED_UPSTREAM and vcpkg.json's overrides together")
        for port in DEBIAN_TO_VCPKG.get(pkg, []):
            if port in wanted and wanted[port][0] != version:
                report.error(f"port {port!r} is pinned to both {wanted[port][0]} ({wanted[port][1]}) "
                             f"and {version} ({pkg})")
            wanted.setdefault(port, (version, pkg))
    for port, (version, pkg) in sorted(wanted.items()):
        if port not in given:
            report.error(f"{manifest_path}: no override of {port!r}: Linux builds against {pkg} "
                         f"{version}; add {{\"name\": \"{port}\", \"version\": \"{version}\"}}")
        elif given[port] != version:
            report.error(f"{manifest_path}: override of {port!r} is {given[port]}, but Linux builds "
                         f"against {pkg} {version}")
    for port in sorted(set(given) - set(wanted)):
        report.error(f"{manifest_path}: override of {port!r} stands for no pinned package of "
                     "install-deps.sh (PINNED_UPSTREAM)")


def check_mapping(packages, manifest_ports, report):
    for pkg in packages:
        mapped = pkg in DEBIAN_TO_VCPKG
        linux_only = pkg in LINUX_ONLY
        if mapped and linux_only:
            report.error(f"{pkg}: listed both with vcpkg ports and as Linux-only in this script")
        elif not mapped and not linux_only:
            report.error(f"install-deps.sh installs {pkg}, which has no vcpkg counterpart: add its "
                         "port to vcpkg.json and DEBIAN_TO_VCPKG, or list it in LINUX_ONLY with the reason")
        elif mapped:
            for port in DEBIAN_TO_VCPKG[pkg]:
                if port not in manifest_ports:
                    report.error(f"install-deps.sh installs {pkg}, whose vcpkg port {port!r} vcpkg.json does not list")
    wanted = {port for pkg in packages for port in DEBIAN_TO_VCPKG.get(pkg, [])}
    for port in sorted(manifest_ports - wanted):
        report.error(f"vcpkg.json lists {port!r}, which stands for no package of install-deps.sh")


def cmake_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                yield Path(folder) / name


def check_cmake(root, report):
    debian_path = re.compile(r"/usr/(include|lib|share)\b|x86_64-linux-gnu")
    for path in cmake_files(root):
        rel = path.relative_to(root)
        if rel.parts[0] == "cmake" and rel.parts[1:2] == ("vcpkg-ports",):
            continue
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            code = line.split("#", 1)[0]
            if debian_path.search(code):
                report.error(f"{rel}:{n}: Debian path; find the dependency through find_package")
            is_find_module = rel.parts[0] == "cmake" and path.name.startswith("Find")
            if re.search(r"\bpkg_(check|search)_module", code) and not is_find_module:
                report.error(f"{rel}:{n}: pkg-config lookup outside cmake/Find*.cmake; Windows has "
                             "no pkg-config: use find_package with a Find module")


def check_icon(root, report):
    """The installer and the executable need a real .ico."""
    path = root / "app" / "resources" / "favicon.ico"
    data = path.read_bytes() if path.is_file() else b""
    if len(data) < 6 or data[:4] != b"\x00\x00\x01\x00" or int.from_bytes(data[4:6], "little") == 0:
        report.error(f"{path}: not an icon file (ICO header with at least one image)")


def run(root, installed_version=None):
    """INSTALLED_VERSION(package) gives a Debian package's installed version
    or None (default: ask dpkg)."""
    report = Report()
    install_deps = root / "scripts" / "install-deps.sh"
    packages = debian_packages(install_deps.read_text(encoding="utf-8")) if install_deps.is_file() else None
    if not packages:
        report.error(f"{install_deps}: no PACKAGES=( ... ) list found")
        packages = []
    manifest_ports = check_manifest(root, report)
    overlay = check_overlay_ports(root, report)
    for port in sorted(overlay - manifest_ports):
        report.error(f"cmake/vcpkg-ports/{port}: overlay port that vcpkg.json does not use")
    check_mapping(packages, manifest_ports, report)
    check_overrides(root, packages, report, installed_version or dpkg_version)
    check_cmake(root, report)
    check_icon(root, report)
    return report


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    report = run(root)
    for line in report.notices:
        print(f"notice: {line}")
    for line in report.errors:
        print(f"error: {line}", file=sys.stderr)
    if report.errors:
        print(f"vcpkg manifest check: {len(report.errors)} problem(s)", file=sys.stderr)
        return 1
    print("vcpkg manifest check: vcpkg.json, overlay ports and install-deps.sh agree")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
