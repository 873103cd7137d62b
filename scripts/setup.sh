#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test both builds.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  cmake g++ make ninja-build python3
  googletest libgtest-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev
  g++-mingw-w64-i686
  clang llvm libclang-rt-14-dev
  wine wine32:i386
  rhash cksfv p7zip-full
  python3-pytest python3-pytest-xdist
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
