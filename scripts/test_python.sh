#!/usr/bin/env bash
# Builds the binary wheel (scripts/build_wheel.sh), installs it into a fresh
# virtualenv and runs the pytest suite against it there, as a user of the
# wheel would; mypy's stubtest checks the type stubs against that installed
# module; the source distribution's contents are checked; the wheel is tried
# in a clean Debian 12 root (scripts/check_clean_root.sh); and last the same
# suite runs against an AddressSanitizer + UndefinedBehaviorSanitizer build of
# the extension. Set QUORVANE_PY_SKIP_ASAN=1 to skip the sanitizer pass, and
# QUORVANE_SKIP_CLEAN_ROOT=1 to skip the clean root.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
py="$root/.venv/bin/python"
jobs="${QUORVANE_JOBS:-$(nproc)}"
wheel="$root/wheelhouse/quorvane-$(head -n1 VERSION)-cp313-cp313-manylinux_2_35_x86_64.whl"
# The wheel's own environment, made anew each run from the interpreter the
# project virtualenv was made from.
wheel_venv="$root/build-py/wheel-venv"
wheel_py="$wheel_venv/bin/python"

# pytest exit status 5 means nothing was collected, which is a failure here.
# The thread timeout method is the one that ends a test stuck in a call
# that released the interpreter lock: it dumps every thread's stack and ends
# the run.
run_pytest() {  # run_pytest <python> [pytest args...]
  local python="$1" rc=0
  shift
  "$python" -m pytest -q -p no:cacheprovider --timeout=60 --timeout-method=thread tests/python "$@" || rc=$?
  if [ "$rc" -eq 5 ]; then
    echo "pytest collected no tests" >&2
    return 1
  fi
  return "$rc"
}

echo "== build the wheel (build dir build-py)"
QUORVANE_JOBS="$jobs" bash scripts/build_wheel.sh

# The project virtualenv gets it too, as the benchmarks and the demo expect.
"$py" -m pip install -q --no-deps --force-reinstall "$wheel"

echo "== install the wheel into a fresh virtualenv (build-py/wheel-venv)"
rm -rf "$wheel_venv"
"$("$py" -c 'import sys; print(sys._base_executable)')" -m venv "$wheel_venv"
# The wheel alone, from no index: it must need nothing else.
"$wheel_py" -m pip install -q --no-index "$wheel"
(cd "$wheel_venv" && bin/python -c 'import _quorvane, quorvane; assert quorvane.__version__ == _quorvane.__version__' \
  && bin/quorvane --help >/dev/null)
# Then what the tests themselves need (from pip's cache after the first run).
"$wheel_py" -m pip install -q -r scripts/requirements-test.txt

echo "== Python tests (the installed wheel)"
# Run from outside the source tree's python/ directory so the installed
# package is the one imported.
run_pytest "$wheel_py"

echo "== type stubs against the installed module (mypy stubtest)"
# What stubtest cannot express is listed, with the reason, in the allowlist.
"$wheel_py" -m mypy.stubtest _quorvane --allowlist python/stubtest-allowlist.txt

echo "== the source distribution (python -m build --sdist)"
# Building from it is the same build as the wheel's and is left out here; what
# is checked is that it holds every directory the build may enter, and none
# of the machine's own (the virtualenv, build directories).
rm -rf build-py/sdist
"$py" -m build --sdist --outdir build-py/sdist . >/dev/null
"$py" - build-py/sdist/quorvane-"$(head -n1 VERSION)".tar.gz <<'EOF'
import sys
import tarfile

with tarfile.open(sys.argv[1]) as sdist:
    top = {name.split("/")[1] for name in sdist.getnames() if "/" in name}
missing = {"CMakeLists.txt", "VERSION", "pyproject.toml", "cmake", "core", "net", "cluster", "python"} - top
stray = {name for name in top if name in {".venv", "wheelhouse"} or name.startswith("build")}
if missing or stray:
    sys.exit(f"sdist: missing {sorted(missing)}, should not hold {sorted(stray)}")
print(f"sdist: {sys.argv[1]}: ok")
EOF

if [ "${QUORVANE_SKIP_CLEAN_ROOT:-0}" != "1" ] && [ "$(id -u)" -ne 0 ]; then
  echo "== the wheel in a clean Debian 12 root: skipped, it needs root"
elif [ "${QUORVANE_SKIP_CLEAN_ROOT:-0}" != "1" ]; then
  echo "== the wheel in a clean Debian 12 root (scripts/check_clean_root.sh)"
  # About 10 s with its cached root; a minute or two more the first time on
  # a machine, to make the root.
  bash scripts/check_clean_root.sh
fi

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
  # keeps memory until exit by design). It runs in the wheel's environment,
  # with the sanitized extension and the source tree's package ahead of the
  # installed ones (whose metadata stays visible).
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  PYTHONPATH="$root/build-py-asan/python:$root/python" \
    run_pytest "$wheel_py" -p no:faulthandler
fi
echo "== Python tests passed"
