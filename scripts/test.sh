#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Starts a private MariaDB for the database tests and stops it at the end.
#
# Two ways to build, chosen by QUELBA_TEST_TREE:
# - "sanitize" (the default, and what CI runs): one Clang tree with
#   AddressSanitizer and UndefinedBehaviorSanitizer (every finding fatal) and
#   libFuzzer's coverage instrumentation, holding everything including the
#   fuzz targets, so the whole suite runs under the sanitizers and the
#   project is compiled once.
# - "gcc": a GCC tree for the gateway, the tools, the benchmarks and every
#   test, and a Clang tree of its own for a short run of the fuzz targets.
# Each phase prints its time at the end.
#
# BUILD_DIR picks the build folder (default build, or build-sanitize);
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

TREE="${QUELBA_TEST_TREE:-sanitize}"
export QT_QPA_PLATFORM=offscreen
if [ "$TREE" = "sanitize" ]; then
  # Line tables are all the sanitizers' reports need, and -O1 is what
  # AddressSanitizer is made for; the test programs themselves, most of the
  # code to compile, take -O0 (QUELBA_TEST_COMPILE_OPTIONS). lld links the
  # large test programs in a fraction of ld's time.
  BUILD_DIR="${BUILD_DIR:-$ROOT/build-sanitize}"
  FUZZ_BUILD_DIR="$BUILD_DIR"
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
  cmake --build "$BUILD_DIR" -j2
  phase_done "build (one tree, sanitizers)"
else
  BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
  FUZZ_BUILD_DIR="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  phase_done "configure"
  cmake --build "$BUILD_DIR" -j2
  phase_done "build (GCC)"
fi

# New code is held to the static checks: clang-tidy over the sources changed
# since the commit recorded in .ci/tidy-base, at which the whole tree was
# last tidy-clean. The clang-analyzer checks are left out here (they take
# minutes a source); scripts/tidy.sh runs them on a branch. A finding fails
# the run.
tidy_changed() {
  local base
  if [ ! -f .ci/tidy-base ] || ! git rev-parse --git-dir >/dev/null 2>&1; then
    echo "tidy: no .ci/tidy-base or no git history; no source checked"
    return 0
  fi
  base="$(tr -d '[:space:]' <.ci/tidy-base)"
  if ! git cat-file -e "$base^{commit}" 2>/dev/null && \
     [ "$(git rev-parse --is-shallow-repository)" = "true" ]; then
    git fetch --quiet --unshallow 2>/dev/null || true
  fi
  if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
    if [ "$(git rev-parse --is-shallow-repository)" = "true" ]; then
      echo "tidy: the base commit $base is not in this shallow clone; no source checked"
      return 0
    fi
    # A rebase gives the recorded commit a new name; the commit that wrote
    # .ci/tidy-base follows it and changes no source.
    base="$(git log -1 --format=%H -- .ci/tidy-base)"
    [ -n "$base" ] || { echo "tidy: .ci/tidy-base is not committed; no source checked"; return 0; }
    echo "tidy: the recorded base is not in the history; checking since $base, which recorded it"
  fi
  BUILD_DIR="$BUILD_DIR" TIDY_ANALYZER=0 bash scripts/tidy.sh --since "$base"
}
tidy_changed
phase_done "tidy (sources changed since base)"

FUZZ_SECONDS="${FUZZ_SECONDS:-3}"
if [ "$FUZZ_SECONDS" != "0" ]; then
  FUZZ_BUILD_DIR="$FUZZ_BUILD_DIR" bash scripts/fuzz.sh "$FUZZ_SECONDS"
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
phase_done "tests (ctest, $TREE tree)"
