#!/usr/bin/env bash
# The main job: builds the program, writes the checksum list of a directory tree
# (default: this project's own sources) and then checks the tree against it. It needs
# only the native compiler and CMake, and builds without the tests (scripts/test.sh
# turns them back on).
set -eu
cd "$(dirname "$0")/.."
bash scripts/setup.sh native
cmake --preset native -DSUMLARK_TESTS=OFF >/dev/null
cmake --build --preset native
tree=$(cd "${1:-.}" && pwd)
list=$(mktemp -d)/tree.zzz
echo "== calculate: build/native/sumlark /c /s $tree > $list"
build/native/sumlark /c /s "$tree" > "$list" || true
echo
echo "== compare: (cd $(dirname "$list") && sumlark $(basename "$list") /b /s /e)"
cd "$(dirname "$list")" && "$OLDPWD/build/native/sumlark" "$(basename "$list")" /b /s /e
echo
