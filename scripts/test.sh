#!/usr/bin/env bash
# Sets up a fresh machine, builds both programs and runs every test of both builds, the
# native one also under the sanitizers (ASan and UBSan, then ThreadSanitizer) and the
# fuzzers.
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
bash scripts/tsan.sh || status=1
ctest --preset native || status=1
# Wine now and then ends a test program with a crash as it exits, after the test itself
# has passed (seen with a different test each time, only while many Wine processes run at
# once): a test that fails is run once more, and fails the run only if it fails again.
ctest --preset win32 --repeat until-pass:2 || status=1
exit $status
