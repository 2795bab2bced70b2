#!/usr/bin/env bash
# Renders the windows under Xvfb into docs/. The main window is shown after
# a real relay against wasim and a private MariaDB (started and stopped
# here, as for the tests).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
cmake --build "$BUILD_DIR" -j2 --target quelba_screenshots
work="$(mktemp -d)"
cleanup() {
  if [ -n "${QUELBA_DB_STOP:-}" ]; then bash "$QUELBA_DB_STOP" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# Sets QUELBA_TEST_DB_* and QUELBA_DB_STOP.
source "$ROOT/scripts/mariadb-test.sh"
start_test_mariadb
cd "$work"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "$BUILD_DIR/tools/screenshots/quelba_screenshots" "$ROOT/docs"
ls -l "$ROOT/docs"/*.png
