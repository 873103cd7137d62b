#!/usr/bin/env bash
# Makes every file of a release into one folder (default build/release):
#   the .deb of the native (amd64) and the aarch64 (arm64) build, the static binaries of
#   both as sumlark-<version>-linux-<arch>.tar.gz, the Windows zip, then SHA256SUMS of
#   them and sumlark-<version>.zzz, the folder's Sumlark list (made by the native build).
# The builds must be configured (cmake --preset native, aarch64, win32); they are built
# here. Every package is stamped with SOURCE_DATE_EPOCH, the last commit's time unless
# set, so two runs on the same commit give the same bytes (the list names the folder it
# was made in: the same bytes for the same folder).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/release}
version=$(sed -n 's/^project(sumlark VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || true)
fi
[ -n "$SOURCE_DATE_EPOCH" ] || { echo "release: no SOURCE_DATE_EPOCH and no git commit" >&2; exit 1; }
export SOURCE_DATE_EPOCH

for preset in native aarch64 win32; do
  if [ ! -f "build/$preset/CPackConfig.cmake" ]; then
    echo "release: build/$preset is not configured (cmake --preset $preset)" >&2
    exit 1
  fi
done

rm -rf "$out"
mkdir -p "$out"
for preset in native aarch64 win32; do
  cmake --build --preset "$preset" >/dev/null
  scratch=$(mktemp -d)
  cpack --config "build/$preset/CPackConfig.cmake" -B "$scratch" >/dev/null
  find "$scratch" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.zip' \) -exec mv {} "$out/" \;
  rm -rf "$scratch"
  if [ "$preset" != win32 ]; then
    cmake --build --preset "$preset" --target tarball >/dev/null
    mv build/"$preset"/packages/sumlark-"$version"-linux-*.tar.gz "$out/"
  fi
done

(cd "$out" && LC_ALL=C sha256sum -- $(LC_ALL=C ls) > SHA256SUMS)
list=sumlark-$version.zzz
(cd "$out" && "$OLDPWD/build/native/sumlark" /c > "$list" 2>/dev/null)
echo "release: $(ls "$out" | wc -l) files in $out"
