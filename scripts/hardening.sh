#!/usr/bin/env bash
# The native unit and end-to-end suites built with AddressSanitizer and UBSan (the
# sanitize preset), then each fuzz target of tests/fuzz for a bounded time (30 s, or
# SUMLARK_FUZZ_SECONDS). Ends with one line "N passed, N failed": the sanitize run's tests
# and the fuzz targets; the exit status is non-zero when anything failed.
set -u
cd "$(dirname "$0")/.."
seconds=${SUMLARK_FUZZ_SECONDS:-30}
fuzz_targets=4  # as many as tests/fuzz/run.sh runs

# Any report ends the process with an error, so a test whose run went wrong fails.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake --preset sanitize >/dev/null || exit 1
cmake --build --preset sanitize || exit 1
mkdir -p build
# The fuzz targets first, so the sanitize run's summary comes last.
bash tests/fuzz/run.sh "$seconds" | tee build/fuzz-hardening.log
fuzz_passed=$(grep -c '^fuzz_[a-z]*: ok' build/fuzz-hardening.log)
fuzz_failed=$((fuzz_targets - fuzz_passed))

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
