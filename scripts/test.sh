#!/usr/bin/env bash
# Builds and runs every test three times: optimised with assertions; under AddressSanitizer
# and UndefinedBehaviorSanitizer; and the threaded tests under ThreadSanitizer. Then every
# fuzz target runs from its seed corpus for a short while (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=$(nproc)
# A run that finds no tests fails: the tests are never optional here.
CTEST_ARGS=(--output-on-failure -j"$JOBS" --timeout 300 --no-tests=error)
# A sanitizer runtime may abort at start-up under high ASLR entropy; run without it.
NOASLR=(setarch "$(uname -m)" -R)

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -DFW_WERROR=ON -DFERNWICK_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
}

echo "== optimised build with assertions"
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build/release && ctest "${CTEST_ARGS[@]}")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DFW_SANITIZE=address -DFW_BUILD_BENCH=OFF
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/../../tests/lsan.supp" \
  "${NOASLR[@]}" ctest "${CTEST_ARGS[@]}")

echo "== ThreadSanitizer (threaded tests)"
build build/tsan -DCMAKE_BUILD_TYPE=Debug -DFW_SANITIZE=thread -DFW_BUILD_BENCH=OFF
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  "${NOASLR[@]}" ctest "${CTEST_ARGS[@]}" -L threaded)

echo "== fuzz targets (clang, libFuzzer), ${FUZZ_SECONDS:-30} s each"
bash scripts/fuzz.sh
