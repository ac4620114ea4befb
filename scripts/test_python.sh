#!/usr/bin/env bash
# Builds and installs the quorvane Python package into the project virtualenv
# and runs the pytest suite against it; then runs the same suite against an
# AddressSanitizer + UndefinedBehaviorSanitizer build of the extension. Between
# the two, mypy's stubtest checks the type stubs against the installed module.
# Set QUORVANE_PY_SKIP_ASAN=1 to skip the sanitizer pass.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
py="$root/.venv/bin/python"
jobs="$(nproc)"

# pytest exit status 5 means nothing was collected, which is a failure here.
# The thread timeout method is the one that ends a test stuck in a call
# that released the interpreter lock: it dumps every thread's stack and ends
# the run.
run_pytest() {
  local rc=0
  "$py" -m pytest -q -p no:cacheprovider --timeout=60 --timeout-method=thread tests/python "$@" || rc=$?
  if [ "$rc" -eq 5 ]; then
    echo "pytest collected no tests" >&2
    return 1
  fi
  return "$rc"
}

echo "== install the quorvane package (build dir build-py)"
# No build isolation: the pinned build requirements are already in the
# virtualenv, and the fixed build directory keeps rebuilds incremental.
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$py" -m pip install -q --no-build-isolation --no-deps .

echo "== Python tests (installed package)"
# Run from outside the source tree's python/ directory so the installed
# package is the one imported.
run_pytest

echo "== type stubs against the installed module (mypy stubtest)"
# What stubtest cannot express is listed, with the reason, in the allowlist.
"$py" -m mypy.stubtest _quorvane --allowlist python/stubtest-allowlist.txt

if [ "${QUORVANE_PY_SKIP_ASAN:-0}" != "1" ]; then
  echo "== build the extension with AddressSanitizer + UndefinedBehaviorSanitizer (build-py-asan)"
  cmake -S . -B build-py-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=address,undefined \
    -DQUORVANE_BUILD_PYTHON=ON -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF \
    -DQUORVANE_BUILD_EXAMPLES=OFF -DPython_EXECUTABLE="$py" >/dev/null
  cmake --build build-py-asan -j "$jobs" --target _quorvane
  echo "== Python tests (sanitized extension)"
  # The interpreter itself is not instrumented, so the sanitizer runtime is
  # preloaded, together with the C++ runtime so that the sanitizer's
  # exception interceptor finds it; leak checking is off (the interpreter
  # keeps memory until exit by design).
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  PYTHONPATH="$root/build-py-asan/python:$root/python" \
    run_pytest -p no:faulthandler
fi
echo "== Python tests passed"
