#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Starts a private MariaDB for the database tests and stops it at the end.
#
# One build tree does it all: Clang with AddressSanitizer and
# UndefinedBehaviorSanitizer (every finding fatal) and libFuzzer's coverage
# instrumentation. It holds the gateway, the tools, the benchmarks, every
# test (so the whole suite runs under the sanitizers) and the fuzz targets
# (which get a short run). Each phase prints its time at the end.
#
# BUILD_DIR picks the build folder (default build-sanitize);
# FUZZ_SECONDS the run of each fuzz target (default 3, 0 skips it).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

PHASES=()
phase_start=$SECONDS
run_start=$SECONDS
phase_done() {
  PHASES+=("$(printf '%-34s %5d s' "$1" $((SECONDS - phase_start)))")
  phase_start=$SECONDS
}
report_phases() {
  local rc=$?
  if [ "${#PHASES[@]}" -gt 0 ]; then
    echo "== time per phase =="
    printf '%s\n' "${PHASES[@]}"
    printf '%-34s %5d s\n' "total" $((SECONDS - run_start))
  fi
  if [ -n "${QUELBA_DB_STOP:-}" ]; then bash "$QUELBA_DB_STOP" || true; fi
  return $rc
}
trap report_phases EXIT

bash scripts/install-deps.sh
phase_done "packages (install-deps.sh)"

# The Windows build's dependency list (vcpkg.json, cmake/vcpkg-ports) must
# keep up with install-deps.sh; checked offline in well under a second.
python3 scripts/check_vcpkg_manifest.py
# Code that MSVC would reject (POSIX calls, GCC extensions, <windows.h>
# outside the platform files).
python3 scripts/check_portability.py
python3 -m unittest discover -s scripts -p '*_test.py'
phase_done "script checks"

# Line tables are all the sanitizers' reports need, and -O1 is what
# AddressSanitizer is made for; the test programs themselves, most of the
# code to compile, and the two Boost.Beast files of socket/ take -O0
# (QUELBA_TEST_COMPILE_OPTIONS). lld links the
# large test programs in a fraction of ld's time.
BUILD_DIR="${BUILD_DIR:-$ROOT/build-sanitize}"
FLAGS="-O1 -gline-tables-only -DNDEBUG"
CC=clang CXX=clang++ cmake -G Ninja -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$FLAGS" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
  -DQUELBA_FUZZ=ON -DQUELBA_TEST_COMPILE_OPTIONS=-O0 >/dev/null
phase_done "configure"

# Sanitizer settings of every program the build and the tests start (test
# discovery runs the test programs while building). Leaks are reported;
# tests/sanitizer/lsan.supp lists the ones of system libraries, with reasons.
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen

cmake --build "$BUILD_DIR" -j2
phase_done "build (one tree, sanitizers)"

# A short run of every fuzz target, so a broken harness or a shallow crash
# is caught.
FUZZ_SECONDS="${FUZZ_SECONDS:-3}"
if [ "$FUZZ_SECONDS" != "0" ]; then
  FUZZ_BUILD_DIR="$BUILD_DIR" bash scripts/fuzz.sh "$FUZZ_SECONDS"
  phase_done "fuzz smoke run"
fi

if [ -f scripts/mariadb-test.sh ]; then
  # Sets QUELBA_TEST_DB_* and QUELBA_DB_STOP.
  source scripts/mariadb-test.sh
  start_test_mariadb
  phase_done "start MariaDB"
fi

cd "$BUILD_DIR"
ctest --output-on-failure -j2 --timeout 600
phase_done "tests (ctest, sanitizers on)"
