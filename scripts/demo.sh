#!/usr/bin/env bash
# Sets up the machine, builds the library and its Python package, installs it
# into the project virtualenv and runs the networked demo.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh
echo "[demo] building and installing the quorvane package into .venv"
CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" .venv/bin/python -m pip install -q --no-build-isolation --no-deps .
echo "[demo] running: quorvane demo"
.venv/bin/quorvane demo
