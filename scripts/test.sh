#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Starts a private MariaDB for the database tests and stops it at the end.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh

# The Windows build's dependency list (vcpkg.json, cmake/vcpkg-ports) must
# keep up with install-deps.sh; checked offline in well under a second.
python3 scripts/check_vcpkg_manifest.py
# Code that MSVC would reject (POSIX calls, GCC extensions, <windows.h>
# outside the platform files).
python3 scripts/check_portability.py
python3 -m unittest discover -s scripts -p '*_test.py'

BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2

# A short run of every fuzz target (Clang build of its own), so a broken
# harness or a shallow crash is caught; FUZZ_SECONDS=0 skips it.
FUZZ_SECONDS="${FUZZ_SECONDS:-3}"
if [ "$FUZZ_SECONDS" != "0" ]; then
  FUZZ_BUILD_DIR="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}" bash scripts/fuzz.sh "$FUZZ_SECONDS"
fi

cleanup() {
  if [ -n "${QUELBA_DB_STOP:-}" ]; then bash "$QUELBA_DB_STOP" || true; fi
}
trap cleanup EXIT

if [ -f scripts/mariadb-test.sh ]; then
  # Sets QUELBA_TEST_DB_* and QUELBA_DB_STOP.
  source scripts/mariadb-test.sh
  start_test_mariadb
fi

cd "$BUILD_DIR"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j2 --timeout 600
