#!/usr/bin/env bash
# Load and fault tests of the endpoints (ctest label "stress"), left out of
# the default test run. Two passes, both on 127.0.0.1 only and bounded:
# The tests are every tests/stress/*_test.cpp (see tests/stress/README.md),
# the descriptor-exhaustion soak among them.
#   1. an optimised build (build-stress), the long load test running for
#      QUORVANE_STRESS_SECONDS (default 120);
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build
#      (build-stress-asan) with leak detection, the load test shortened to
#      STRESS_ASAN_SECONDS (default 20). Any leak or sanitizer report fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh

jobs="$(nproc)"
seconds="${QUORVANE_STRESS_SECONDS:-120}"
asan_seconds="${STRESS_ASAN_SECONDS:-20}"
targets=()
for src in tests/stress/*_test.cpp; do
  name="$(basename "$src" .cpp)"
  targets+=("stress_$name")
done

build() {  # build <dir> [cmake args...]
  local dir="$1"; shift
  echo "== configure $dir"
  cmake -S . -B "$dir" -G Ninja -DQUORVANE_BUILD_BENCH=OFF -DQUORVANE_BUILD_EXAMPLES=OFF "$@" >/dev/null
  echo "== build $dir"
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
}

# Every test carries its own time limit (tests/CMakeLists.txt): the load
# test the longest run it allows plus ten minutes, the others fifteen minutes.
run() {  # run <dir> <seconds>
  QUORVANE_STRESS_SECONDS="$2" ctest --test-dir "$1" -L stress --output-on-failure
}

# Ping-flood soak (tests/stress/ping_flood_test.cpp): non-reading peers
# flooding pings, pongs and empty continuation frames, before and after the
# hello, against a server at the default message rate and one with none. It
# runs in both passes with the others, for QUORVANE_STRESS_SECONDS capped at
# 30 s; PING_FLOOD_SECONDS runs it alone first for that long (0 = not alone).
ping_flood_seconds="${PING_FLOOD_SECONDS:-0}"

build build-stress -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "$ping_flood_seconds" != 0 ]; then
  echo "== ping-flood soak (${ping_flood_seconds}s)"
  QUORVANE_STRESS_SECONDS="$ping_flood_seconds" ctest --test-dir build-stress -L stress -R '^PingFlood\.' \
    --output-on-failure
fi
echo "== stress tests (load test: ${seconds}s)"
run build-stress "$seconds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
build build-stress-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=address,undefined
echo "== stress tests under AddressSanitizer and LeakSanitizer (load test: ${asan_seconds}s)"
run build-stress-asan "$asan_seconds"

echo "== stress tests passed"
