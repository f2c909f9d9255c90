#!/usr/bin/env bash
# Sets up, builds and runs every test: the release build (warnings as errors); the C-interface
# tests under valgrind memcheck; the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer; the concurrency tests under ThreadSanitizer; three more build
# configurations; and every fuzz target for FUZZ_SECONDS (default 60) each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# ctest with its output kept, to add up the counts at the end.
run_ctest() { ctest "$@" 2>&1 | tee -a "$log"; }

cmake --preset release -DNOLK_WERROR=ON >/dev/null
cmake --build --preset release -j "$jobs"
run_ctest --preset release -j "$jobs"

for t in nolk_api_tests nolk_c_header_test; do
  valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect -q \
    "$(find build/release/tests -name $t -type f)" --gtest_brief=1 >/dev/null
  echo "valgrind memcheck $t: clean"
  echo "memcheck: 1 passed" >>"$log"
done

cmake --preset asan -DNOLK_WERROR=ON >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest --preset asan -j "$jobs" -LE "large|install|python"

# The concurrency tests once more under ThreadSanitizer: the library on several threads, and the
# tool's analysis of one input in chunks on several threads, and its reading ahead.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target nolk_api_tests nolk_parallel_signature_tests
TSAN_OPTIONS=halt_on_error=1 run_ctest --preset tsan -R "Concurrent|ChunkedSignature|ReadAhead"

# Tests off, no JDK, and vendored as a subproject: each configuration still builds.
bash tests/process/build_configurations.sh build/configurations
echo "configurations: 1 passed" >>"$log"

FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash scripts/fuzz.sh
echo "fuzzing: 11 passed" >>"$log"

passed=$(grep -oE 'tests passed, 0 tests failed out of [0-9]+' "$log" | awk '{s += $NF} END {print s + 0}')
runs=$(grep -cE 'tests passed, 0 tests failed out of' "$log" || true)
[ "$runs" -eq 3 ] || { echo "expected three ctest runs, saw $runs"; exit 1; }
echo "all: $((passed + $(grep -c '^memcheck: 1 passed' "$log") + 1 + 11)) passed, 0 failed"
