#!/usr/bin/env python3
"""Tests of check_portability.py on small source files in a temp dir.

Run: python3 -m unittest discover -s scripts -p '*_test.py'
"""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_portability as check  # noqa: E402

LEAN = "#define NOMINMAX\n#define WIN32_LEAN_AND_MEAN\n"

# (file name, contents, text expected in a finding, or None for no finding)
CASES = [
    ("util/clock.cpp", "void f() { std::tm t; localtime_r(&now, &t); }\n",
     "util/clock.cpp:1: localtime_r does not exist on Windows"),
    ("util/clock.cpp", "#ifdef _WIN32\n  localtime_s(&t, &now);\n#else\n  localtime_r(&now, &t);\n#endif\n",
     None),
    ("util/env.cpp", "  ::setenv(\"A\", \"b\", 1);\n", "setenv does not exist on Windows"),
    ("util/env.cpp", "  cfg.setenv_flag(x);  obj.fork(2);\n", None),
    ("util/pid.cpp", "#include <unistd.h>\n", "util/pid.cpp:1: POSIX-only header"),
    ("util/pid.cpp", "#include <sys/wait.h>\n", "POSIX-only header"),
    ("app/platform/pid_posix.cpp", "#include <unistd.h>\nint p = ::getpid();\n", None),
    ("app/platform/proc_linux.cpp", "#include <sys/wait.h>\n", None),
    ("app/window.cpp", LEAN + "#include <windows.h>\n", "app/window.cpp:3: <windows.h> outside a *_windows.cpp"),
    ("app/platform/x_windows.cpp", "#include <windows.h>\n",
     "<windows.h> before NOMINMAX and WIN32_LEAN_AND_MEAN is defined"),
    ("app/platform/x_windows.cpp", "#define NOMINMAX\n#include <windows.h>\n",
     "<windows.h> before WIN32_LEAN_AND_MEAN is defined"),
    ("app/platform/x_windows.cpp", "#ifndef NOMINMAX\n#define NOMINMAX\n#endif\n"
     "#ifndef WIN32_LEAN_AND_MEAN\n#define WIN32_LEAN_AND_MEAN\n#endif\n#include <windows.h>\n", None),
    ("util/bits.h", "inline int f() __attribute__((pure));\n", "util/bits.h:1: __attribute__ outside a macro"),
    ("util/bits.h", "#define QUELBA_PURE __attribute__((pure))\n", None),
    ("util/bits.h", "int n = __builtin_popcount(x);\n", "GCC builtin without a compiler guard"),
    ("util/bits.h", "#if defined(__GNUC__)\nint n = __builtin_popcount(x);\n#endif\n", None),
    ("util/crypto.cpp", "#pragma GCC diagnostic push\n", "#pragma GCC without a compiler guard"),
    ("util/crypto.cpp", "#if defined(_MSC_VER)\n#pragma warning(push)\n#else\n#pragma GCC diagnostic push\n#endif\n",
     None),
    # A guard that closed no longer covers what follows.
    ("util/clock.cpp", "#ifdef _WIN32\n#endif\nlocaltime_r(&a, &b);\n", "util/clock.cpp:3: localtime_r"),
    ("util/note.cpp", "// localtime_r(&a, &b) is not used here\n", None),
    ("tests/util/clock_test.cpp", "#include <unistd.h>\n", None),
    ("build/gen/x.cpp", "#include <unistd.h>\n", None),
]


class CheckPortabilityTest(unittest.TestCase):
    def test_cases(self):
        for name, text, expected in CASES:
            with self.subTest(f"{name}: {text!r}"):
                with tempfile.TemporaryDirectory() as tmp:
                    root = Path(tmp)
                    (root / name).parent.mkdir(parents=True, exist_ok=True)
                    (root / name).write_text(text, encoding="utf-8")
                    findings = check.run(root)
                    if expected is None:
                        self.assertEqual(findings, [])
                    else:
                        self.assertTrue(any(expected in f for f in findings), f"{expected!r} not in {findings}")

    def test_repository_itself_passes(self):
        root = Path(__file__).resolve().parent.parent
        self.assertEqual(check.run(root), [])


if __name__ == "__main__":
    unittest.main()
