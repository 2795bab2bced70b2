#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run Quelba.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates python3
  g++-mingw-w64-x86-64-posix
  qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
  libqrencode-dev zbar-tools
  libmariadb-dev mariadb-server mariadb-client
  libsqlite3-dev
  libboost-dev libssl-dev
  libcurl4-openssl-dev
  libprotobuf-dev protobuf-compiler
  libsignal-protocol-c-dev
  zlib1g-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev ccache
  clang libclang-rt-14-dev lld ninja-build clang-tidy
  xvfb xauth x11-utils imagemagick fonts-dejavu-core
)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
