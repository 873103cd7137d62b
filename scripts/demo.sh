#!/usr/bin/env bash
# The main job: builds the program, writes the checksum list of a directory tree
# (default: a copy of this project's own sources) and then checks the tree against it.
# It needs only the native compiler and CMake, and builds without the tests
# (scripts/test.sh turns them back on).
set -eu
cd "$(dirname "$0")/.."
bash scripts/setup.sh native
cmake --preset native -DSUMLARK_TESTS=OFF >/dev/null
cmake --build --preset native
scratch=$(mktemp -d)
if [ $# -gt 0 ]; then
  tree=$(cd "$1" && pwd)
else
  # A copy of the sources without the build trees: a Wine prefix there links its Z: drive
  # to /, and links are followed, so listing the checkout itself would list the machine.
  tree=$scratch/sumlark
  mkdir "$tree"
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$tree"
fi
list=$scratch/tree.zzz
echo "== calculate: build/native/sumlark /c /s $tree > $list"
build/native/sumlark /c /s "$tree" > "$list" || true
echo
echo "== compare: (cd $(dirname "$list") && sumlark $(basename "$list") /b /s /e)"
cd "$(dirname "$list")" && "$OLDPWD/build/native/sumlark" "$(basename "$list")" /b /s /e
echo
