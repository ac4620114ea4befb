#!/usr/bin/env bash
# The JavaScript client's tests, each bounded in time: the known-answer
# vectors, the Node tests against a real server (the quorvane Python package
# from .venv, installed here when missing) and the headless-Chromium test;
# then the npm tarball is built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
py="$root/.venv/bin/python"
cd "$root"

if ! "$py" -c 'import quorvane' >/dev/null 2>&1; then
  echo "== install the quorvane package (build dir build-py)"
  CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" "$py" -m pip install -q --no-build-isolation --no-deps .
fi

cd "$root/js"
echo "== build the client and its browser bundle"
timeout 180 npm run --silent build
echo "== JS vector tests"
timeout 120 node --test --test-timeout=60000 test/vectors.test.mjs
echo "== JS tests against a real server (Node)"
QUORVANE_PYTHON="$py" timeout 300 node --test --test-concurrency=1 --test-timeout=90000 test/node.test.mjs
echo "== JS test in a real browser (Chromium)"
QUORVANE_PYTHON="$py" timeout 240 node --test --test-timeout=150000 test/browser.test.mjs
echo "== npm pack"
timeout 120 npm pack --dry-run --silent >/dev/null
