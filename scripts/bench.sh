#!/usr/bin/env bash
# Builds and runs every benchmark. Each benchmark prints its figures and,
# where it has a baseline measured in the same run, the ratio to it.
# The gateway's benchmark (bench_app) needs MariaDB: a private server is
# started as for the tests and stopped at the end. IDLE_SECONDS (default
# 60) sets how long bench_app measures the idle gateway.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQUELBA_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j2

cleanup() {
  if [ -n "${QUELBA_DB_STOP:-}" ]; then bash "$QUELBA_DB_STOP" || true; fi
}
trap cleanup EXIT
# Sets QUELBA_TEST_DB_* and QUELBA_DB_STOP.
source scripts/mariadb-test.sh
start_test_mariadb

status=0
for b in $(find "$BUILD_DIR/bench" -type f -name 'bench_*' -perm -u+x | sort); do
  echo "== $(basename "$b")"
  if [ "$(basename "$b")" = bench_app ]; then
    QT_QPA_PLATFORM=offscreen "$b" --idle-seconds "${IDLE_SECONDS:-60}" || status=1
  else
    "$b" "$@" || status=1
  fi
done
exit $status
