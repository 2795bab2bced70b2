#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with Clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for SECONDS (default 60) on a
# copy of its seed corpus. Prints one line per target with its executions
# per second; exits non-zero when a target finds a crash, a leak or a
# time-out (the input is kept in $BUILD/fuzz-artifacts/<target>/).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# FUZZ_BUILD_DIR picks the build folder (default build-fuzz). A folder that is
# already configured with QUELBA_FUZZ=ON (scripts/test.sh's tree, which also
# holds the tests) is used as it is; any other is configured for the fuzz
# targets alone.
set -euo pipefail
cd "$(dirname "$0")/.."

SECS="${1:-60}"
shift || true
BUILD="${FUZZ_BUILD_DIR:-build-fuzz}"

if ! command -v clang++ >/dev/null 2>&1; then
  bash scripts/install-deps.sh
fi

if ! grep -qs '^QUELBA_FUZZ:BOOL=ON$' "$BUILD/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUELBA_FUZZ=ON -DQUELBA_BUILD_TESTS=OFF -DQUELBA_BUILD_BENCH=OFF -DQUELBA_BUILD_APP=OFF >/dev/null
fi
cmake --build "$BUILD" -j2 --target fuzz_all

if [ "$#" -gt 0 ]; then
  TARGETS=("$@")
else
  TARGETS=()
  for src in tests/fuzz/fuzz_*.cpp; do
    TARGETS+=("$(basename "$src" .cpp)")
  done
fi

failed=0
for t in "${TARGETS[@]}"; do
  work="$(mktemp -d)"
  artifacts="$BUILD/fuzz-artifacts/$t"
  mkdir -p "$artifacts"
  cp -r "tests/fuzz/corpus/$t/." "$work/" 2>/dev/null || true
  log="$BUILD/fuzz-$t.log"
  set +e
  "$BUILD/tests/fuzz/$t" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" >"$log" 2>&1
  rc=$?
  set -e
  rm -rf "$work"
  execs="$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')"
  rate="$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}')"
  if [ "$rc" -ne 0 ]; then
    failed=1
    echo "fuzz $t: FAILED (exit $rc) after ${execs:-?} runs; see $log and $artifacts"
    grep -m5 -E 'ERROR|SUMMARY|runtime error' "$log" || true
  else
    echo "fuzz $t: ${execs:-?} runs in ${SECS}s, ${rate:-?} exec/s, no finding"
  fi
done
exit "$failed"
