#!/usr/bin/env bash
# Static analysis: clang-tidy with the checks of .clang-tidy over the
# project's own sources, from the build's compile_commands.json. Generated
# code (protobuf, Qt's moc) and the libraries' headers are left out; a
# header of ours is checked through the sources that include it.
#
#   scripts/tidy.sh               every source file (long: tens of minutes
#                                 on two cores)
#   scripts/tidy.sh --since REF   the sources this branch changed since it
#                                 left REF (a changed header brings the
#                                 source of the same name)
#   scripts/tidy.sh FILE...       the given sources
#
# Prints each finding once and exits 1 when there is one. BUILD_DIR (default
# build) is configured when it has no compile_commands.json, and the
# generated protobuf headers are built; TIDY_JOBS (default 2) tidy processes
# run at once. TIDY_ANALYZER=0 leaves out the clang-analyzer checks, which
# take four fifths of the time.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
JOBS="${TIDY_JOBS:-2}"
EXTRA_CHECKS=()
if [ "${TIDY_ANALYZER:-1}" = "0" ]; then EXTRA_CHECKS=(--checks=-clang-analyzer-*); fi
TIDY="$(command -v clang-tidy || command -v clang-tidy-14 || true)"
if [ -z "$TIDY" ]; then
  echo "clang-tidy is missing: run scripts/install-deps.sh" >&2
  exit 2
fi

if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# The sources include the generated protobuf headers.
cmake --build "$BUILD_DIR" --target quelba_proto quelba_store_records -j"$JOBS" >/dev/null
# And those of single programs (a benchmark's own schema), where Ninja can
# name them.
if [ -f "$BUILD_DIR/build.ninja" ]; then
  PB_HEADERS="$(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\([^ ]*\.pb\.h\): .*/\1/p')"
  # shellcheck disable=SC2086
  [ -z "$PB_HEADERS" ] || ninja -C "$BUILD_DIR" -j"$JOBS" $PB_HEADERS >/dev/null
fi

# Our own folders; everything under the build folder is generated.
OURS="app|appstate|bench|binary|client|socket|store|tests|tools|types|util"
ALL="$(python3 - "$BUILD_DIR/compile_commands.json" "$ROOT" "$OURS" <<'PY'
import json, os, re, sys
db, root, ours = sys.argv[1:4]
pat = re.compile(r"^(%s)/" % ours)
seen = set()
for e in json.load(open(db)):
    f = os.path.relpath(os.path.join(e["directory"], e["file"]), root)
    if pat.match(f) and f not in seen:
        seen.add(f)
        print(f)
PY
)"

if [ "${1:-}" = "--since" ]; then
  [ $# -eq 2 ] || { echo "usage: scripts/tidy.sh --since REF" >&2; exit 2; }
  # What this branch changed since it left REF, committed or not.
  BASE="$(git merge-base "$2" HEAD)"
  CHANGED="$(git diff --name-only --diff-filter=d "$BASE" -- '*.cpp' '*.h')"
  FILES=""
  for f in $CHANGED; do
    stem="${f%.*}"
    FILES+="$(grep -xF -e "$stem.cpp" <<<"$ALL" || true)"$'\n'
  done
  FILES="$(sort -u <<<"$FILES" | sed '/^$/d')"
elif [ $# -gt 0 ]; then
  FILES="$(printf '%s\n' "$@")"
else
  FILES="$ALL"
fi
if [ -z "$FILES" ]; then
  echo "tidy: no source to check"
  exit 0
fi

LOG="$(mktemp)"
trap 'rm -f "$LOG"' EXIT
echo "tidy: $(wc -l <<<"$FILES") sources, $JOBS at once"
# GCC's options that clang does not know are not findings.
xargs -P"$JOBS" -n1 "$TIDY" -p "$BUILD_DIR" --quiet "${EXTRA_CHECKS[@]}" \
  --header-filter="^$ROOT/($OURS)/" \
  --extra-arg=-Wno-unknown-warning-option <<<"$FILES" >"$LOG" 2>/dev/null || true

# A finding in a header shows once per source that includes it. The
# analyser also reports where a path ends inside a library's header (Qt's
# parent-owned objects read as leaks there); only our own files count.
FINDINGS="$(grep -E "^$ROOT/($OURS)/.*:[0-9]+:[0-9]+: (warning|error): " "$LOG" | sort -u || true)"
if [ -n "$FINDINGS" ]; then
  # Each finding with the lines clang-tidy printed under it.
  awk -v ours="^$ROOT/($OURS)/" \
    '/^[^ ].*:[0-9]+:[0-9]+: (warning|error): / { keep = $0 ~ ours && !seen[$0]++ } keep' "$LOG"
  echo "tidy: $(wc -l <<<"$FINDINGS") findings" >&2
  exit 1
fi
echo "tidy: no findings"
