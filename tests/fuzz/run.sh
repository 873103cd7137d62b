#!/usr/bin/env bash
# Builds the fuzz targets (clang++, in build/fuzz) and runs them side by side for the
# given number of seconds each (default 30). One line per target with its execution count;
# the exit status is non-zero when a target failed to build or found something. Each
# target's own exit status goes to build/fuzz/status/<target> (0: ran clean).
# The targets are those of tests/fuzz/targets.txt.
#   tests/fuzz/run.sh 600            all targets for ten minutes
#   tests/fuzz/run.sh 600 identify   one of them
set -u
cd "$(dirname "$0")/../.."
root=$PWD
seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(grep -E '^[a-z0-9_]+$' tests/fuzz/targets.txt)

# A stale status never passes for this run's.
rm -rf build/fuzz/status
mkdir -p build/fuzz/status
# The fuzz preset builds the whole project, instrumented, into build/fuzz. A build/fuzz
# configured from another source directory (tests/fuzz alone, as it once was) is set up
# afresh; the corpus and artifacts beside it stay.
if [ -f build/fuzz/CMakeCache.txt ] &&
   ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" build/fuzz/CMakeCache.txt; then
  rm -rf build/fuzz/CMakeCache.txt build/fuzz/CMakeFiles
fi
cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz || exit 1

# New inputs go to build/fuzz/corpus (the first corpus directory), never into the seeds in
# the tree; an input that fails goes to build/fuzz/artifacts/<target>/.
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/artifacts/$t"
  build/fuzz/fuzz_$t -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$root/build/fuzz/artifacts/$t/" \
    "build/fuzz/corpus/$t" "tests/fuzz/corpus/$t" >"build/fuzz/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  wait "${pids[$i]}"
  code=$?
  echo "$code" > "build/fuzz/status/$t"
  if [ "$code" -eq 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build/fuzz/$t.log")
    echo "fuzz_$t: ok, ${runs:-?} runs in $seconds s"
  else
    failed=1
    echo "fuzz_$t: FAILED, the input is in build/fuzz/artifacts/$t/; the end of its log:"
    tail -n 60 "build/fuzz/$t.log"
  fi
done
exit $failed
