#!/usr/bin/env bash
# The native unit and end-to-end suites built with AddressSanitizer and UBSan (the
# sanitize preset), then each fuzz target of tests/fuzz/targets.txt for a bounded time
# (30 s, or SUMLARK_FUZZ_SECONDS). Ends with one line "N passed, N failed": the sanitize
# run's tests and the fuzz targets. Results come from machine output only: ctest's JUnit
# file and each fuzz target's exit status; the exit status is non-zero when anything
# failed or gave no result.
set -u
cd "$(dirname "$0")/.."
seconds=${SUMLARK_FUZZ_SECONDS:-30}

# Any report ends the process with an error, so a test whose run went wrong fails.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake --preset sanitize >/dev/null || exit 1
cmake --build --preset sanitize || exit 1

# The fuzz targets first, so the sanitize run's output comes last.
bash tests/fuzz/run.sh "$seconds"
fuzz_passed=0
fuzz_failed=0
while read -r t; do
  # A target without a status never ran to its end: a failure.
  if [ "$(cat "build/fuzz/status/$t" 2>/dev/null)" = "0" ]; then
    fuzz_passed=$((fuzz_passed + 1))
  else
    fuzz_failed=$((fuzz_failed + 1))
  fi
done < <(grep -E '^[a-z0-9_]+$' tests/fuzz/targets.txt)

junit=$PWD/build/sanitize/hardening-junit.xml
rm -f "$junit"
ctest --preset sanitize --output-junit "$junit"
ctest_status=$?
# Passed and failed test cases of the JUnit file; no file counts as one failure.
read -r passed failed < <(python3 - "$junit" <<'PY'
import sys
import xml.etree.ElementTree as ET
try:
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
except (OSError, ET.ParseError):
    print(0, 1)
    sys.exit()
passed = failed = 0
for case in cases:
    if case.find("failure") is not None or case.find("error") is not None:
        failed += 1
    elif case.find("skipped") is None and case.get("status") != "notrun":
        passed += 1
print(passed, failed)
PY
)
if [ "$ctest_status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo "$((passed + fuzz_passed)) passed, $((failed + fuzz_failed)) failed"
[ "$ctest_status" -eq 0 ] && [ "$fuzz_failed" -eq 0 ]
