#!/usr/bin/env bash
# Sets up a fresh machine, builds the three programs (native, win32, aarch64) and runs
# every test of every build: the native one also under the sanitizers (ASan and UBSan,
# then ThreadSanitizer) and the fuzzers and with directories read by readdir (the way of
# POSIX systems without getdents64) and on real mounts (tests/mounts), the aarch64 one
# under qemu-user, and at the end a whole release made twice (tests/release).
# The aarch64 suites run under the emulator beside the others, which leave a processor
# idle often enough (Wine's start-ups, the serial passes); their output follows at the
# end. Every part always runs; the exit status is non-zero when any failed. The last
# lines give the time of each part.
set -u
cd "$(dirname "$0")/.."
started=$SECONDS
times=()
timed() {  # timed NAME COMMAND...: runs it, notes its time, passes its status on
  local name=$1 t0=$SECONDS rc
  shift
  "$@"
  rc=$?
  times+=("$(printf '%-28s %5d s%s' "$name" $((SECONDS - t0)) "$([ $rc -eq 0 ] || echo "  FAILED")")")
  return $rc
}
build() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1"
}

bash scripts/setup.sh || exit 1
status=0
for preset in native readdir win32 aarch64; do
  timed "build $preset" build "$preset" || exit 1
done

aarch64_log=build/aarch64/ctest.log
(
  t0=$SECONDS
  ctest --preset aarch64 >"$aarch64_log" 2>&1
  rc=$?
  echo "$rc $((SECONDS - t0))" >build/aarch64/ctest.status
) &
aarch64_pid=$!

# The native suites again under ASan and UBSan, and each fuzz target for a bounded time.
timed "sanitize and fuzz" bash scripts/hardening.sh || status=1
timed "tsan" bash scripts/tsan.sh || status=1
timed "ctest native" ctest --preset native || status=1
timed "ctest readdir" ctest --preset readdir || status=1
# Wine now and then ends a test program with a crash as it exits, after the test itself
# has passed (seen with a different test each time, only while many Wine processes run at
# once): a test that fails is run once more, and fails the run only if it fails again.
timed "ctest win32" ctest --preset win32 --repeat until-pass:2 || status=1

t0=$SECONDS
wait "$aarch64_pid"
echo
echo "== ctest --preset aarch64 (under qemu-user, beside the parts above)"
cat "$aarch64_log"
read -r rc took <build/aarch64/ctest.status || { rc=1; took=0; }
times+=("$(printf '%-28s %5d s%s' "ctest aarch64 (beside)" "$took" "$([ "$rc" -eq 0 ] || echo "  FAILED")")")
times+=("$(printf '%-28s %5d s' "  waited for it" $((SECONDS - t0)))")
[ "$rc" -eq 0 ] || status=1

# The native build on real file systems: tmpfs, overlay, images on loop devices and FUSE
# servers that the suite mounts and unmounts itself (as root; each kind it can't make here
# is skipped with its reason, listed at its end).
timed "mounts" /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider tests/mounts || status=1
timed "release, made twice" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/release || status=1

echo
echo "== times"
printf '%s\n' "${times[@]}"
printf '%-28s %5d s\n' "total" $((SECONDS - started))
exit $status
