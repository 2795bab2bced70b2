#!/usr/bin/env bash
# Installs what is missing, builds the gateway and starts it. The gateway
# keeps its files (.env, logs/, media/, wa.db) in its working folder:
# $QUELBA_HOME, by default ./run in the repository.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target RezavaRevizUvu
HOME_DIR="${QUELBA_HOME:-$ROOT/run}"
mkdir -p "$HOME_DIR"
cd "$HOME_DIR"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: starting under a virtual X server (xvfb-run)." >&2
  exec xvfb-run -a "$BUILD_DIR/app/RezavaRevizUvu"
fi
exec "$BUILD_DIR/app/RezavaRevizUvu"
