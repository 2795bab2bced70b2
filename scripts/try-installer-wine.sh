#!/usr/bin/env bash
# Builds the Windows installer from our NSIS template around a stand-in
# program tree and runs it under Wine: a per-user install, its registry
# entries, the Start-menu shortcut's working folder, and an uninstall that
# keeps the gateway's own files. A manual check for Linux machines (the real
# installer is built on Windows, docs/BUILDING-WINDOWS.md); not part of
# scripts/test.sh because Wine is large.
#
# Needs: nsis and wine64 (apt-get install --no-install-recommends nsis wine64)
# and a configured build folder (BUILD_DIR, default build/) for the CPack
# settings. Leaves nothing behind.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
for tool in makensis cpack "$WINE"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
[ -f "$BUILD_DIR/CPackConfig.cmake" ] || { echo "configure $BUILD_DIR first" >&2; exit 2; }

WORK="$(mktemp -d)"
export WINEPREFIX="$WORK/wineprefix" WINEDEBUG=-all
cleanup() {
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The tree `cmake --install` makes on Windows, with stand-ins: any Windows
# program serves as the executable.
stage="$WORK/stage"
mkdir -p "$stage/platforms"
notepad="$(find /usr/lib -path '*x86_64-windows/notepad.exe' | head -n 1)"
cp "$notepad" "$stage/RezavaRevizUvu.exe"
echo stand-in > "$stage/platforms/qwindows.dll"
cp "$ROOT/LICENSE" "$stage/LICENSE"

# Our CPack settings, packing that tree instead of this build's install.
cat > "$WORK/CPackWine.cmake" <<EOF
include("$BUILD_DIR/CPackConfig.cmake")
set(CPACK_INSTALL_CMAKE_PROJECTS "")
set(CPACK_INSTALLED_DIRECTORIES "$stage;.")
set(CPACK_PACKAGE_FILE_NAME "quelba-wine-check")
# Wine without 32-bit support runs 64-bit installers only.
set(CPACK_NSIS_EXECUTABLE_PRE_ARGUMENTS "-DQUELBA_NSIS_TARGET=amd64-unicode")
EOF
cpack --config "$WORK/CPackWine.cmake" -G NSIS -B "$WORK/out" >/dev/null
installer="$WORK/out/quelba-wine-check.exe"

"$WINE" wineboot --init >/dev/null 2>&1
"$WINESERVER" -w

fails=0
pass() { echo "ok: $1"; }
fail() { echo "FAILED: $1" >&2; fails=$((fails + 1)); }
check() { if eval "$2"; then pass "$1"; else fail "$1"; fi; }

user="$WINEPREFIX/drive_c/users/$(id -un)"
inst="$user/AppData/Local/Programs/Quelba"
menu="$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quelba WhatsApp"

# Registry keys as Wine writes them into user.reg, and the install folder as
# Windows names it.
uninstall_key='[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quelba]'
settings_key='[Software\\Quelba\\Quelba]'
inst_win="C:\\users\\$(id -un)\\AppData\\Local\\Programs\\Quelba"

"$WINE" "$installer" /S
"$WINESERVER" -w
check "installed into the user's folder" '[ -f "$inst/RezavaRevizUvu.exe" ] && [ -f "$inst/platforms/qwindows.dll" ] && [ -f "$inst/LICENSE" ]'
check "uninstaller in place" '[ -f "$inst/Uninstall.exe" ]'
check "registered for this user only" 'grep -qF "$uninstall_key" "$WINEPREFIX/user.reg" && ! grep -qF "$uninstall_key" "$WINEPREFIX/system.reg"'
check "Start-menu entries" '[ -f "$menu/Quelba WhatsApp.lnk" ] && [ -f "$menu/Uninstall.lnk" ]'
check "no start at login unless chosen" '[ ! -e "$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/Quelba WhatsApp.lnk" ]'
workdir="$(python3 - "$menu/Quelba WhatsApp.lnk" <<'EOF'
# Prints the working folder of a Windows shortcut (.lnk).
import struct, sys
d = open(sys.argv[1], "rb").read()
flags = struct.unpack_from("<I", d, 20)[0]
off = 76
if flags & 0x1:  # target ID list
    off += 2 + struct.unpack_from("<H", d, off)[0]
if flags & 0x2:  # link info
    off += struct.unpack_from("<I", d, off)[0]
unicode = flags & 0x80
for bit in (0x4, 0x8, 0x10):  # name, relative path, working folder
    if flags & bit:
        n = struct.unpack_from("<H", d, off)[0] * (2 if unicode else 1)
        text = d[off + 2:off + 2 + n].decode("utf-16-le" if unicode else "latin-1")
        off += 2 + n
        if bit == 0x10:
            print(text.rstrip("\0 "))
EOF
)"
check "shortcut starts in the install folder (got '$workdir')" '[ "$workdir" = "$inst_win" ]'

# The gateway's own files, then uninstall.
echo "DIVARADI_USERTERMINAL=x" > "$inst/.env"
echo db > "$inst/wa.db"
mkdir -p "$inst/logs" "$inst/media"
echo line > "$inst/logs/today.log"
"$WINE" "$inst/Uninstall.exe" /S
"$WINESERVER" -w
check "uninstall removes the program" '[ ! -e "$inst/RezavaRevizUvu.exe" ] && [ ! -e "$inst/platforms" ] && [ ! -e "$inst/Uninstall.exe" ]'
check "uninstall keeps .env, wa.db and logs" '[ -f "$inst/.env" ] && [ -f "$inst/wa.db" ] && [ -f "$inst/logs/today.log" ]'
check "uninstall removes the Start-menu entries" '[ ! -e "$menu" ]'
check "uninstall removes the registry entries" '! grep -qF "$uninstall_key" "$WINEPREFIX/user.reg" && ! grep -qF "$settings_key" "$WINEPREFIX/user.reg"'

total=9
echo "$((total - fails)) passed, $fails failed"
[ "$fails" -eq 0 ]
