#!/usr/bin/env bash
# Builds and runs every test: the normal build, then the same suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded endpoint
# tests under ThreadSanitizer. Any failure or sanitizer report fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh

jobs="$(nproc)"
# Each step's header says how long the run has taken so far; the builds print
# the compiler's [n/N] progress lines.
step() { printf '== [%dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }
build() {  # build <dir> [cmake args...]
  local dir="$1"; shift
  step "configure $dir"
  cmake -S . -B "$dir" -G Ninja -DQUORVANE_BUILD_BENCH=OFF "$@" >/dev/null
  step "build $dir"
  cmake --build "$dir" -j "$jobs"
}

build build
step "tests (normal build)"
ctest --test-dir build --output-on-failure -j "$jobs" -LE stress

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=address,undefined -DQUORVANE_BUILD_EXAMPLES=OFF
step "tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE stress

# The threaded endpoint and cluster tests again under ThreadSanitizer.
if ls tests/net/*_test.cpp >/dev/null 2>&1; then
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp"
  build build-tsan -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=thread -DQUORVANE_BUILD_EXAMPLES=OFF
  step "endpoint and cluster tests (ThreadSanitizer)"
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L 'net|cluster'
fi

# The Python package and its tests.
if [ -f scripts/test_python.sh ]; then
  step "Python tests"
  bash scripts/test_python.sh
fi
# The JavaScript client: vectors, Node and browser tests.
if [ -f scripts/test_js.sh ]; then
  echo "== JavaScript client tests"
  bash scripts/test_js.sh
fi
# Short, bounded fuzz runs of every parser and of the server's message path.
step "fuzz smoke runs"
bash scripts/fuzz_smoke.sh

echo "== all tests passed"
