#!/usr/bin/env bash
# The native unit and end-to-end suites built with AddressSanitizer and UBSan (the
# sanitize preset), then each fuzz target of tests/fuzz for a bounded time (30 s, or
# SUMLARK_FUZZ_SECONDS). Ends with one line "N passed, N failed": the sanitize run's tests
# and the fuzz targets; the exit status is non-zero when anything failed.
set -u
cd "$(dirname "$0")/.."
root=$PWD
seconds=${SUMLARK_FUZZ_SECONDS:-30}
targets=(tokenizer entry identify cmdline)

# Any report ends the process with an error, so a test whose run went wrong fails.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake --preset sanitize >/dev/null || exit 1
cmake --build --preset sanitize || exit 1
cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build build/fuzz || exit 1

# The targets run side by side. New inputs go to build/fuzz/corpus (the first corpus
# directory), never into the seeds in the tree; a crashing input to build/fuzz/artifacts.
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/artifacts/$t"
  build/fuzz/fuzz_$t -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$root/build/fuzz/artifacts/$t/" \
    "build/fuzz/corpus/$t" "tests/fuzz/corpus/$t" >"build/fuzz/$t.log" 2>&1 &
  pids+=($!)
done
fuzz_passed=0
fuzz_failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build/fuzz/$t.log" 2>/dev/null)
  if wait "${pids[$i]}"; then
    fuzz_passed=$((fuzz_passed + 1))
    echo "fuzz_$t: ok, ${runs:-?} runs in ${seconds} s"
  else
    fuzz_failed=$((fuzz_failed + 1))
    echo "fuzz_$t: FAILED (input in build/fuzz/artifacts/$t/); end of its log:"
    tail -n 60 "build/fuzz/$t.log"
  fi
done

ctest --preset sanitize 2>&1 | tee build/sanitize/hardening-ctest.log
ctest_status=${PIPESTATUS[0]}
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' build/sanitize/hardening-ctest.log | tail -n 1)
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
failed=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
if [ -z "$summary" ]; then
  # ctest gave no summary (it could not start): count it as one failure.
  total=1
  failed=1
fi
if [ "$ctest_status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo "$((total - failed + fuzz_passed)) passed, $((failed + fuzz_failed)) failed"
[ "$ctest_status" -eq 0 ] && [ "$fuzz_failed" -eq 0 ]
