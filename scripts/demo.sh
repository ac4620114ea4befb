#!/usr/bin/env bash
# Sets up the machine, builds the library and its Python package as the
# binary wheel (scripts/build_wheel.sh, which shows each build step and how
# far the compiler has got), installs it into the project virtualenv and runs
# the networked demo.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh
echo "[demo] building the quorvane wheel"
bash scripts/build_wheel.sh
echo "[demo] installing it into .venv"
.venv/bin/python -m pip install -q --no-deps --force-reinstall \
  "wheelhouse/quorvane-$(head -n1 VERSION)-cp313-cp313-manylinux_2_35_x86_64.whl"
echo "[demo] running: quorvane demo"
.venv/bin/quorvane demo
