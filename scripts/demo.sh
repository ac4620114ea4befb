#!/usr/bin/env bash
# Sets up the machine, builds the project and runs the demo.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DQUORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target core_demo
./build/examples/core_demo
