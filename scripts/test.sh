#!/usr/bin/env bash
# Sets up a fresh machine, builds both programs and runs every test of both builds, the
# native one also under the sanitizers and the fuzzers.
# Both suites always run; the exit status is non-zero when either failed.
set -u
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
status=0
for preset in native win32; do
  cmake --preset "$preset" >/dev/null || exit 1
  cmake --build --preset "$preset" || exit 1
done
# The native suites again under ASan and UBSan, and each fuzz target for a bounded time.
bash scripts/hardening.sh || status=1
ctest --preset native || status=1
ctest --preset win32 || status=1
exit $status
