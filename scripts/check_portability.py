#!/usr/bin/env python3
"""Finds code that the Windows build (MSVC) would reject, without MSVC.

Rules, for the C++ sources outside tests/, bench/ and build folders:

- POSIX-only headers and calls appear only in platform files (*_posix.cpp,
  *_linux.cpp) or in a branch of #if/#ifdef on _WIN32 / _MSC_VER;
- <windows.h> and other Windows headers appear only in *_windows.cpp (or in
  such a branch), after NOMINMAX and WIN32_LEAN_AND_MEAN are defined;
- no __attribute__ except in a #define, no __builtin_ and no
  "#pragma GCC" outside a compiler-guarded branch.

Offline and quick; exit status 1 with one line per finding.
Usage: check_portability.py [REPOSITORY_ROOT]
"""

import os
import re
import sys
from pathlib import Path

SKIP_DIRS = {".git", "tests", "bench", "node_modules", "vcpkg_installed"}
SOURCE_SUFFIXES = {".cpp", ".cc", ".h", ".hpp"}

POSIX_HEADERS = re.compile(
    r"#\s*include\s*<(unistd\.h|pthread\.h|dirent\.h|dlfcn\.h|poll\.h|termios\.h|"
    r"sys/(wait|socket|mman|time|select|ioctl|resource|uio|un|utsname)\.h|netinet/[^>]*|arpa/[^>]*|netdb\.h)>")
POSIX_CALLS = re.compile(
    r"(?<![\w.>:])(?:::)?(localtime_r|gmtime_r|setenv|unsetenv|popen|pclose|getpid|getppid|fork|"
    r"execvp?|waitpid|strcasecmp|strncasecmp|usleep|nanosleep|fsync|realpath|mkstemp)\s*\(")
WINDOWS_HEADERS = re.compile(
    r"#\s*include\s*<(windows\.h|winsock2?\.h|ws2tcpip\.h|wincrypt\.h|tlhelp32\.h|shlobj\.h|psapi\.h)>",
    re.I)
GUARD_MACROS = re.compile(r"\b(_WIN32|_WIN64|_MSC_VER|__GNUC__|__clang__|__linux__|__APPLE__|__unix__)\b")


def is_platform_file(path, *kinds):
    return any(path.stem.endswith("_" + k) for k in kinds)


def strip_comment(line):
    # Line comments and one-line block comments; strings are rare enough here.
    line = re.sub(r"/\*.*?\*/", "", line)
    return line.split("//", 1)[0]


def check_file(path, rel, findings):
    posix_ok = is_platform_file(path, "posix", "linux")
    windows_ok = is_platform_file(path, "windows")
    guards = []  # one flag per open #if: does it test the platform or compiler?
    defined = set()
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except UnicodeDecodeError:
        findings.append(f"{rel}: not UTF-8 (MSVC reads sources as UTF-8 with /utf-8)")
        return
    for n, raw in enumerate(lines, 1):
        line = strip_comment(raw)
        directive = re.match(r"\s*#\s*(\w+)(.*)", line)
        if directive:
            word, rest = directive.group(1), directive.group(2)
            if word in ("if", "ifdef", "ifndef"):
                guards.append(bool(GUARD_MACROS.search(rest)))
            elif word == "endif" and guards:
                guards.pop()
            elif word == "define":
                name = rest.split()[0] if rest.split() else ""
                defined.add(name.split("(")[0])
        guarded = any(guards)
        where = f"{rel}:{n}"

        if not posix_ok and not guarded:
            if POSIX_HEADERS.search(line):
                findings.append(f"{where}: POSIX-only header outside a *_posix.cpp/*_linux.cpp file")
            m = POSIX_CALLS.search(line)
            if m and not directive:
                findings.append(f"{where}: {m.group(1)} does not exist on Windows; "
                                "move it to a platform file or guard it with _WIN32")
        m = WINDOWS_HEADERS.search(line)
        if m:
            if not windows_ok and not guarded:
                findings.append(f"{where}: <{m.group(1)}> outside a *_windows.cpp file")
            if m.group(1).lower() == "windows.h":
                missing = [d for d in ("NOMINMAX", "WIN32_LEAN_AND_MEAN") if d not in defined]
                if missing:
                    findings.append(f"{where}: <windows.h> before {' and '.join(missing)} is defined")
        if "__attribute__" in line and not (directive and directive.group(1) == "define"):
            findings.append(f"{where}: __attribute__ outside a macro (MSVC has none)")
        if not guarded:
            if "__builtin_" in line:
                findings.append(f"{where}: GCC builtin without a compiler guard")
            if re.match(r"\s*#\s*pragma\s+GCC\b", line):
                findings.append(f"{where}: #pragma GCC without a compiler guard (MSVC warns C4068)")


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            path = Path(folder) / name
            if path.suffix in SOURCE_SUFFIXES:
                yield path


def run(root):
    findings = []
    for path in source_files(root):
        check_file(path, path.relative_to(root), findings)
    return findings


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    findings = run(root)
    for line in findings:
        print(f"error: {line}", file=sys.stderr)
    if findings:
        print(f"portability check: {len(findings)} problem(s)", file=sys.stderr)
        return 1
    print("portability check: no POSIX-only or GCC-only code outside platform files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
