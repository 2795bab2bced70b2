#!/usr/bin/env bash
# Builds and runs every benchmark. Each benchmark prints its figures and,
# where it has a baseline measured in the same run, the ratio to it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQUELBA_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j2
status=0
for b in $(find "$BUILD_DIR/bench" -type f -name 'bench_*' -perm -u+x | sort); do
  echo "== $(basename "$b")"
  "$b" "$@" || status=1
done
exit $status
