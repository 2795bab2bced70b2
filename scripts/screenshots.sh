#!/usr/bin/env bash
# Renders the windows under Xvfb into docs/.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
cmake --build "$BUILD_DIR" -j2 --target quelba_screenshots
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "$BUILD_DIR/tools/screenshots/quelba_screenshots" "$ROOT/docs"
ls -l "$ROOT/docs"/*.png
