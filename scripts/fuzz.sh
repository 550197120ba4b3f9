#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz and runs each from its seed corpus in
# fuzz/corpus/<target> for a bounded time. Fails when any target crashes, a sanitizer reports,
# a property breaks, an input runs over 10 s or a run takes over 2 GiB.
#
#   scripts/fuzz.sh                      every target, FUZZ_SECONDS (default 30) each
#   FUZZ_SECONDS=600 scripts/fuzz.sh cache http_answer
#
# New inputs that a run finds go to build/fuzz/runs/<time>/<target>, never into the repository;
# the input that broke something is left there as <target>-crash-* and named in the output.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${FUZZ_SECONDS:-30}
ALL=(http_answer texts service_address cipher tool cache registry)
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=("${ALL[@]}")

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFW_BUILD_FUZZ=ON \
  -DFW_WERROR=ON -DFERNWICK_TESTS=OFF -DFW_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target fuzz_all

runs="$PWD/build/fuzz/runs/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$runs"
passed=0
failed=0
for t in "${TARGETS[@]}"; do
  args=(-max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$runs/$t-")
  # A status or header line is only too long past 8 KiB.
  [ "$t" = http_answer ] && args+=(-max_len=20000)
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  mkdir -p "$runs/$t" "$runs/$t.tmp"
  log="$runs/$t.log"
  # A fixed locale, so the code page the targets start from is the same everywhere; a
  # sanitizer runtime may abort at start-up under high ASLR entropy, hence setarch -R.
  if TMPDIR="$runs/$t.tmp" LC_ALL=C UBSAN_OPTIONS=print_stacktrace=1 \
      setarch "$(uname -m)" -R "build/fuzz/fuzz/bin/fuzz_$t" "${args[@]}" "$runs/$t" "fuzz/corpus/$t" \
      >"$log" 2>&1; then
    runsDone=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o "cov: [0-9]* ft: [0-9]*" "$log" | tail -1 || true)
    echo "fuzz_$t: passed, $runsDone inputs in ${SECONDS_EACH}s, $cov"
    passed=$((passed + 1))
  else
    echo "fuzz_$t: FAILED (log: $log)"
    grep -a -E -A1 'BROKEN PROPERTY|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" |
      grep -a -v '^ *#' | head -12 || true
    ls "$runs/$t"-* 2>/dev/null || true
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
