#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks.
#   scripts/setup.sh native   only what the native build of the program needs (the demo)
#   scripts/setup.sh          that and everything the tests of both builds use
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

# The native build: compiler, CMake and the generator the presets name, liburing for the
# workers' io_uring reader (a build without it reads with threads alone); and what CPack
# needs for its .deb (file tells it the binaries, dpkg-shlibdeps of dpkg-dev their
# dependencies).
native_packages=(
  cmake g++ ninja-build file dpkg-dev liburing-dev
)
# The tests of every build, the Windows and aarch64 builds themselves (qemu-user runs the
# aarch64 tests with Debian's arm64 run-time libraries, its static build the static
# binary in an empty root), the sanitizers and fuzzers, the peers the benchmarks run, and
# the tools that check the man page and the packages; what the mount suite makes its
# file systems with (images, FUSE servers, sshfs with its server on the loopback address);
# and the tools the ecosystem tests use (jq for the man page's recipes, systemd-analyze,
# the freedesktop tools).
test_packages=(
  make python3 python3-pytest python3-pytest-xdist python3-pyte
  googletest libgtest-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libisal-dev
  g++-mingw-w64-i686
  g++-aarch64-linux-gnu qemu-user qemu-user-static libc6:arm64 libstdc++6:arm64 liburing-dev:arm64
  clang llvm libclang-rt-dev
  wine wine32:i386
  rhash cksfv p7zip-full b3sum
  mandoc man-db lintian icoutils
  squashfs-tools erofs-utils btrfs-progs xfsprogs e2fsprogs dosfstools exfatprogs ntfs-3g
  fuse3 libfuse3-dev bindfs exfat-fuse fuse-overlayfs fuseiso genisoimage sshfs openssh-client openssh-server
  jq systemd xdg-utils shared-mime-info desktop-file-utils libfile-mimeinfo-perl libglib2.0-bin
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
# Packages of another architecture (wine32:i386, libc6:arm64) need it added first.
for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\([a-z0-9]*\)$/\1/p' | sort -u); do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
  fi
done
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
