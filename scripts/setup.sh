#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks.
#   scripts/setup.sh native   only what the native build of the program needs (the demo)
#   scripts/setup.sh          that and everything the tests of both builds use
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

# The native build: compiler, CMake and the generator the presets name.
native_packages=(
  cmake g++ ninja-build
)
# The tests of both builds, the Windows build itself, the sanitizers and fuzzers, the
# peers the benchmarks run, and the tools that check the man page and the packages.
test_packages=(
  make python3 python3-pytest python3-pytest-xdist python3-pyte
  googletest libgtest-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libisal-dev
  g++-mingw-w64-i686
  clang llvm libclang-rt-dev
  wine wine32:i386
  rhash cksfv p7zip-full b3sum
  mandoc man-db lintian icoutils dpkg-dev
)

case "${1:-all}" in
  native) packages=("${native_packages[@]}") ;;
  all) packages=("${native_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [native]" >&2; exit 2 ;;
esac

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
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
   ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
