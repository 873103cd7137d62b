#!/usr/bin/env bash
# The native unit and end-to-end suites built with ThreadSanitizer (the tsan preset): the
# workers, the ordered queue, the split files and the directories read ahead run in every
# end-to-end suite at the default number of workers. A report ends the process with an
# error, so the test that ran it fails.
set -u
cd "$(dirname "$0")/.."
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
cmake --preset tsan >/dev/null || exit 1
cmake --build --preset tsan || exit 1
ctest --preset tsan
